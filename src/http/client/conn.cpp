#include "http/client/conn.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/client/body_error.hpp"
#include "http/client/pool.hpp"
#include "net/host_port.hpp"
#include "net/net_error.hpp"

namespace http::client {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 32768;

// A TLS peer that closes without close_notify ends the stream all the same.
std::error_code normalize(std::error_code ec) {
  if (ec == asio::ssl::error::stream_truncated) return asio::error::eof;
  return ec;
}

}  // namespace

Conn::Conn(asio::any_io_executor strand, std::string key, Pool& pool)
    : strand_(std::move(strand)),
      home_(&asio::query(strand_, asio::execution::context)),
      key_(std::move(key)),
      pool_(pool),
      watchDone_(strand_),
      idleTimer_(strand_) {}

Conn::~Conn() = default;

asio::awaitable<ConnectOutcome> Conn::connect(std::string host, std::string port, bool tls) {
  ConnectOutcome out;
  dialing_ = std::make_shared<net::DialControl>();
  if (closed_) dialing_->cancel();
  auto dialed = co_await net::dial(host, port, dialing_);
  dialing_.reset();
  if (!dialed || closed_) {
    out.error = dialed ? std::string(net::kOperationCanceled) : dialed.error();
    co_return out;
  }
  {
    std::error_code e1, e2;
    auto local = dialed->local_endpoint(e1);
    auto remote = dialed->remote_endpoint(e2);
    addresses_ = net::joinHostPort(local.address().to_string(), std::to_string(local.port())) +
                 "->" +
                 net::joinHostPort(remote.address().to_string(), std::to_string(remote.port()));
  }
  if (!tls) {
    plain_.emplace(std::move(*dialed));
    co_return out;
  }
  tls_ = std::make_unique<net::SocketTlsStream>(std::move(*dialed), net::clientTlsContext());
  net::TlsResult handshake = co_await net::tlsHandshake(*tls_, host);
  if (closed_) {
    out.error = std::string(net::kOperationCanceled);
    co_return out;
  }
  switch (handshake.failure) {
    case net::TlsResult::Failure::kNone:
      if (handshake.alpn == "h2") out.error = "http2: not supported by this client";
      break;
    case net::TlsResult::Failure::kTimeout:
      out.error = "http: TLS handshake timeout";
      break;
    case net::TlsResult::Failure::kPlainHttp:
      out.error = "http: server gave HTTP response to HTTPS client";
      break;
    case net::TlsResult::Failure::kOther:
      out.error = handshake.error;
      break;
  }
  if (!out.error.empty()) abort();
  co_return out;
}

asio::awaitable<WriteOutcome> Conn::write(Pieces pieces) {
  WriteOutcome out;
  if (closed_ || broken_) {
    out.ec = asio::error::operation_aborted;
    co_return out;
  }
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, pieces, kTuple);
    out.ec = ec, out.written = n;
  } else {
    auto [ec, n] = co_await asio::async_write(*plain_, pieces, kTuple);
    out.ec = ec, out.written = n;
  }
  if (out.ec) broken_ = true;
  co_return out;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> Conn::readSome(std::span<char> buf) {
  if (closed_) co_return std::pair{std::error_code(asio::error::operation_aborted), std::size_t{0}};
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    co_return std::pair{normalize(ec), n};
  }
  auto [ec, n] = co_await plain_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  co_return std::pair{normalize(ec), n};
}

