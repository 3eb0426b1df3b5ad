#include "http/server/connection.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>

#include "base/log.hpp"
#include "http/on_strand.hpp"
#include "http/server/errors.hpp"
#include "http/server/panic_trace.hpp"
#include "net/listen.hpp"

namespace http::server {
namespace {

using asio::use_awaitable;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What is read of a body the handler left unread, to keep the connection.
constexpr std::uint64_t kMaxPostHandlerRead = 262144;
// What the server reads of the body of an OPTIONS * request.
constexpr std::uint64_t kMaxOptionsBody = 4096;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The request body as the handler (and the HTTP client after it) reads it.
class ConnectionBody final : public Body {
 public:
  // Weak: the connection holds the request that holds this body.
  ConnectionBody(std::weak_ptr<Connection> conn, std::uint64_t generation,
                 std::shared_ptr<Header> trailer)
      : conn_(std::move(conn)), generation_(generation), trailer_(std::move(trailer)) {}

  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    std::shared_ptr<Connection> conn = conn_.lock();
    if (closed_ || !conn) co_return ReadResult{0, ServerError::kBodyClosed};
    // Usually the reader (the handler, or the upstream connection that sends
    // the body) is on the connection's strand already.
    ReadResult result =
        co_await onStrand(asio::any_io_executor(conn->strand()), conn->readBody(generation_, buf));
    co_return result;
  }

  void close() override { closed_ = true; }
  const Header* trailer() const override { return trailer_.get(); }

 private:
  std::weak_ptr<Connection> conn_;
  std::uint64_t generation_;
  std::shared_ptr<Header> trailer_;  // filled by the connection when the body ends
  std::atomic<bool> closed_{false};
};

}  // namespace

Connection::Connection(asio::basic_stream_socket<asio::ip::tcp, Strand> socket, Handler& handler)
    : socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      handler_(handler),
      wake_(strand_) {
  wake_.expires_at(std::chrono::steady_clock::time_point::max());
  std::error_code ec;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) remoteAddr_ = net::endpointText(peer);
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  co_await self->run();
}

void Connection::closeSocket() {
  std::error_code ec;
  socket_.close(ec);
}

void Connection::fireCancel() {
  if (cancel_) cancel_->fire();
}

asio::awaitable<void> Connection::waitWake() {
  (void)co_await wake_.async_wait(kTuple);
}

asio::awaitable<std::error_code> Connection::writeOut(std::string_view bytes) {
  while (writing_) co_await waitWake();
  if (writeFailed_) co_return ServerError::kWriteFailed;
  writing_ = true;
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  writing_ = false;
  wake_.cancel();
  if (ec) {
    writeFailed_ = true;
    fireCancel();
  }
  co_return ec;
}

asio::awaitable<std::error_code> Connection::fill() {
  char* buf = rbuf_.data();
  if (rstart_ == rend_) {
    rstart_ = rend_ = 0;
  } else if (rend_ == kPooledBufferBytes && rstart_ > 0) {
    std::memmove(buf, buf + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buf + rend_, kPooledBufferBytes - rend_), kTuple);
  rend_ += n;
  if (ec) {
    readFailed_ = true;
    fireCancel();
  }
  co_return ec;
}

asio::awaitable<void> Connection::rawReply(std::string_view text) {
  std::string out = "HTTP/1.1 ";
  out += text;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += text;
  (void)co_await writeOut(out);
}

asio::awaitable<void> Connection::lingerAndClose() {
  // Stop sending but keep reading for a moment: closing with unread bytes
  // would reset the connection and could destroy the reply in flight.
  std::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Strand>
      pause(strand_, std::chrono::milliseconds(500));
  (void)co_await pause.async_wait(kTuple);
  closeSocket();
}

asio::awaitable<bool> Connection::readHead() {
  reader_.reset();
  while (true) {
    if (rstart_ < rend_) {
      rstart_ += reader_.feed(std::string_view(rbuf_.data() + rstart_, rend_ - rstart_));
    }
    if (reader_.status() != RequestReader::Status::kNeedMore) break;
    std::error_code ec = co_await fill();
    if (ec) {
      // The client went away, before or inside a request: nothing to answer.
      closeSocket();
      co_return false;
    }
  }
  switch (reader_.status()) {
    case RequestReader::Status::kTooLarge:
      co_await rawReply("431 Request Header Fields Too Large");
      co_await lingerAndClose();
      co_return false;
    case RequestReader::Status::kMalformed: {
      std::string text = "400 Bad Request";
      if (!reader_.reason().empty()) text += ": " + reader_.reason();
      co_await rawReply(text);
      closeSocket();
      co_return false;
    }
    default:
      co_return true;
  }
}

