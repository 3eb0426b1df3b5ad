#include "http/server/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "http/on_strand.hpp"
#include "http/server/errors.hpp"
#include "http/server/panic_trace.hpp"

namespace http::server {

// What the body the handler gets shares with its connection: the
// connection while the request lasts (set and cleared on the connection's
// strand), and the trailer once the body has ended, which outlives both.
struct BodyLink {
  explicit BodyLink(asio::any_io_executor ex, Connection* c) : executor(std::move(ex)), conn(c) {}
  asio::any_io_executor executor;
  Connection* conn;
  Header trailer;
  bool trailerTaken = false;
};

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kLinger = std::chrono::milliseconds(500);
// A request head this large gives its memory back to the system once the
// request is done.
constexpr std::size_t kLargeHead = 256 * 1024;

// The request body as the handler (and the HTTP client after it) reads it.
class ConnectionBody final : public Body {
 public:
  explicit ConnectionBody(std::shared_ptr<BodyLink> link) : link_(std::move(link)) {}

  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    if (closed_) co_return ReadResult{0, ServerError::kBodyClosed};
    // Usually the reader (the handler, or the upstream connection that sends
    // the body) is on the connection's strand already.
    ReadResult result = co_await onStrand(link_->executor, readThere(link_, buf));
    co_return result;
  }

  void close() override { closed_ = true; }
  const Header* trailer() const override { return &link_->trailer; }

 private:
  static asio::awaitable<ReadResult> readThere(std::shared_ptr<BodyLink> link,
                                               std::span<char> buf) {
    if (!link->conn) co_return ReadResult{0, ServerError::kBodyClosed};
    ReadResult result = co_await link->conn->readBody(buf);
    co_return result;
  }

  std::shared_ptr<BodyLink> link_;
  std::atomic<bool> closed_{false};
};

ConnEvent readOutcome(const net::IoResult& r) {
  ConnEvent e;
  if (r.n > 0) {
    e.kind = ConnEvent::Kind::kRead;
    e.n = r.n;
  } else {
    e.kind = ConnEvent::Kind::kReadFailed;
    e.ec = r.ec ? r.ec : asio::error::eof;
  }
  return e;
}

}  // namespace

Connection::Connection(std::unique_ptr<net::Stream> stream, std::string remoteAddr,
                       Handler& handler)
    : stream_(std::move(stream)),
      handler_(handler),
      remoteAddr_(std::move(remoteAddr)),
      machine_(std::span<char>(rbuf_.data(), kPooledBufferBytes)),
      changed_(std::in_place, stream_->executor()) {}

void Connection::abandon() {
  changed_.reset();
}

Connection::~Connection() {
  if (link_) link_->conn = nullptr;
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  co_await self->run();
}

void Connection::fireCancel() {
  if (cancel_) cancel_->fire();
}

void Connection::takeTrailer() {
  if (link_ && !link_->trailerTaken && machine_.bodyState() == BodyState::kDone) {
    link_->trailerTaken = true;
    link_->trailer = std::move(machine_.trailer());
  }
}

void Connection::applyAtOnce(ConnActions& a) {
  if (a.fireCancel) fireCancel();
  a.fireCancel = false;
  if (a.stopRead) stream_->cancel();
  a.stopRead = false;
  if (a.startWatch) {
    asio::co_spawn(executor(), watch(shared_from_this(), a.readOffset, a.readMax), asio::detached);
  }
  a.startWatch = false;
}

asio::awaitable<void> Connection::watch(std::shared_ptr<Connection> self, std::size_t offset,
                                        std::size_t max) {
  // Whatever arrives belongs to the next request and stays in the buffer;
  // an end or an error means the client is gone.
  net::IoResult r = co_await self->stream_->readSome(std::span(self->rbuf_.data() + offset, max));
  ConnActions a = self->machine_.on(readOutcome(r));
  self->applyAtOnce(a);
  self->changed_->notify();
}

asio::awaitable<ConnActions> Connection::writeBytes(std::string_view bytes, std::error_code& ec) {
  while (writing_) co_await changed_->wait();
  writing_ = true;
  net::IoResult r = co_await stream_->write(asio::buffer(bytes.data(), bytes.size()));
  writing_ = false;
  changed_->notify();
  ec = r.ec;
  ConnEvent e;
  e.kind = r.ec ? ConnEvent::Kind::kWriteFailed : ConnEvent::Kind::kWriteDone;
  co_return machine_.on(e);
}