asio::awaitable<std::error_code> Conn::readMore() {
  if (rpos_ > 0 && rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  // Read into a scratch block kept for the connection's life and append what
  // came: growing the string first would clear 32 KiB for every read.
  if (!scratch_) scratch_.reset(new char[kReadChunk]);
  auto [ec, n] = co_await readSome(std::span<char>(scratch_.get(), kReadChunk));
  rbuf_.append(scratch_.get(), n);
  if (ec) broken_ = true;
  co_return n > 0 ? std::error_code() : ec;
}

std::size_t Conn::takeBuffered(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
  std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  if (rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  return n;
}

asio::awaitable<HeadOutcome> Conn::readHead(std::string method) {
  HeadOutcome out;
  if (rpos_ > 0) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  std::size_t scanned = 0;
  for (;;) {
    std::size_t end = findHeadEnd(rbuf_, scanned);
    if (end != std::string::npos || rbuf_.size() > kMaxAnswerHeadBytes) {
      if (end == std::string::npos || end > kMaxAnswerHeadBytes) {
        out.sawBytes = true;
        out.error = "http: server response headers exceeded " +
                    std::to_string(kMaxAnswerHeadBytes) + " bytes; aborted";
        broken_ = true;
        co_return out;
      }
      out.sawBytes = true;
      if (!parseAnswerHead(std::string_view(rbuf_).substr(0, end), out.head, out.error)) {
        broken_ = true;
        co_return out;
      }
      rpos_ = end;
      if (!answerFraming(out.head, method, out.framing, out.error)) {
        broken_ = true;
        co_return out;
      }
      setFraming(out.framing);
      co_return out;
    }
    // A line end may straddle two reads: search again from a little before.
    scanned = rbuf_.size() >= 3 ? rbuf_.size() - 3 : 0;
    bool hadBytes = !rbuf_.empty();
    std::error_code ec = co_await readMore();
    if (ec) {
      out.sawBytes = hadBytes;
      out.ec = (ec == asio::error::eof && hadBytes) ? makeError(BodyError::kUnexpectedEof) : ec;
      co_return out;
    }
  }
}

void Conn::setFraming(const BodyFraming& framing) {
  framing_ = framing;
  remaining_ =
      framing.kind == BodyFraming::Kind::kLength ? static_cast<std::uint64_t>(framing.length) : 0;
  chunked_ = ChunkedDecoder();
}

asio::awaitable<ReadResult> Conn::readBody(std::span<char> buf) {
  using Kind = BodyFraming::Kind;
  if (buf.empty()) co_return ReadResult{};
  switch (framing_.kind) {
    case Kind::kNone:
      co_return ReadResult{0, asio::error::eof};
    case Kind::kLength: {
      if (remaining_ == 0) co_return ReadResult{0, asio::error::eof};
      auto limited =
          buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_)));
      std::size_t n = takeBuffered(limited);
      if (n == 0) {
        auto [ec, got] = co_await readSome(limited);
        if (got == 0) {
          broken_ = true;
          co_return ReadResult{0,
                               ec == asio::error::eof ? makeError(BodyError::kUnexpectedEof) : ec};
        }
        n = got;
      }
      remaining_ -= n;
      co_return ReadResult{n, {}};
    }
    case Kind::kUntilClose: {
      std::size_t n = takeBuffered(buf);
      if (n > 0) co_return ReadResult{n, {}};
      auto [ec, got] = co_await readSome(buf);
      if (got > 0) co_return ReadResult{got, {}};
      broken_ = true;
      co_return ReadResult{0, ec};
    }
    case Kind::kChunked:
      for (;;) {
        if (chunked_.failed()) co_return ReadResult{0, makeError(BodyError::kBadChunked)};
        if (chunked_.done()) co_return ReadResult{0, asio::error::eof};
        if (chunked_.dataRemaining() > 0) {
          auto limited = buf.first(static_cast<std::size_t>(
              std::min<std::uint64_t>(buf.size(), chunked_.dataRemaining())));
          std::size_t n = takeBuffered(limited);
          if (n == 0) {
            auto [ec, got] = co_await readSome(limited);
            if (got == 0) {
              broken_ = true;
              co_return ReadResult{
                  0, ec == asio::error::eof ? makeError(BodyError::kUnexpectedEof) : ec};
            }
            n = got;
          }
          chunked_.consumeData(n);
          co_return ReadResult{n, {}};
        }
        std::size_t used = chunked_.parseFraming(std::string_view(rbuf_).substr(rpos_));
        rpos_ += used;
        if (chunked_.done() || chunked_.failed() || chunked_.dataRemaining() > 0) continue;
        if (used > 0) continue;
        std::error_code ec = co_await readMore();
        if (ec)
          co_return ReadResult{0,
                               ec == asio::error::eof ? makeError(BodyError::kUnexpectedEof) : ec};
      }
  }
  co_return ReadResult{0, asio::error::eof};
}

