// One upstream HTTP/2 connection: an nghttp2 client session fed with the bytes
// of our stream (TLS that selected "h2"), carrying many requests at once, each
// on a stream of its own. One task reads the stream into the session, one
// writes what the session has to send; requests, answer bodies and request
// bodies meet them on the connection's executor.
//
// Flow control: the connection's window is given back as soon as DATA
// arrives, a stream's only as its reader takes the bytes, so a slow reader
// stalls its own stream and no other.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/event.hpp"
#include "http/answer.hpp"
#include "http/body.hpp"
#include "http/client/cancel_state.hpp"
#include "http/client/h2_head.hpp"
#include "net/stream.hpp"

struct nghttp2_session;

namespace http::client {

// Why an HTTP/2 answer body ended short: never asio::error::eof.
enum class H2Error {
  kStreamReset = 1,  // "http2: stream reset by the server"
  kConnectionLost,   // "http2: connection lost before the end of the body"
  kCanceled,         // "http2: request canceled"
};
const std::error_category& h2ErrorCategory();
inline std::error_code makeError(H2Error e) {
  return {static_cast<int>(e), h2ErrorCategory()};
}

struct H2Settings {
  std::uint32_t connectionWindow = 16u << 20;
  std::uint32_t streamWindow = 4u << 20;
  // The size limit of an answer's header list, as over HTTP/1.1.
  std::uint32_t maxHeaderListBytes = 10485760;
  // A connection without streams for this long is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
};

struct H2Request {
  H2Head head;
  std::shared_ptr<Body> body;           // nullptr: the request has no body
  std::shared_ptr<CancelState> cancel;  // may be null
};

struct H2Outcome {
  std::optional<Answer> answer;
  std::string error;              // when there is no answer
  bool retryable = false;         // the server refused the stream before it processed it
  bool reused = false;            // the connection had carried other requests before
  bool lostBeforeAnswer = false;  // the connection ended before the answer's head
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  struct Stream;  // one request's state

  // Starts the session on `stream`, whose executor the connection keeps.
  static std::shared_ptr<H2Connection> start(std::unique_ptr<net::Stream> stream,
                                             H2Settings settings = {});
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }

  // From any thread. Takes a stream slot for one request: false when the
  // server's limit of concurrent streams is reached, or the connection is
  // going away or closed. roundTrip gives the slot back.
  bool reserve();
  // True until the connection is closed or the server sent GOAWAY: the
  // pool keeps it for further requests while it is usable.
  bool usable() const { return !goingAway_.load() && !closed_.load(); }
  // Streams taken and not yet given back.
  int activeStreams() const { return active_.load(); }

  // From any executor, after reserve(): sends the request and waits for the
  // answer's head. The answer's body reads the stream's DATA as it comes.
  asio::awaitable<H2Outcome> roundTrip(H2Request request);

  // From any thread: closes the connection; requests on it fail.
  void close();

 private:
  friend struct SessionCallbacks;
  friend class H2Body;

  H2Connection(std::unique_ptr<net::Stream> stream, H2Settings settings);
  void init();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<std::shared_ptr<Stream>> submit(H2Request& request, H2Outcome& failed);
  asio::awaitable<H2Outcome> awaitHead(std::shared_ptr<Stream> s, bool addGzip);
  void cancelStream(const std::shared_ptr<Stream>& s);
  void finishBody(const std::shared_ptr<Stream>& s);
  asio::awaitable<void> pumpBody(std::shared_ptr<Stream> s, std::shared_ptr<Body> body);
  asio::awaitable<bool> feedBody(std::shared_ptr<Stream> s, std::string chunk, bool end,
                                 bool failed, Header trailer);
  asio::awaitable<ReadResult> readData(std::shared_ptr<Stream> s, std::span<char> buf);
  void streamClosed(std::int32_t id, std::uint32_t code);
  void shutdown(const std::string& why);
  void kick();
  void armIdle();

  asio::any_io_executor executor_;
  std::unique_ptr<net::Stream> stream_;
  H2Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::unique_ptr<base::Event> wantWrite_;
  asio::steady_timer idleTimer_;
  std::string lostReason_;  // why the connection ended, for the requests on it
  std::int32_t goawayLastId_ = 0x7fffffff;
  std::size_t unconsumed_ = 0;
  std::uint64_t submitted_ =
      0;  // requests sent on the connection  // connection window to give back after a read

  std::atomic<bool> closed_{false};
  std::atomic<bool> goingAway_{false};
  std::atomic<int> active_{0};
  std::atomic<std::uint32_t> maxStreams_{100};
};

}  // namespace http::client