asio::awaitable<std::error_code> Connection::writeOut(std::string_view bytes) {
  if (machine_.writeFailed()) co_return ServerError::kWriteFailed;
  std::error_code ec;
  ConnActions a = co_await writeBytes(bytes, ec);
  applyAtOnce(a);
  co_return ec;
}

asio::awaitable<ConnActions> Connection::perform(ConnActions a) {
  while (true) {
    // A new request's actions wait for its cancellation signal.
    if (a.serve != ConnActions::Serve::kNone) co_return a;
    applyAtOnce(a);
    if (!a.write.empty()) {
      std::error_code ec;
      ConnActions after = co_await writeBytes(a.write, ec);
      a.write = {};
      if (after.close || after.pause || after.shutdownSend) {
        a = after;
      } else {
        applyAtOnce(after);
      }
      continue;
    }
    if (a.shutdownSend) {
      (void)co_await stream_->shutdownSend();
      a.shutdownSend = false;
    }
    if (a.close) {
      stream_->close(a.reset);
      co_return a;
    }
    if (a.pause) {
      asio::steady_timer pause(executor(), kLinger);
      (void)co_await pause.async_wait(kTuple);
      ConnEvent e;
      e.kind = ConnEvent::Kind::kPauseOver;
      a = machine_.on(e);
      continue;
    }
    if (a.read == ConnActions::Read::kBuffer) {
      net::IoResult r =
          co_await stream_->readSome(std::span(rbuf_.data() + a.readOffset, a.readMax));
      a = machine_.on(readOutcome(r));
      takeTrailer();
      continue;
    }
    co_return a;
  }
}

asio::awaitable<ReadResult> Connection::readBody(std::span<char> buf) {
  ++bodyReaders_;
  ConnEvent want;
  want.kind = ConnEvent::Kind::kBodyWanted;
  want.n = buf.size();
  want.headerSent = reply_ && reply_->headerSent();
  ConnActions a = machine_.on(want);
  ReadResult result;
  while (true) {
    applyAtOnce(a);
    takeTrailer();
    if (!a.write.empty()) {
      // "100 Continue", before the body.
      std::error_code ec;
      ConnActions after = co_await writeBytes(a.write, ec);
      applyAtOnce(after);
      want.headerSent = reply_ && reply_->headerSent();
      a = machine_.on(want);
      continue;
    }
    if (a.data) {
      if (!a.dataInReaderBuffer && a.dataLength > 0) {
        std::memcpy(buf.data(), rbuf_.data() + a.dataOffset, a.dataLength);
      }
      result = ReadResult{a.dataLength, {}};
      break;
    }
    if (a.bodyEnd) {
      result = ReadResult{0, a.bodyError ? a.bodyError : asio::error::eof};
      break;
    }
    if (a.read == ConnActions::Read::kReader) {
      net::IoResult r = co_await stream_->readSome(buf.first(a.readMax));
      a = machine_.on(readOutcome(r));
      continue;
    }
    if (a.read == ConnActions::Read::kBuffer) {
      net::IoResult r =
          co_await stream_->readSome(std::span(rbuf_.data() + a.readOffset, a.readMax));
      a = machine_.on(readOutcome(r));
      continue;
    }
    result = ReadResult{0, ServerError::kBodyClosed};
    break;
  }
  --bodyReaders_;
  changed_->notify();
  co_return result;
}

asio::awaitable<UnreadBody> Connection::settleBody() {
  ConnEvent e;
  e.kind = ConnEvent::Kind::kDrain;
  e.drainFor = DrainFor::kHeader;
  ConnActions a = co_await perform(machine_.on(e));
  switch (a.drainOutcome) {
    case DrainOutcome::kNone:
    case DrainOutcome::kEnded:
      co_return UnreadBody::kNone;
    case DrainOutcome::kFailed:
      co_return UnreadBody::kClose;
    case DrainOutcome::kTooMuch:
      co_return UnreadBody::kTooLarge;
  }
  co_return UnreadBody::kClose;
}

asio::awaitable<std::string> Connection::callHandler(Reply& reply, bool& panicked) {
  try {
    co_await handler_.ServeHTTP(reply, request_);
  } catch (const std::exception& e) {
    panicked = true;
    co_return std::string(e.what());
  }
  co_return std::string();
}

