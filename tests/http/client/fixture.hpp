// Test fixture for the HTTP client: one io_context for the whole program,
// scripted upstream servers on loopback (raw bytes in, raw bytes out) and
// in-memory request bodies.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/body.hpp"
#include "http/client/client.hpp"
#include "http/request.hpp"

namespace qftest {

// The io_context that every test's coroutines run on, with two threads, so
// that the pool meets real concurrency. Never destroyed: pooled connections
// outlive the tests.
asio::io_context& ioContext();

template <class T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto future = asio::co_spawn(asio::make_strand(ioContext()), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test task did not finish in time\n");
    std::abort();
  }
  return future.get();
}

// One accepted connection of a scripted server, driven by blocking calls that
// each give up after a few seconds.
class Peer {
 public:
  explicit Peer(int fd);
  ~Peer();
  // The head of the next request ("" when the client closed), then its body
  // by its framing; both end up in the return value as raw bytes.
  std::string readRequest();
  std::string readHead();
  std::string readExact(std::size_t n);
  // Waits up to `limit` for bytes; "" on timeout or close.
  std::string readSome(std::chrono::milliseconds limit);
  void write(std::string_view bytes);
  void close();
  // True when the client closes within the limit.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds limit);
  int fd_;
  std::string buffer_;
};

class ScriptServer {
 public:
  using Script = std::function<void(Peer&, int index)>;  // index: the connection's number from 0
  // Listens on 127.0.0.1, or on ::1 when ipv6 is set.
  explicit ScriptServer(Script script, bool ipv6 = false);
  ~ScriptServer();
  int port() const { return port_; }
  bool listening() const { return port_ != 0; }
  std::string url(std::string_view path = "/") const;
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  Script script_;
  bool ipv6_ = false;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> peerFds_;
};

// What scripts saw, collected from their threads.
class Recorder {
 public:
  void add(std::string item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // The items once there are n of them, or after a few seconds.
  std::vector<std::string> waitFor(std::size_t n) {
    for (int i = 0; i < 500 && items().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return items();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
};

// A request body handed out in the given pieces, then the end.
class StringBody : public http::Body {
 public:
  explicit StringBody(std::vector<std::string> pieces, std::function<void()> onEnd = {})
      : pieces_(pieces.begin(), pieces.end()), onEnd_(std::move(onEnd)) {}
  asio::awaitable<http::ReadResult> read(std::span<char> buf) override;
  void close() override { closed = true; }
  const http::Header* trailer() const override { return ended_ ? &trailerFields : nullptr; }
  bool closed = false;
  http::Header trailerFields;  // handed on once the body has ended

 private:
  std::deque<std::string> pieces_;
  std::function<void()> onEnd_;
  bool ended_ = false;
};

http::Request makeRequest(std::string method, std::string url);

struct Fetched {
  bool ok = false;
  std::string error;
  int code = 0;
  std::string status;
  http::Header header;
  std::int64_t contentLength = -2;
  std::string body;
  std::string bodyError;  // "" when the body ended cleanly
  std::string url;        // the answer's own URL: "" for the request's
};

// Sends the request and reads the whole answer body.
asio::awaitable<Fetched> fetch(http::Request& request);

}  // namespace qftest