bool Conn::bodyComplete() const {
  using Kind = BodyFraming::Kind;
  switch (framing_.kind) {
    case Kind::kNone:
      return true;
    case Kind::kLength:
      return remaining_ == 0;
    case Kind::kChunked:
      return chunked_.done();
    case Kind::kUntilClose:
      return false;
  }
  return false;
}

void Conn::cancelReads() {
  std::error_code ignored;
  if (tls_) tls_->lowest_layer().cancel(ignored);
  if (plain_) plain_->cancel(ignored);
}

void Conn::logUnsolicited(std::string_view bytes) {
  base::logMessage("Unsolicited response received on idle HTTP channel starting with " +
                   base::quoted(bytes) + "; err=<nil>");
}

void Conn::abortLater() {
  asio::post(strand_, [self = shared_from_this()] { self->abort(); });
}

void Conn::abort() {
  if (dialing_) dialing_->cancel();
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  if (tls_) tls_->lowest_layer().close(ignored);
  if (plain_) plain_->close(ignored);
  idleTimer_.cancel();
}

void Conn::startIdle() {
  if (closed_ || broken_) {
    abort();
    return;
  }
  if (rpos_ < rbuf_.size()) {
    // Bytes beyond the answer: the upstream sent something nobody asked for.
    logUnsolicited(std::string_view(rbuf_).substr(rpos_));
    abort();
    return;
  }
  rbuf_.clear();
  rpos_ = 0;
  if (!pool_.put(shared_from_this())) {
    abort();
    return;
  }
  watching_ = true;
  idleTimer_.expires_after(pool_.limits().idleTimeout);
  idleTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec && self->pool_.remove(self.get())) self->abort();
  });
  asio::co_spawn(strand_, idleWatch(), asio::detached);
}

asio::awaitable<void> Conn::idleWatch() {
  auto self = shared_from_this();
  if (pool_.isIdle(this) && !closed_) {
    // Nothing else reads while the connection lies idle: the scratch block
    // is free.
    if (!scratch_) scratch_.reset(new char[kReadChunk]);
    auto [ec, n] = co_await readSome(std::span<char>(scratch_.get(), kReadChunk));
    if (pool_.remove(this)) {
      if (n > 0) {
        logUnsolicited(std::string_view(scratch_.get(), n));
      }
      abort();
    } else if (ec != asio::error::operation_aborted) {
      // Bytes or a close arrived just as a request took the connection.
      broken_ = true;
    }
  }
  watching_ = false;
  watchDone_.cancel();
}

asio::awaitable<void> Conn::prepareReuse() {
  reused = true;
  idleTimer_.cancel();
  if (watching_) cancelReads();
  while (watching_) {
    watchDone_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await watchDone_.async_wait(kTuple);
  }
}

void Conn::moveTo(const asio::any_io_executor& strand) {
  if (tls_ || !plain_ || closed_ || watching_) return;
  std::error_code ec;
  asio::ip::tcp::endpoint local = plain_->local_endpoint(ec);
  if (ec) return;
  int fd = plain_->release(ec);
  if (ec) return;
  plain_.emplace(strand);
  plain_->assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    closed_ = true;
    return;
  }
  strand_ = strand;
  home_ = &asio::query(strand_, asio::execution::context);
  watchDone_ = asio::steady_timer(strand_);
  idleTimer_ = asio::steady_timer(strand_);
}

}  // namespace http::client