void Connection::bodyEnded() {
  body_.done = true;
  if (body_.chunked && body_.trailer) *body_.trailer = std::move(body_.decoder.trailer());
  startWatch();
}

asio::awaitable<std::size_t> Connection::bodyStep(char* dst, std::size_t max) {
  auto fail = [this](std::error_code ec) {
    body_.failed = true;
    body_.error = ec == asio::error::eof ? make_error_code(ServerError::kUnexpectedEof) : ec;
  };
  while (!body_.failed && !body_.done) {
    std::size_t buffered = rend_ - rstart_;
    ChunkedDecoder& d = body_.decoder;
    if (body_.chunked && d.failed()) {
      fail(ServerError::kMalformedChunk);
      break;
    }
    if (body_.chunked && d.done()) {
      bodyEnded();
      break;
    }
    if (!body_.chunked && body_.remaining == 0) {
      bodyEnded();
      break;
    }
    if (buffered == 0) {
      std::error_code ec = co_await fill();
      if (ec) fail(ec);
      continue;
    }
    std::uint64_t left = body_.chunked ? d.dataRemaining() : std::uint64_t(body_.remaining);
    if (left > 0) {
      std::size_t n = std::min<std::uint64_t>({max, buffered, left});
      if (dst) std::memcpy(dst, rbuf_.data() + rstart_, n);
      rstart_ += n;
      if (body_.chunked) {
        d.consumeData(n);
      } else {
        body_.remaining -= static_cast<std::int64_t>(n);
        if (body_.remaining == 0) bodyEnded();
      }
      co_return n;
    }
    std::size_t used = d.parseFraming(std::string_view(rbuf_.data() + rstart_, buffered));
    rstart_ += used;
    if (used == 0 && !d.done() && !d.failed()) {
      if (rstart_ == 0 && rend_ == kPooledBufferBytes) {
        fail(ServerError::kMalformedChunk);
      } else {
        std::error_code ec = co_await fill();
        if (ec) fail(ec);
      }
    }
  }
  co_return 0;
}

asio::awaitable<bool> Connection::drainBody(std::uint64_t limit) {
  std::uint64_t total = 0;
  body_.reading = true;
  while (!body_.done && !body_.failed && total <= limit) {
    std::size_t n = co_await bodyStep(nullptr, limit + 1 - total);
    total += n;
  }
  body_.reading = false;
  co_return body_.done;
}

asio::awaitable<ReadResult> Connection::readBody(std::uint64_t generation, std::span<char> buf) {
  if (generation != generation_ || !body_.present)
    co_return ReadResult{0, ServerError::kBodyClosed};
  if (body_.failed) co_return ReadResult{0, body_.error};
  if (body_.done) co_return ReadResult{0, asio::error::eof};
  if (buf.empty()) co_return ReadResult{};
  if (body_.reading) co_return ReadResult{0, asio::error::in_progress};
  body_.reading = true;
  if (body_.expectContinue && !body_.continueSent && reply_ && !reply_->headerSent()) {
    // The client waits for this before it sends the body.
    body_.continueSent = true;
    (void)co_await writeOut(kContinue);
  }
  std::size_t n = co_await bodyStep(buf.data(), buf.size());
  body_.reading = false;
  if (generation != generation_) co_return ReadResult{0, ServerError::kBodyClosed};
  if (n > 0) co_return ReadResult{n, {}};
  if (body_.failed) co_return ReadResult{0, body_.error};
  co_return ReadResult{0, asio::error::eof};
}

asio::awaitable<UnreadBody> Connection::settleBody() {
  if (!body_.present || body_.done) co_return UnreadBody::kNone;
  // The client may still be waiting for "100 Continue": nothing tells what
  // it sends next.
  if (body_.expectContinue) co_return UnreadBody::kClose;
  if (body_.failed || body_.reading) co_return UnreadBody::kClose;
  if (!body_.chunked && std::uint64_t(body_.remaining) >= kMaxPostHandlerRead) {
    co_return UnreadBody::kTooLarge;
  }
  bool ended = co_await drainBody(kMaxPostHandlerRead);
  if (ended) co_return UnreadBody::kNone;
  co_return body_.failed ? UnreadBody::kClose : UnreadBody::kTooLarge;
}

asio::awaitable<bool> Connection::settleBeforeClose() {
  // Closing on unread bytes resets the connection, and the reset can destroy
  // the reply before the client has read it.
  if (!body_.present || body_.done || body_.failed || body_.reading) co_return false;
  // A client still waiting for "100 Continue" sends nothing more.
  if (body_.expectContinue && !body_.continueSent) co_return false;
  if (!body_.chunked && std::uint64_t(body_.remaining) >= kMaxPostHandlerRead) co_return true;
  bool ended = co_await drainBody(kMaxPostHandlerRead);
  co_return !ended && !body_.failed;
}