asio::awaitable<void> Connection::run() {
  ConnEvent next;
  next.kind = ConnEvent::Kind::kNextRequest;
  ConnActions a = co_await perform(machine_.on(next));
  while (machine_.state() != ConnState::kClosed) {
    if (a.serve != ConnActions::Serve::kNone) co_await serveRequest(a);
    if (machine_.state() == ConnState::kClosed) break;
    // The watch of the last request ends before the next head is read.
    while (machine_.watchState() == WatchState::kReading ||
           machine_.watchState() == WatchState::kStopping) {
      co_await changed_->wait();
    }
    a = co_await perform(machine_.on(next));
  }
}

asio::awaitable<void> Connection::serveRequest(const ConnActions& start) {
  const bool largeHead = machine_.headBytes() >= kLargeHead;
  request_ = std::move(machine_.request());
  const RequestFacts facts = machine_.facts();
  request_.remoteAddr = remoteAddr_;
  const bool hasBody = request_.contentLength != 0;
  if (hasBody) {
    link_ = std::make_shared<BodyLink>(executor(), this);
    request_.body = std::make_shared<ConnectionBody>(link_);
  }
  cancel_ = std::make_shared<CancelSignal>();
  request_.cancel = cancel_;

  ReplyRequest rr;
  rr.http11 = request_.protoAtLeast(1, 1);
  rr.head = request_.method == "HEAD";
  rr.keepAlive10 = facts.keepAlive10;
  // Faulty framing closes the connection after the reply, as asking would.
  rr.askedClose = facts.askedClose || facts.framingFaulty;
  rr.hasBody = hasBody;
  // On the heap: the reply's body buffer would make every frame of this
  // coroutine large.
  reply_ = std::make_unique<Reply>(rr, *this, wbuf_.data());
  Reply& reply = *reply_;

  bool panicked = false;
  std::string failure;
  switch (start.serve) {
    case ConnActions::Serve::kExpectationFailed:
      reply.header().set("Connection", "close");
      reply.writeHeader(417);
      break;
    case ConnActions::Serve::kOptions:
      reply.header().set("Content-Length", "0");
      if (hasBody) {
        ConnEvent drain;
        drain.kind = ConnEvent::Kind::kDrain;
        drain.drainFor = DrainFor::kOptions;
        ConnActions a = co_await perform(machine_.on(drain));
        if (a.drainOutcome != DrainOutcome::kEnded) reply.markTooLarge();
      }
      break;
    case ConnActions::Serve::kHandler: {
      ConnActions begin = start;
      applyAtOnce(begin);
      failure = co_await callHandler(reply, panicked);
      break;
    }
    case ConnActions::Serve::kNone:
      break;
  }

  ConnEvent returned;
  returned.kind = ConnEvent::Kind::kHandlerReturned;
  returned.panicked = panicked;
  returned.replyUntouched = start.serve == ConnActions::Serve::kHandler && reply.untouched();
  ConnActions a = machine_.on(returned);
  if (panicked) {
    // Nothing more of this reply goes out: the client sees the connection
    // end. Every other connection goes on.
    base::logMessage("http: panic serving " + remoteAddr_ + ": " + failure + "\n" + callTrace());
  }
  a = co_await perform(a);
  if (a.finishReply) {
    co_await reply.finish();
    ConnEvent finished;
    finished.kind = ConnEvent::Kind::kReplyFinished;
    finished.replyCloses = reply.closeAfter();
    finished.replyLingers = reply.lingerBeforeClose();
    finished.replyCutUntilClose = reply.cutUntilClose();
    a = co_await perform(machine_.on(finished));
  }

  // The request ends here: nothing that outlives it reaches the connection.
  if (request_.body) request_.body->close();
  if (machine_.state() == ConnState::kClosed) {
    // Reads of the body under way end with the stream; wait for them to
    // leave before the connection can go.
    while (bodyReaders_ > 0) co_await changed_->wait();
  }
  if (link_) link_->conn = nullptr;
  link_.reset();
  reply_.reset();
  request_ = Request{};
  // The fields of a huge head are many small blocks that the allocator
  // would keep after they are freed.
  if (largeHead) base::releaseFreeMemory();
}

}  // namespace http::server
