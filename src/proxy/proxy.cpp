#include "proxy/proxy.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "base/log.hpp"
#include "http/client/client.hpp"
#include "http/server/server.hpp"
#include "net/host_port.hpp"
#include "proxy/header_rules.hpp"

namespace proxy {
namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:8080";
constexpr std::string_view kAddrUsage = "The addr of the application.";
constexpr std::string_view kUnsupportedScheme = "unsupported protocal scheme ";
constexpr std::size_t kCopyBufferSize = 32 * 1024;
constexpr auto kPauseAfterCopy = std::chrono::milliseconds(10);

bool clientGone(const http::Request& r) {
  return r.cancel && r.cancel->fired();
}

// A copy buffer, reused from a small per-thread cache: taking a fresh 32 KiB
// block from the allocator for every request costs more than relaying a
// small body. Left uninitialised: every byte written out is read in first.
class CopyBuffer {
 public:
  CopyBuffer() {
    auto& free = cache();
    if (free.empty()) {
      data_.reset(new char[kCopyBufferSize]);
    } else {
      data_ = std::move(free.back());
      free.pop_back();
    }
  }
  ~CopyBuffer() {
    auto& free = cache();
    if (free.size() < kCachedPerThread) free.push_back(std::move(data_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::span<char> span() { return {data_.get(), kCopyBufferSize}; }

 private:
  static constexpr std::size_t kCachedPerThread = 64;
  static std::vector<std::unique_ptr<char[]>>& cache() {
    thread_local std::vector<std::unique_ptr<char[]>> free;
    return free;
  }
  std::unique_ptr<char[]> data_;
};

// Streams the answer's body into the reply. Gives back the read error when
// the body broke off while the client was still there, else no error.
asio::awaitable<std::error_code> copyBody(http::ReplyWriter& w, http::Body& body,
                                          const http::Request& r) {
  CopyBuffer buf;
  for (;;) {
    auto [n, readError] = co_await body.read(buf.span());
    if (n > 0) {
      // g++ 12 miscompiles a co_await inside a condition: keep it a statement.
      std::error_code writeError = co_await w.write(buf.span().first(n));
      if (writeError) co_return std::error_code();  // the client went away
    }
    if (readError == asio::error::eof || (readError && clientGone(r))) co_return std::error_code();
    if (readError) co_return readError;
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> proxy::ServeHTTP(http::ReplyWriter& w, http::Request& r) {
  base::logPrintln({r.remoteAddr, " ", r.method, " ", http::urlString(r.url)});

  if (r.url.scheme != "http" && r.url.scheme != "https") {
    std::string message = std::string(kUnsupportedScheme) + r.url.scheme;
    co_await http::errorReply(w, message, 400);
    base::logPrintln({message});
    co_return;
  }

  http::client::Client client;
  r.requestUri.clear();
  delHopHeaders(r.header);
  if (net::HostPort clientAddr = net::splitHostPort(r.remoteAddr); clientAddr.ok()) {
    appendHostToXForwardHeader(r.header, clientAddr.host);
  }

  base::Expected<http::Answer> sent = co_await client.send(r);
  if (!sent) {
    // One request that can't be forwarded must not take every other
    // client's connection down with the process: log it, answer 502 and
    // go on serving.
    base::logErrorLine({{"ServeHTTP:"}, base::errorOperand(sent.error())});
    if (!clientGone(r)) co_await http::errorReply(w, sent.error(), 502);
    co_return;
  }

  http::Answer& answer = sent.value();
  base::logPrintln({r.remoteAddr, " ", answer.status});
  delHopHeaders(answer.header);
  copyHeader(w.header(), answer.header);
  try {
    w.writeHeader(answer.statusCode);
  } catch (...) {
    // The request is abandoned; the answer's connection is released all
    // the same.
    answer.body->close();
    throw;
  }

  std::error_code broken = co_await copyBody(w, *answer.body, r);
  if (broken) {
    // A body that broke off must not look whole to the client.
    if (w.resetIfUnsent()) {
      co_await http::errorReply(w, broken.message(), 502);
    } else {
      w.abort();
    }
  }
  co_await pause(kPauseAfterCopy);
  answer.body->close();
}

void runProxyServer() {
  base::FlagSet& flags = base::commandLine();
  std::string* addr = flags.stringFlag("addr", std::string(kDefaultAddr), std::string(kAddrUsage));
  flags.parse(base::commandLineArgs());

  proxy handler;
  base::logPrintln({"Starting proxy server on", *addr});
  std::string error = http::server::listenAndServe(*addr, handler);
  base::logFatal({{"ListenAndServe:"}, base::errorOperand(error)});
}

}  // namespace proxy
