#include "http/client/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>

#include "http/client/body_error.hpp"
#include "http/client/conn.hpp"
#include "http/client/gzip_body.hpp"
#include "http/client/redirect.hpp"
#include "http/client/request_writer.hpp"
#include "http/on_strand.hpp"
#include "net/host_port.hpp"
#include "net/net_error.hpp"

namespace http::client {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 32768;
constexpr std::chrono::seconds kContinueWait{1};
constexpr std::chrono::milliseconds kProbeWait{200};

// A new connection runs on the strand of the task that dialled it: that
// task drives it, and reads the request body it sends, so one strand keeps
// all of them in order without a hop per read. A caller that is not on a
// strand gets a new one on its io_context.
asio::any_io_executor makeConnStrand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (ex.target<asio::strand<IoExecutor>>()) return ex;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// The state the request's body writer shares with the reader of the answer.
struct WriteState {
  explicit WriteState(const asio::any_io_executor& ex) : timer(ex) {}
  enum class Continue { kNone, kWaiting, kGo, kRefused };
  asio::steady_timer timer;
  Continue cont = Continue::kNone;
  bool done = true;
  bool ok = true;

  void decide(Continue decision) {
    if (cont != Continue::kWaiting) return;
    cont = decision;
    timer.cancel();
  }
};

// The first byte of a body of unknown length, read before the head is written.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex) : timer(ex), buf(new char[kBodyChunk]) {}
  asio::steady_timer timer;
  std::unique_ptr<char[]> buf;  // uninitialised: only what is read in goes out
  ReadResult result;
  bool done = false;
};

asio::awaitable<void> writeBody(std::shared_ptr<WriteState> ws, std::shared_ptr<Conn> conn,
                                std::shared_ptr<CancelState> cancel, std::shared_ptr<Body> body,
                                std::shared_ptr<Probe> probe, bool chunked, std::int64_t length) {
  auto fail = [&] {
    ws->ok = false;
    ws->done = true;
    conn->abortLater();
  };
  if (ws->cont == WriteState::Continue::kWaiting) {
    ws->timer.expires_after(kContinueWait);
    co_await ws->timer.async_wait(kTuple);
    if (ws->cont == WriteState::Continue::kRefused) {
      // A final answer came instead of "100 Continue": the body stays here,
      // and the connection can't carry another request.
      ws->ok = false;
      ws->done = true;
      co_return;
    }
    ws->cont = WriteState::Continue::kGo;
  }
  // Left uninitialised: only bytes read into it are written out.
  std::unique_ptr<char[]> buf(new char[kBodyChunk]);
  std::int64_t left = length;
  bool first = true;
  for (;;) {
    if (cancel->fired) co_return fail();
    ReadResult r;
    char* data = buf.get();
    if (first && probe) {
      while (!probe->done) {
        probe->timer.expires_at(std::chrono::steady_clock::time_point::max());
        co_await probe->timer.async_wait(kTuple);
      }
      r = probe->result;
      data = probe->buf.get();
    } else {
      std::size_t want = kBodyChunk;
      if (!chunked && left >= 0)
        want = static_cast<std::size_t>(std::min<std::int64_t>(left, want));
      if (!chunked && left == 0) break;
      r = co_await body->read(std::span<char>(buf.get(), want));
    }
    first = false;
    if (cancel->fired) co_return fail();
    if (r.n > 0) {
      // The piece goes out from where it was read, framed by its chunk's
      // size line and CR LF when the body is chunked.
      char size[32];
      Conn::Pieces pieces{asio::const_buffer(), asio::buffer(data, r.n), asio::const_buffer()};
      if (chunked) {
        int sizeLen = std::snprintf(size, sizeof size, "%zx\r\n", r.n);
        pieces[0] = asio::buffer(size, static_cast<std::size_t>(sizeLen));
        pieces[2] = asio::buffer("\r\n", 2);
      } else {
        left -= static_cast<std::int64_t>(r.n);
      }
      WriteOutcome w = co_await onStrand(conn->strand(), conn->write(pieces));
      if (w.ec) co_return fail();
      continue;
    }
    if (r.ec == asio::error::eof) break;
    // The body failed, or ended short of its length: the upstream must not
    // take what went out for a whole request.
    co_return fail();
  }
  if (!chunked && left > 0) co_return fail();
  if (chunked) {
    const Header* trailer = body->trailer();
    std::string end = writeTrailerSection(trailer ? *trailer : Header());
    Conn::Pieces pieces{asio::buffer(end)};
    WriteOutcome w = co_await onStrand(conn->strand(), conn->write(pieces));
    if (w.ec) co_return fail();
  }
  ws->done = true;
}

// The answer's body as read from the connection: reading it to its end
// gives the connection back to the pool; closing it early closes it.
class ConnBody : public Body {
 public:
  ConnBody(std::shared_ptr<Conn> conn, std::shared_ptr<WriteState> ws,
           std::shared_ptr<CancelState> cancel, bool reusable, bool empty)
      : conn_(std::move(conn)),
        ws_(std::move(ws)),
        cancel_(std::move(cancel)),
        reusable_(reusable),
        ended_(empty) {}
  ~ConnBody() override { close(); }

