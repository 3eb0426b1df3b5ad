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
// the body broke off, whatever broke it (a client that only half-closed
// still reads what it gets), else no error.
asio::awaitable<std::error_code> copyBody(http::ReplyWriter& w, http::Body& body) {
  CopyBuffer buf;
  for (;;) {
    auto [n, readError] = co_await body.read(buf.span());
    if (n > 0) {
      // g++ 12 miscompiles a co_await inside a condition: keep it a statement.
      std::error_code writeError = co_await w.write(buf.span().first(n));
      if (writeError) co_return std::error_code();  // the client went away
    }
    if (readError == asio::error::eof) co_return std::error_code();
    if (readError) co_return readError;
  }
}

// The text of a send that failed, in the HTTP client's own form: "Get", the
// URL and the cause.
std::string sendFailure(const http::Request& r, const std::string& url, std::string_view cause) {
  std::string op = r.method.empty() ? std::string("GET") : r.method;
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op + " " + url + ": " + std::string(cause);
}

// One request that can't be forwarded must not take every other client's
// connection down with the process: log it, and answer 502 while the
// client can still read it. A client that is gone gets no line: it left.
asio::awaitable<void> failedSend(http::ReplyWriter& w, const http::Request& r,
                                 const std::string& text) {
  if (!clientGone(r)) base::logErrorLine({{"ServeHTTP:"}, base::errorOperand(text)});
  co_await http::errorReply(w, text, 502);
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
    // Logged even when the client has gone (its going is the cause); a
    // client that only half-closed reads the 502, and nothing passes for
    // a success.
    base::logErrorLine({{"ServeHTTP:"}, base::errorOperand(sent.error())});
    co_await http::errorReply(w, sent.error(), 502);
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

  std::error_code broken = co_await copyBody(w, *answer.body);
  if (broken) {
    // A body that broke off must not look whole to the client: a small one
    // is still unsent and becomes the failed send it is.
    if (w.resetIfUnsent()) {
      const std::string& url = answer.url.empty() ? http::urlString(r.url) : answer.url;
      co_await failedSend(w, r, sendFailure(r, url, broken.message()));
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
