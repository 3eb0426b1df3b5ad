/*
 * Runs one HTTP exchange at a time over a pooled connection. Every step is fed to ConnMachine,
 * which decides what happens next, and apply() carries out its actions on the stream. exchange()
 * writes the head, starts writeBody on the request's executor when the machine allows a body, and
 * reads until an answer head is parsed; ConnBody then pulls the answer's body through readBody.
 * Work on the stream or machine runs on strand_, and the exchange_ counter lets posted work from
 * an older exchange see that it is stale. When a body ends, finishBody releases the connection,
 * and startIdle pools it and watches for unsolicited bytes until prepareReuse takes it back.
 */
#include "http/client/conn.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/client/body_error.hpp"
#include "http/client/on_strand_value.hpp"
#include "http/client/pool.hpp"

namespace http::client {

namespace {

// Size of the scratch block used for reading the head, for buffered body bytes and for the idle
// watch.
constexpr std::size_t kReadChunk = 32768;
// The largest piece of a request body read and written at a time.
constexpr std::size_t kBodyChunk = 32768;
// How long a request waiting for 100-continue holds its body back before kContinueWait is fed to
// the machine.
constexpr std::chrono::seconds kContinueWait{1};

using Input = ConnMachine::Input;

void logUnsolicited(std::string_view bytes) {
  base::logMessage("Unsolicited response received on idle HTTP channel starting with " +
                   base::quoted(bytes) + "; err=<nil>");
}

// The answer's body as read from the connection, on the request's side.
// Once its reading has ended (whole or not) it never touches the connection
// again: by then the connection may carry another request.
class ConnBody : public Body {
 public:
  // ended is true for an answer whose body was empty and whose connection was already released.
  ConnBody(std::shared_ptr<Conn> conn, std::uint64_t exchange, std::shared_ptr<CancelState> cancel,
           bool ended)
      : conn_(std::move(conn)), exchange_(exchange), cancel_(std::move(cancel)), ended_(ended) {}
  // A body dropped unread still lets its connection go.
  ~ConnBody() override { close(); }

  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    // A closed body reports kClosed, an ended one plain eof, and an empty buffer zero bytes with
    // no error, all without touching the connection.
    if (closed_) co_return ReadResult{0, makeError(BodyError::kClosed)};
    if (ended_) co_return ReadResult{0, asio::error::eof};
    if (buf.empty()) co_return ReadResult{};
    // The local copy keeps the connection alive across the await.
    auto conn = conn_;
    Conn::BodyRead r = co_await conn->readBody(exchange_, buf);
    if (r.ended) ended_ = true;
    // A failure caused by cancellation reads as operation_aborted. eof is left alone, so a whole
    // body still ends normally.
    if (r.result.ec && r.result.ec != asio::error::eof && cancel_->fired())
      r.result.ec = asio::error::operation_aborted;
    co_return r.result;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // An unfinished body hands the connection back on its strand. releaseLater ignores it if the
    // exchange has moved on.
    if (!ended_) conn_->releaseLater(exchange_);
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::uint64_t exchange_;
  std::shared_ptr<CancelState> cancel_;
  bool ended_;
  bool closed_ = false;
};

}  // namespace

// strand_ serialises all work on the stream, and the timers and events are bound to it too.
Conn::Conn(std::unique_ptr<net::Stream> stream, std::string key, Pool& pool)
    : stream_(std::move(stream)),
      strand_(stream_->executor()),
      home_(&asio::query(strand_, asio::execution::context)),
      key_(std::move(key)),
      pool_(pool),
      machine_(stream_->addresses()),
      continue_(strand_),
      watchDone_(strand_),
      idleTimer_(strand_) {}

Conn::~Conn() = default;

std::span<char> Conn::scratch() {
  // Kept for the connection's life: growing a string first would clear
  // 32 KiB for every read.
  if (!scratch_) scratch_.reset(new char[kReadChunk]);
  return std::span<char>(scratch_.get(), kReadChunk);
}

void Conn::apply(const ConnMachine::Actions& a) {
  // Wakes awaitContinue, which then rechecks the machine's send state.
  if (a.continueDecided) continue_.set();
  if (!a.unsolicited.empty()) logUnsolicited(a.unsolicited);
  // Closing happens only once. The idle timer is cancelled so that it does not fire for a closed
  // stream.
  if (a.close && !closed_) {
    closed_ = true;
    stream_->close();
    idleTimer_.cancel();
  }
}

asio::awaitable<base::Expected<Answer>> Conn::roundTrip(std::shared_ptr<const RequestPlan> plan,
                                                        std::shared_ptr<Body> body,
                                                        std::shared_ptr<CancelState> cancel) {
  // The caller's executor, on which writeBody later reads the request body, away from the strand.
  asio::any_io_executor here = co_await asio::this_coro::executor;
  co_return co_await onStrandValue(
      strand_, exchange(std::move(plan), std::move(body), std::move(cancel), here));
}

asio::awaitable<base::Expected<Answer>> Conn::exchange(std::shared_ptr<const RequestPlan> plan,
                                                       std::shared_ptr<Body> body,
                                                       std::shared_ptr<CancelState> cancel,
                                                       asio::any_io_executor requestExecutor) {
  // Keeps the connection alive for the whole exchange and for the callbacks posted from it.
  auto self = shared_from_this();
  // A connection from the pool: its idle watch lets go of the stream first.
  co_await prepareReuse();
  // Each exchange gets a new id. Callbacks that carry an older id find exchange_ changed and do
  // nothing.
  const std::uint64_t id = ++exchange_;
  cancel_ = cancel;
  // The stop may run on the thread that fires the signal, so it only posts to the strand. There it
  // aborts only the exchange it was made for.
  cancel->attach(this, [self, id] {
    asio::post(self->strand_, [self, id] {
      if (self->exchange_ == id) self->abort();
    });
  });
  // Undoes the cancellation hookup on failure; the error text is the machine's own.
  auto failed = [&]() -> base::Error {
    cancel->detach(this);
    cancel_.reset();
    return base::Error{machine_.error()};
  };

  ConnMachine::Actions a = machine_.on({.input = Input::kStart, .plan = &plan->exchange});
  apply(a);
  if (a.failed) co_return failed();
  const std::string head = requestHeadBytes(*plan);
  net::IoResult w = co_await stream_->write(asio::buffer(head));
  // A failed head write reaches the machine as w.ec. If the machine fails the exchange, the read
  // loop below does not run.
  a = machine_.on({.input = Input::kHeadWritten, .ec = w.ec, .n = w.n});
  apply(a);
  // The event is reset before writeBody starts, so awaitContinue waits for a fresh decision. The
  // body is then written from the request's executor, concurrently with the read loop.
  if (a.startBody) {
    continue_.reset();
    asio::co_spawn(requestExecutor, writeBody(self, plan, std::move(body), cancel), asio::detached);
  }
  // Reads into scratch until the machine holds a complete answer head or fails, handing it each
  // read's bytes and error.
  while (!a.answer && !a.failed) {
    std::span<char> buf = scratch();
    net::IoResult r = co_await stream_->readSome(buf);
    a = machine_.on(
        {.input = Input::kRead, .ec = r.ec, .bytes = std::string_view(buf.data(), r.n)});
    apply(a);
  }
  if (a.failed) co_return failed();

  AnswerHead& h = machine_.head();
  Answer answer;
  answer.status = std::move(h.status);
  answer.statusCode = h.statusCode;
  answer.protoMajor = h.protoMajor;
  answer.protoMinor = h.protoMinor;
  answer.header = std::move(h.header);
  answer.contentLength = machine_.framing().contentLength;
  // kDone right after the head means the answer has no body to read.
  const bool empty = machine_.state() == ConnMachine::State::kDone;
  // A body that is empty from the start gives the connection back before
  // the answer is handed on, so that the next request, a redirect hop above
  // all, finds it in the pool.
  if (empty) finishBody();
  answer.body = std::make_unique<ConnBody>(self, id, cancel, empty);
  co_return std::move(answer);
}

asio::awaitable<void> Conn::writeBody(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<const RequestPlan> plan,
                                      std::shared_ptr<Body> body,
                                      std::shared_ptr<CancelState> cancel) {
  const asio::any_io_executor strand = conn->strand_;
  // Waits on the strand until the machine allows the body out. false means it never will, and
  // nothing is written.
  const bool go = co_await onStrand(strand, conn->awaitContinue());
  if (!go) co_return;
  const bool chunked = plan->chunked();
  // Bytes still owed for a body of known length.
  std::int64_t left = plan->head.contentLength;
  // Left uninitialised: only bytes read into it are written out.
  std::unique_ptr<char[]> buf(new char[kBodyChunk]);
  for (;;) {
    // Cancellation is checked before each read and again after it, since reading the body source
    // may take long. Either way the machine learns of it as a failed body source.
    if (cancel->fired()) {
      co_await onStrand(strand,
                        conn->bodyEvent(Input::kBodySourceFailed, asio::error::operation_aborted));
      co_return;
    }
    std::size_t want = kBodyChunk;
    if (!chunked) {
      if (left == 0) break;
      // Reads at most 32768 bytes at a time, and never more than is still owed.
      want = static_cast<std::size_t>(std::min<std::int64_t>(left, kBodyChunk));
    }
    ReadResult r = co_await body->read(std::span<char>(buf.get(), want));
    if (cancel->fired()) {
      co_await onStrand(strand,
                        conn->bodyEvent(Input::kBodySourceFailed, asio::error::operation_aborted));
      co_return;
    }
    if (r.n > 0) {
      // The piece goes out from where it was read, framed by its chunk's
      // size line and CR LF when the body is chunked.
      char size[32];
      Pieces pieces{asio::const_buffer(), asio::buffer(buf.get(), r.n), asio::const_buffer()};
      if (chunked) {
        // For 10 bytes read, the size line is "a\r\n".
        int sizeLen = std::snprintf(size, sizeof size, "%zx\r\n", r.n);
        pieces[0] = asio::buffer(size, static_cast<std::size_t>(sizeLen));
        pieces[2] = asio::buffer("\r\n", 2);
      } else {
        left -= static_cast<std::int64_t>(r.n);
      }
      // false when the machine has stopped the body or the write failed; the body is then
      // abandoned.
      const bool written = co_await onStrand(strand, conn->writeBodyPiece(pieces));
      if (!written) co_return;
      continue;
    }
    // Only eof with no bytes ends the body source normally.
    if (r.ec == asio::error::eof) break;
    // The body failed: the upstream must not take what went out for a whole
    // request, and the send fails with the body's own error.
    co_await onStrand(strand, conn->bodyEvent(Input::kBodySourceFailed, r.ec));
    co_return;
  }
  // A source that ends early, as with 60 of 100 bytes, fails the body with kUnexpectedEof.
  if (!chunked && left > 0) {
    co_await onStrand(
        strand, conn->bodyEvent(Input::kBodySourceFailed, makeError(BodyError::kUnexpectedEof)));
    co_return;
  }
  if (chunked) {
    const Header* trailer = body->trailer();
    // The chunked body ends with the trailer section, built from the body's trailer when it has
    // one.
    std::string end = writeTrailerSection(trailer ? *trailer : Header());
    Pieces pieces{asio::buffer(end)};
    const bool written = co_await onStrand(strand, conn->writeBodyPiece(pieces));
    if (!written) co_return;
  }
  // Tells the machine that the whole body went out.
  co_await onStrand(strand, conn->bodyEvent(Input::kBodySent, {}));
}

asio::awaitable<bool> Conn::awaitContinue() {
  // Only a request that waits for 100-continue pauses here.
  if (machine_.send() == ConnMachine::Send::kWaitingContinue) {
    auto self = shared_from_this();
    const std::uint64_t id = exchange_;
    // The wait has a limit; the answer's reader may end it sooner.
    asio::steady_timer limit(strand_, kContinueWait);
    // The callback captures self, so it outlives a connection dropped meanwhile. A cancelled timer
    // or a changed exchange makes it do nothing.
    limit.async_wait([self, id](std::error_code ec) {
      if (ec || self->exchange_ != id) return;
      self->apply(self->machine_.on({.input = Input::kContinueWait}));
    });
    while (machine_.send() == ConnMachine::Send::kWaitingContinue) {
      co_await continue_.wait();
    }
    limit.cancel();
  }
  // True only if the machine chose to send the body and the stream is still open.
  co_return machine_.send() == ConnMachine::Send::kWriting && !closed_;
}

asio::awaitable<bool> Conn::writeBodyPiece(Pieces pieces) {
  // Refuses once the machine has stopped sending or the stream is closed, so no stray body bytes
  // follow an abort.
  if (machine_.send() != ConnMachine::Send::kWriting || closed_) co_return false;
  net::IoResult w = co_await stream_->write(std::span<const asio::const_buffer>(pieces));
  if (w.ec) {
    // A failed write is fed to the machine, whose actions may close the stream.
    apply(machine_.on({.input = Input::kBodyWriteFailed, .ec = w.ec}));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Conn::bodyEvent(Input input, std::error_code ec) {
  apply(machine_.on({.input = input, .ec = ec}));
  co_return;
}

asio::awaitable<Conn::BodyRead> Conn::readBody(std::uint64_t exchange, std::span<char> buf) {
  // Runs on the strand, whatever executor the body reader is on.
  co_return co_await onStrand(strand_, readBodyHere(exchange, buf));
}

asio::awaitable<Conn::BodyRead> Conn::readBodyHere(std::uint64_t exchange, std::span<char> buf) {
  BodyRead out;
  // A body from an earlier exchange: the connection has moved on, so it reads as closed and ended.
  if (exchange != exchange_) {
    out.result.ec = makeError(BodyError::kClosed);
    out.ended = true;
    co_return out;
  }
  for (;;) {
    // Asks for at most buf.size() data bytes that the machine already holds.
    ConnMachine::Actions a = machine_.on({.input = Input::kBodyWant, .n = buf.size()});
    if (!a.data.empty()) {
      // The data views the machine's buffer, so it is copied out before anything else runs.
      std::memcpy(buf.data(), a.data.data(), a.data.size());
      out.result.n = a.data.size();
      // The last bytes release the connection in the same call, so it is free before the reader
      // sees the end.
      if (a.bodyEnded) {
        finishBody();
        out.ended = true;
      }
      co_return out;
    }
    if (a.bodyEnded) {
      finishBody();
      out.ended = true;
      out.result.ec = asio::error::eof;
      co_return out;
    }
    if (a.bodyError) {
      apply(a);
      // The connection is released only if the machine has left kReadingBody.
      if (machine_.state() != ConnMachine::State::kReadingBody) finishBody();
      out.ended = true;
      out.result.ec = a.bodyError;
      co_return out;
    }
    // With nothing buffered, reads go straight into the caller's buffer, capped at what the
    // machine allows. With 100 bytes owed and a 32768-byte buffer, at most 100 are read, so the
    // next answer's bytes never land here.
    if (a.readDirect > 0) {
      net::IoResult r = co_await stream_->readSome(buf.first(a.readDirect));
      a = machine_.on({.input = Input::kBodyDirect, .ec = r.ec, .n = r.n});
      apply(a);
      if (r.n > 0) {
        out.result.n = r.n;
        if (a.bodyEnded) {
          finishBody();
          out.ended = true;
        }
        co_return out;
      }
      continue;  // the end of the stream, whole or not, shows at the next step
    }
    // Framing comes first: read into scratch and let the machine take it, and the loop then asks
    // again.
    if (a.read) {
      std::span<char> s = scratch();
      net::IoResult r = co_await stream_->readSome(s);
      a = machine_.on(
          {.input = Input::kRead, .ec = r.ec, .bytes = std::string_view(s.data(), r.n)});
      apply(a);
      continue;
    }
    co_return out;  // no room
  }
}

void Conn::finishBody() {
  // cancel_ is held only while an exchange is unreleased, so a second call does nothing.
  if (cancel_) {
    cancel_->detach(this);
    std::error_code ec =
        cancel_->fired() ? std::error_code(asio::error::operation_aborted) : std::error_code();
    cancel_.reset();
    ConnMachine::Actions a = machine_.on({.input = Input::kRelease, .ec = ec});
    apply(a);
    // Only a release the machine judges reusable sends the connection to the pool.
    if (a.keep) startIdle();
  }
}

void Conn::releaseLater(std::uint64_t exchange) {
  asio::post(strand_, [self = shared_from_this(), exchange] {
    // If a later exchange owns the connection by then, releasing it is not this body's to do.
    if (self->exchange_ == exchange) self->finishBody();
  });
}

void Conn::abortLater() {
  asio::post(strand_, [self = shared_from_this()] { self->abort(); });
}

void Conn::abort() {
  apply(machine_.on({.input = Input::kAbort}));
}

void Conn::startIdle() {
  // A connection that is closed, not idle, or refused by the pool is aborted instead of kept.
  if (closed_ || machine_.state() != ConnMachine::State::kIdle || !pool_.put(shared_from_this())) {
    abort();
    return;
  }
  idleTimer_.expires_after(pool_.limits().idleTimeout);
  idleTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    // remove succeeds only if no request took the connection meanwhile; only then does the timeout
    // abort it.
    if (!ec && self->pool_.remove(self.get())) self->abort();
  });
  // Set before the watch starts, so that prepareReuse knows to cancel it and wait.
  watching_ = true;
  watchDone_.reset();
  asio::co_spawn(strand_, idleWatch(), asio::detached);
}

asio::awaitable<void> Conn::idleWatch() {
  auto self = shared_from_this();
  // Nothing else reads while the connection lies idle: the scratch block is
  // free.
  std::span<char> buf = scratch();
  net::IoResult r = co_await stream_->readSome(buf);
  // Still in the pool means whatever arrived came unasked, and the machine decides what it means.
  if (pool_.remove(this)) {
    apply(machine_.on(
        {.input = Input::kIdleRead, .ec = r.ec, .bytes = std::string_view(buf.data(), r.n)}));
  } else if (r.ec != asio::error::operation_aborted) {
    // Bytes or a close arrived just as a request took the connection.
    abort();
  }
  // Lets a waiting prepareReuse go on.
  watching_ = false;
  watchDone_.set();
}

asio::awaitable<void> Conn::prepareReuse() {
  idleTimer_.cancel();
  // Cancelling the stream ends the watch's pending read with operation_aborted.
  if (watching_) stream_->cancel();
  // Waits for the watch to finish, so that the exchange never reads alongside it.
  while (watching_) {
    co_await watchDone_.wait();
  }
}

}  // namespace http::client