  // For a body that is empty from the start: the connection goes back to
  // the pool before the answer is handed on, so that the next request, a
  // redirect hop above all, finds it there.
  asio::awaitable<void> settle() {
    if (ended_ && ws_->done && !released_) co_await releaseNow(reusable_);
  }

  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    if (closed_) co_return ReadResult{0, makeError(BodyError::kClosed)};
    if (ended_) co_return ReadResult{0, asio::error::eof};
    auto conn = conn_;
    ReadResult r = co_await onStrand(conn->strand(), conn->readBody(buf));
    if (r.ec == asio::error::eof || (!r.ec && conn->bodyComplete())) {
      // A body whose framing has ended with these bytes needs no further
      // read to give its connection back.
      ended_ = true;
      if (!released_) co_await releaseNow(reusable_);
    } else if (r.ec) {
      ended_ = true;
      if (cancel_->fired) r.ec = asio::error::operation_aborted;
      if (!released_) release(false);
    }
    co_return r;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!released_) release(ended_ && reusable_);
  }

 private:
  // Decides whether the connection may be kept; the caller owns it no more.
  bool settleKeep(bool keep) {
    released_ = true;
    if (cancel_->conn == conn_) cancel_->conn.reset();
    return keep && ws_->done && ws_->ok && !cancel_->fired;
  }

  void release(bool keep) {
    auto conn = conn_;
    if (settleKeep(keep)) {
      asio::post(conn->strand(), [conn] { conn->startIdle(); });
    } else {
      conn->abortLater();
    }
  }

  // As release, but returns once a kept connection lies in the pool.
  asio::awaitable<void> releaseNow(bool keep) {
    auto conn = conn_;
    if (!settleKeep(keep)) {
      conn->abortLater();
      co_return;
    }
    co_await onStrand(conn->strand(), [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
      c->startIdle();
      co_return;
    }(conn));
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<WriteState> ws_;
  std::shared_ptr<CancelState> cancel_;
  bool reusable_;
  bool ended_;
  bool closed_ = false;
  bool released_ = false;
};

struct Exchanged {
  std::optional<Answer> answer;
  std::string error;
  bool wroteNothing = false;
  bool closedBeforeAnswer = false;  // the read failed before any byte of the answer
};

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool usuallyLacksBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

}  // namespace

Transport& defaultTransport() {
  static Transport* transport = new Transport();
  return *transport;
}