void Connection::startWatch() {
  if (watching_ || !handlerRunning_) return;
  if (readFailed_) {
    // The request came from the buffer after the client had gone: a read
    // would fail again at once.
    fireCancel();
    return;
  }
  if (rend_ == kPooledBufferBytes) {
    if (rstart_ == 0) return;  // the next request already fills the buffer
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  watching_ = true;
  asio::co_spawn(strand_, watchTask(shared_from_this()), asio::detached);
}

asio::awaitable<void> Connection::watchTask(std::shared_ptr<Connection> self) {
  co_await self->watch();
}

asio::awaitable<void> Connection::watch() {
  // Whatever arrives belongs to the next request and stays in the buffer;
  // an end or an error means the client is gone.
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(rbuf_.data() + rend_, kPooledBufferBytes - rend_), kTuple);
  rend_ += n;
  if (ec && !(ec == asio::error::operation_aborted && watchStopped_)) {
    readFailed_ = true;
    fireCancel();
  }
  watching_ = false;
  wake_.cancel();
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
  while (true) {
    if (watching_) {
      // The next request may already be buffered: stop watching rather
      // than wait for bytes the client has no reason to send.
      watchStopped_ = true;
      std::error_code ec;
      socket_.cancel(ec);
    }
    while (watching_) co_await waitWake();
    watchStopped_ = false;
    // Requests that arrived before the client's end are still answered.
    if (readFailed_ && rstart_ == rend_) {
      closeSocket();
      co_return;
    }
    bool haveRequest = co_await readHead();
    if (!haveRequest) co_return;
    bool keepOpen = co_await serveRequest();
    if (!keepOpen) co_return;
  }
}

asio::awaitable<bool> Connection::serveRequest() {
  request_ = std::move(reader_.request());
  const RequestFacts facts = reader_.facts();
  request_.remoteAddr = remoteAddr_;
  ++generation_;
  body_ = BodyState{};
  body_.present = request_.contentLength != 0;
  body_.chunked = request_.chunked;
  body_.remaining = std::max<std::int64_t>(request_.contentLength, 0);
  body_.expectContinue = facts.expectContinue;
  if (body_.present) {
    body_.trailer = std::make_shared<Header>();
    request_.body = std::make_shared<ConnectionBody>(weak_from_this(), generation_, body_.trailer);
  }
  cancel_ = std::make_shared<CancelSignal>();
  request_.cancel = cancel_;

  ReplyRequest rr;
  rr.http11 = request_.protoAtLeast(1, 1);
  rr.head = request_.method == "HEAD";
  rr.keepAlive10 = facts.keepAlive10;
  rr.askedClose = facts.askedClose;
  rr.hasBody = body_.present;
  // On the heap: the reply's body buffer would make every frame of this
  // coroutine large.
  auto replyOwner = std::make_unique<Reply>(rr, *this, wbuf_.data());
  Reply& reply = *replyOwner;
  reply_ = &reply;

  bool panicked = false;
  std::string failure;
  if (facts.expectationFailed) {
    reply.header().set("Connection", "close");
    reply.writeHeader(417);
  } else if (facts.optionsStar) {
    reply.header().set("Content-Length", "0");
    if (body_.present) {
      if (body_.expectContinue) {
        body_.continueSent = true;
        (void)co_await writeOut(kContinue);
      }
      bool ended = co_await drainBody(kMaxOptionsBody);
      if (!ended) reply.markTooLarge();
    }
  } else {
    handlerRunning_ = true;
    if (!body_.present) startWatch();
    failure = co_await callHandler(reply, panicked);
    handlerRunning_ = false;
  }
  fireCancel();

  if (panicked) {
    // Nothing more of this reply goes out: the client sees the connection
    // end. Every other connection goes on.
    base::logMessage("http: panic serving " + remoteAddr_ + ": " + failure + "\n" + callTrace());
    reply_ = nullptr;
    ++generation_;
    closeSocket();
    co_return false;
  }

  co_await reply.finish();
  reply_ = nullptr;
  if (request_.body) request_.body->close();
  ++generation_;  // a body kept by someone else reads nothing more

  bool close = reply.closeAfter() || (readFailed_ && rstart_ == rend_) || writeFailed_ ||
               (body_.present && !body_.done);
  if (close) {
    bool linger = reply.lingerBeforeClose();
    if (!linger && !readFailed_ && !writeFailed_) linger = co_await settleBeforeClose();
    if (linger && !writeFailed_) {
      co_await lingerAndClose();
    } else {
      closeSocket();
    }
    co_return false;
  }
  request_ = Request{};
  body_ = BodyState{};
  co_return true;
}

}  // namespace http::server