asio::awaitable<base::Expected<Answer>> Transport::roundTrip(Hop hop,
                                                             std::shared_ptr<CancelState> cancel) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& scheme = hop.url.scheme;
  if (scheme != "http" && scheme != "https") {
    co_return base::Error{"unsupported protocol scheme \"" + scheme + "\""};
  }
  if (hop.url.host.empty()) co_return base::Error{"http: no Host in request URL"};
  if (cancel->fired) co_return base::Error{std::string(kContextCanceled)};

  // Looked up, verified and pooled under the name that "Host" carries.
  std::string hostname = asciiHostname(urlHostname(hop.url.host));
  std::string port = urlPort(hop.url.host);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // The destination: proxy (none yet), scheme, host and port.
  const std::string key = "|" + scheme + "|" + canonicalAddress(hop.url);

  const Header& header = *hop.header;
  const bool addGzip =
      header.get("Accept-Encoding").empty() && header.get("Range").empty() && hop.method != "HEAD";

  OutgoingHead out;
  out.method = hop.method;
  out.target = requestUri(hop.url);
  out.host = hostHeaderValue(hop.host.empty() ? hop.url.host : hop.host);
  out.header = hop.header;
  out.close = hop.close;
  out.addGzip = addGzip;

  std::shared_ptr<Probe> probe;
  std::shared_ptr<Body> body = hop.body;
  if (body && hop.chunked) {
    out.framing = OutgoingHead::Framing::kChunked;
    out.trailerNames = hop.trailerNames;
  } else if (body && hop.contentLength > 0) {
    out.framing = OutgoingHead::Framing::kLength;
    out.contentLength = hop.contentLength;
  } else if (body && hop.contentLength < 0) {
    if (usuallyLacksBody(hop.method)) {
      // Most such requests have an empty body: wait a moment for a first
      // byte, and send none when the body ends at once.
      probe = std::make_shared<Probe>(ex);
      asio::co_spawn(
          ex,
          [probe, body]() -> asio::awaitable<void> {
            probe->result = co_await body->read(std::span<char>(probe->buf.get(), kBodyChunk));
            probe->done = true;
            probe->timer.cancel();
          },
          asio::detached);
      probe->timer.expires_after(kProbeWait);
      if (!probe->done) co_await probe->timer.async_wait(kTuple);
      if (probe->done && probe->result.n == 0 && probe->result.ec == asio::error::eof) {
        body.reset();
        probe.reset();
      }
    }
    if (body) out.framing = OutgoingHead::Framing::kChunked;
  } else {
    body.reset();
  }
  if (!body && (hop.method == "POST" || hop.method == "PUT")) {
    out.framing = OutgoingHead::Framing::kLength;
    out.contentLength = 0;
  }
  // The request line says HTTP/1.1 whatever version the client spoke, so the
  // upstream may send "100 Continue" and wait: the body waits for it too.
  const bool expectContinue =
      body && headerValuesContainToken(header.lookup("Expect"), "100-continue");
  const std::string headBytes = writeRequestHead(out);
  const Conn::Pieces headPieces{asio::buffer(headBytes)};

  for (;;) {
    if (cancel->fired) co_return base::Error{std::string(kContextCanceled)};
    const void* home = &asio::query(ex, asio::execution::context);
    std::shared_ptr<Conn> conn = pool_.take(key, home);
    if (conn) {
      cancel->conn = conn;
      co_await onStrand(conn->strand(), conn->prepareReuse());
      // Not after a cancel: its abort may be on its way to the old strand.
      if (conn->home() != home && !cancel->fired) conn->moveTo(makeConnStrand(ex));
    } else {
      conn = std::make_shared<Conn>(makeConnStrand(ex), key, pool_);
      cancel->conn = conn;
      ConnectOutcome connected =
          co_await onStrand(conn->strand(), conn->connect(hostname, port, scheme == "https"));
      if (cancel->fired) co_return base::Error{std::string(kContextCanceled)};
      if (!connected.error.empty()) {
        cancel->conn.reset();
        co_return base::Error{connected.error};
      }
    }
    const bool reused = conn->reused;

    // One exchange on this connection.
    Exchanged result;
    auto ws = std::make_shared<WriteState>(ex);
    WriteOutcome w = co_await onStrand(conn->strand(), conn->write(headPieces));
    if (w.ec) {
      result.wroteNothing = w.written == 0;
      result.error = reused && w.written == 0 ? "http: server closed idle connection"
                                              : net::opError("write", conn->addresses(),
                                                             net::syscallError("write", w.ec));
    } else {
      if (body) {
        ws->done = false;
        if (expectContinue) ws->cont = WriteState::Continue::kWaiting;
        asio::co_spawn(ex,
                       writeBody(ws, conn, cancel, body, probe,
                                 out.framing == OutgoingHead::Framing::kChunked, out.contentLength),
                       asio::detached);
        // The body goes out once; a retry can't send it again.
        body.reset();
      }
      bool seen100 = false;
      for (;;) {
        HeadOutcome h = co_await onStrand(conn->strand(), conn->readHead(hop.method));
        if (!h.error.empty()) {
          result.error = h.error;
          break;
        }
        if (h.ec) {
          result.closedBeforeAnswer = !h.sawBytes;
          if (h.ec == asio::error::eof) {
            result.error = reused ? "http: server closed idle connection" : "EOF";
          } else if (h.ec.category() == bodyErrorCategory()) {
            result.error = h.ec.message();
          } else {
            result.error = net::opError("read", conn->addresses(), net::syscallError("read", h.ec));
          }
          break;
        }
        if (h.head.statusCode == 100 && !seen100) {
          seen100 = true;
          ws->decide(WriteState::Continue::kGo);
          continue;
        }
        const bool interim = h.head.statusCode >= 100 && h.head.statusCode < 200;
        bool refused = ws->cont == WriteState::Continue::kWaiting;
        ws->decide(WriteState::Continue::kRefused);
        const bool reusable = !h.framing.close && !hop.close && !interim && !refused;

        Answer answer;
        answer.status = std::move(h.head.status);
        answer.statusCode = h.head.statusCode;
        answer.protoMajor = h.head.protoMajor;
        answer.protoMinor = h.head.protoMinor;
        answer.header = std::move(h.head.header);
        answer.contentLength = h.framing.contentLength;
        const bool empty = interim || h.framing.kind == BodyFraming::Kind::kNone;
        auto connBody = std::make_unique<ConnBody>(conn, ws, cancel, reusable, empty);
        co_await connBody->settle();
        answer.body = std::move(connBody);
        if (addGzip && !empty && equalFoldAscii(answer.header.get("Content-Encoding"), "gzip")) {
          answer.header.del("Content-Encoding");
          answer.header.del("Content-Length");
          answer.contentLength = -1;
          answer.uncompressed = true;
          answer.body = makeGzipBody(std::move(answer.body));
        }
        result.answer = std::move(answer);
        break;
      }
    }
    if (result.answer) co_return std::move(*result.answer);

    ws->decide(WriteState::Continue::kRefused);
    cancel->conn.reset();
    conn->abortLater();
    if (cancel->fired) co_return base::Error{std::string(kContextCanceled)};
    const bool hadBody = hop.body != nullptr;
    const bool retry =
        reused && !hadBody &&
        (result.wroteNothing || (isIdempotent(hop.method) && result.closedBeforeAnswer));
    if (!retry) co_return base::Error{result.error};
  }
}

}  // namespace http::client
