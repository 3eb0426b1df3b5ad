#include "http/server/connection_machine.hpp"

#include <asio/error.hpp>
#include <cstring>
#include <limits>

#include "http/server/errors.hpp"

namespace http::server {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string rawReply(std::string_view text) {
  std::string out = "HTTP/1.1 ";
  out += text;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

}  // namespace

ConnActions ConnectionMachine::on(const ConnEvent& e) {
  ConnActions a;
  using K = ConnEvent::Kind;
  switch (e.kind) {
    case K::kNextRequest:
      if (state_ != ConnState::kHead) return a;
      return nextHead(a);

    case K::kRead:
      if (readerDirect_) {
        // Body data that went straight into the reader's buffer.
        readerDirect_ = false;
        body_ = BodyState::kOpen;
        decoder_.consumedDirect(e.n);
        a.data = true;
        a.dataInReaderBuffer = true;
        a.dataLength = e.n;
        if (decoder_.done()) bodyEnded(a);
        return a;
      }
      rend_ += e.n;
      if (watch_ == WatchState::kReading || watch_ == WatchState::kStopping) {
        // The start of a further request: it stays buffered and fires nothing.
        watch_ = WatchState::kOver;
        return a;
      }
      if (body_ == BodyState::kReading) {
        body_ = BodyState::kOpen;
        if (dropping_) return drainStep(a);
        return bodyStep(a, wantRoom_, false);
      }
      if (state_ == ConnState::kHead) return nextHead(a);
      return a;

    case K::kReadFailed:
      if (readerDirect_ || body_ == BodyState::kReading) {
        readerDirect_ = false;
        readFailedNow(a);
        decoder_.inputEnded();
        body_ = decoder_.done() ? BodyState::kDone : BodyState::kFailed;
        bodyError_ = e.ec == asio::error::eof ? make_error_code(ServerError::kUnexpectedEof) : e.ec;
        if (dropping_) return drainStep(a);
        a.bodyEnd = true;
        a.bodyError = bodyError_;
        return a;
      }
      if (watch_ == WatchState::kReading || watch_ == WatchState::kStopping) {
        if (!(watch_ == WatchState::kStopping && e.ec == asio::error::operation_aborted)) {
          readFailedNow(a);
        }
        watch_ = WatchState::kOver;
        return a;
      }
      if (state_ == ConnState::kHead) {
        // The client went away, before or inside a request: nothing to answer.
        readFailed_ = true;
        return closeNow(a);
      }
      return a;

    case K::kBodyWanted:
      if (continuePending_) {
        // The reader comes back once "100 Continue" has gone out.
        continuePending_ = false;
        body_ = BodyState::kOpen;
      }
      if (body_ == BodyState::kOpen || body_ == BodyState::kUnread) {
        if (!e.headerSent && expectContinue_ && !continueSent_ && state_ == ConnState::kServing) {
          // The client waits for this before it sends the body.
          continueSent_ = true;
          continuePending_ = true;
          body_ = BodyState::kReading;
          a.write = kContinue;
          return a;
        }
      }
      return bodyStep(a, e.n, false);

    case K::kDrain:
      return startDrain(a, e.drainFor);

    case K::kWriteDone:
    case K::kWriteFailed:
      if (e.kind == K::kWriteFailed && !writeFailed_) {
        writeFailed_ = true;
        a.fireCancel = true;
      }
      if (state_ == ConnState::kRefusing) {
        return refusalLingers_ ? lingerThenClose(a) : closeNow(a);
      }
      return a;

    case K::kHandlerReturned:
      handlerRunning_ = false;
      a.fireCancel = true;
      if (state_ != ConnState::kServing) return a;
      // A failure that escaped the handler abandons the request: nothing
      // more of the reply goes out, the client sees the connection end.
      if (e.panicked) return closeNow(a);
      // The client went away and the handler wrote nothing: a default reply
      // would pass for a success to a client that only half-closed.
      if (e.replyUntouched && readFailed_ && watch_ != WatchState::kReading) return closeNow(a);
      state_ = ConnState::kFinishing;
      a.finishReply = true;
      return a;

    case K::kReplyFinished:
      if (state_ != ConnState::kFinishing && state_ != ConnState::kServing) return a;
      return endRequest(a, e);

    case K::kPauseOver:
      if (state_ == ConnState::kLingering) return closeNow(a);
      return a;
  }
  return a;
}

std::size_t ConnectionMachine::roomAtEnd() {
  if (rstart_ == rend_) {
    rstart_ = rend_ = 0;
  } else if (rend_ == buf_.size() && rstart_ > 0) {
    std::memmove(buf_.data(), buf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  return buf_.size() - rend_;
}

void ConnectionMachine::readFailedNow(ConnActions& a) {
  readFailed_ = true;
  a.fireCancel = true;
}

ConnActions ConnectionMachine::closeNow(ConnActions a, bool reset) {
  state_ = ConnState::kClosed;
  a.close = true;
  a.reset = reset;
  return a;
}

ConnActions ConnectionMachine::lingerThenClose(ConnActions a) {
  // Stop sending but keep the connection for a moment: closing with unread
  // bytes would reset it and could destroy the reply in flight.
  state_ = ConnState::kLingering;
  a.shutdownSend = true;
  a.pause = true;
  return a;
}

ConnActions ConnectionMachine::nextHead(ConnActions a) {
  while (true) {
    if (rstart_ < rend_) {
      rstart_ += reader_.feed(std::string_view(buf_.data() + rstart_, rend_ - rstart_));
    }
    switch (reader_.status()) {
      case RequestReader::Status::kNeedMore: {
        // Requests that arrived before the client's end are still answered;
        // after them there is nothing more to read.
        if (readFailed_) return closeNow(a);
        a.read = ConnActions::Read::kBuffer;
        a.readMax = roomAtEnd();
        a.readOffset = rend_;
        return a;
      }
      case RequestReader::Status::kTooLarge:
        state_ = ConnState::kRefusing;
        refusalLingers_ = true;
        own_ = rawReply("431 Request Header Fields Too Large");
        a.write = own_;
        return a;
      case RequestReader::Status::kMalformed: {
        state_ = ConnState::kRefusing;
        refusalLingers_ = false;
        std::string text = "400 Bad Request";
        if (!reader_.reason().empty()) text += ": " + reader_.reason();
        own_ = rawReply(text);
        a.write = own_;
        return a;
      }
      case RequestReader::Status::kDone:
        return startRequest(a);
    }
  }
}

ConnActions ConnectionMachine::startRequest(ConnActions a) {
  const RequestFacts& facts = reader_.facts();
  const Request& r = reader_.request();
  state_ = ConnState::kServing;
  watch_ = WatchState::kOff;
  expectContinue_ = facts.expectContinue;
  continueSent_ = false;
  continuePending_ = false;
  bodyError_ = {};
  if (r.contentLength == 0) {
    body_ = BodyState::kNone;
    decoder_ = BodyDecoder();
  } else {
    body_ = BodyState::kUnread;
    decoder_ = r.chunked ? BodyDecoder::chunked()
                         : BodyDecoder::length(static_cast<std::uint64_t>(r.contentLength));
  }
  if (facts.expectationFailed) {
    a.serve = ConnActions::Serve::kExpectationFailed;
  } else if (facts.optionsStar) {
    a.serve = ConnActions::Serve::kOptions;
  } else {
    a.serve = ConnActions::Serve::kHandler;
    handlerRunning_ = true;
    if (body_ == BodyState::kNone) maybeStartWatch(a);
  }
  return a;
}

void ConnectionMachine::maybeStartWatch(ConnActions& a) {
  if (watch_ != WatchState::kOff || !handlerRunning_ || state_ != ConnState::kServing) return;
  if (readFailed_) {
    // The request came from the buffer after the client had gone: a read
    // would fail again at once.
    watch_ = WatchState::kOver;
    a.fireCancel = true;
    return;
  }
  const std::size_t room = roomAtEnd();
  if (room == 0) {
    watch_ = WatchState::kOver;  // the next request already fills the buffer
    return;
  }
  watch_ = WatchState::kReading;
  a.startWatch = true;
  a.readOffset = rend_;
  a.readMax = room;
}

void ConnectionMachine::bodyEnded(ConnActions& a) {
  body_ = BodyState::kDone;
  maybeStartWatch(a);
}

bool ConnectionMachine::takeBuffered(std::size_t room, std::size_t& offset, std::size_t& length) {
  const std::size_t before = rstart_;
  BodyDecoder::Piece p =
      decoder_.decode(std::string_view(buf_.data() + rstart_, rend_ - rstart_), room);
  rstart_ += p.consumed;
  offset = before + p.dataOffset;
  length = p.dataLength;
  if (decoder_.failed()) {
    body_ = BodyState::kFailed;
    bodyError_ = make_error_code(ServerError::kMalformedChunk);
  } else if (decoder_.done()) {
    body_ = BodyState::kDone;
  }
  return p.consumed > 0;
}

ConnActions ConnectionMachine::bodyStep(ConnActions a, std::size_t room, bool drop) {
  switch (body_) {
    case BodyState::kNone:
      a.bodyEnd = true;
      a.bodyError = make_error_code(ServerError::kBodyClosed);
      return a;
    case BodyState::kDone:
      a.bodyEnd = true;
      return a;
    case BodyState::kFailed:
      a.bodyEnd = true;
      a.bodyError = bodyError_;
      return a;
    case BodyState::kReading:
      a.bodyEnd = true;
      a.bodyError = asio::error::in_progress;
      return a;
    case BodyState::kUnread:
    case BodyState::kOpen:
      break;
  }
  body_ = BodyState::kOpen;
  if (!drop && room == 0) {
    a.data = true;  // nothing asked, nothing given
    return a;
  }
  while (rstart_ < rend_) {
    std::size_t offset = 0, length = 0;
    const bool progressed = takeBuffered(room, offset, length);
    if (length > 0) {
      a.data = true;
      a.dataOffset = offset;
      a.dataLength = length;
      if (body_ == BodyState::kDone) bodyEnded(a);
      return a;
    }
    if (body_ == BodyState::kFailed) {
      a.bodyEnd = true;
      a.bodyError = bodyError_;
      return a;
    }
    if (body_ == BodyState::kDone) {
      bodyEnded(a);
      a.bodyEnd = true;
      return a;
    }
    if (!progressed) break;
  }
  if (state_ == ConnState::kClosed) {
    a.bodyEnd = true;
    a.bodyError = make_error_code(ServerError::kBodyClosed);
    return a;
  }
  // More bytes are needed. Body data with nothing buffered goes straight
  // into the reader's buffer.
  body_ = BodyState::kReading;
  dropping_ = drop;
  wantRoom_ = room;
  const std::uint64_t direct = decoder_.directData();
  if (!drop && direct > 0 && rstart_ == rend_) {
    readerDirect_ = true;
    a.read = ConnActions::Read::kReader;
    a.readMax = static_cast<std::size_t>(std::min<std::uint64_t>(direct, room));
    return a;
  }
  a.read = ConnActions::Read::kBuffer;
  a.readMax = roomAtEnd();
  a.readOffset = rend_;
  return a;
}

ConnActions ConnectionMachine::startDrain(ConnActions a, DrainFor purpose) {
  drained_ = 0;
  auto outcome = [&](DrainOutcome o) {
    a.drained = true;
    a.drainOutcome = o;
    if (state_ == ConnState::kSettling) return afterSettling(a);
    return a;
  };
  if (body_ == BodyState::kNone || body_ == BodyState::kDone) return outcome(DrainOutcome::kNone);
  const bool lengthLeft =
      decoder_.kind() == BodyDecoder::Kind::kLength && decoder_.remaining() >= kMaxUnreadBody;
  switch (purpose) {
    case DrainFor::kHeader:
      // The client may still be waiting for "100 Continue": nothing tells
      // what it sends next.
      if (expectContinue_) return outcome(DrainOutcome::kFailed);
      if (body_ == BodyState::kFailed || body_ == BodyState::kReading)
        return outcome(DrainOutcome::kFailed);
      if (lengthLeft) return outcome(DrainOutcome::kTooMuch);
      drainLimit_ = kMaxUnreadBody;
      break;
    case DrainFor::kClose:
      if (body_ == BodyState::kFailed || body_ == BodyState::kReading)
        return outcome(DrainOutcome::kNone);
      // A client still waiting for "100 Continue" sends nothing more.
      if (expectContinue_ && !continueSent_) return outcome(DrainOutcome::kNone);
      if (lengthLeft) return outcome(DrainOutcome::kTooMuch);
      drainLimit_ = kMaxUnreadBody;
      break;
    case DrainFor::kOptions:
      if (body_ == BodyState::kFailed || body_ == BodyState::kReading)
        return outcome(DrainOutcome::kFailed);
      drainLimit_ = kMaxOptionsBody;
      if (expectContinue_ && !continueSent_) {
        continueSent_ = true;
        a.write = kContinue;
      }
      break;
  }
  return drainStep(a);
}

ConnActions ConnectionMachine::drainStep(ConnActions a) {
  auto outcome = [&](DrainOutcome o) {
    a.drained = true;
    a.drainOutcome = o;
    if (state_ == ConnState::kSettling) return afterSettling(a);
    return a;
  };
  while (true) {
    if (body_ == BodyState::kDone) return outcome(DrainOutcome::kEnded);
    if (body_ == BodyState::kFailed) return outcome(DrainOutcome::kFailed);
    if (drained_ > drainLimit_) return outcome(DrainOutcome::kTooMuch);
    if (rstart_ == rend_) break;
    std::size_t offset = 0, length = 0;
    const std::size_t room = static_cast<std::size_t>(drainLimit_ + 1 - drained_);
    const bool progressed = takeBuffered(room, offset, length);
    drained_ += length;
    if (!progressed) break;
  }
  if (body_ == BodyState::kDone) return outcome(DrainOutcome::kEnded);
  if (body_ == BodyState::kFailed) return outcome(DrainOutcome::kFailed);
  if (drained_ > drainLimit_) return outcome(DrainOutcome::kTooMuch);
  body_ = BodyState::kReading;
  dropping_ = true;
  a.read = ConnActions::Read::kBuffer;
  a.readMax = roomAtEnd();
  a.readOffset = rend_;
  return a;
}

ConnActions ConnectionMachine::endRequest(ConnActions a, const ConnEvent& e) {
  const bool bodyLeft = body_ != BodyState::kNone && body_ != BodyState::kDone;
  const bool close = e.replyCloses || (readFailed_ && rstart_ == rend_) || writeFailed_ || bodyLeft;
  if (!close) {
    state_ = ConnState::kHead;
    body_ = BodyState::kNone;
    reader_.reset();
    // The next request may already be buffered: stop watching rather than
    // wait for bytes the client has no reason to send.
    if (watch_ == WatchState::kReading) {
      watch_ = WatchState::kStopping;
      a.stopRead = true;
    }
    return a;
  }
  // A body delimited by the close that broke off: a clean end would make it
  // look complete.
  if (e.replyCutUntilClose) return closeNow(a, true);
  if (e.replyLingers) return writeFailed_ ? closeNow(a) : lingerThenClose(a);
  if (readFailed_ || writeFailed_) return closeNow(a);
  // Closing on bytes the server never read resets the connection, and the
  // reset can destroy the reply before the client has read it.
  state_ = ConnState::kSettling;
  return startDrain(a, DrainFor::kClose);
}

ConnActions ConnectionMachine::afterSettling(ConnActions a) {
  a.drained = false;
  const bool linger = a.drainOutcome == DrainOutcome::kTooMuch;
  if (linger && !writeFailed_) return lingerThenClose(a);
  return closeNow(a);
}

}  // namespace http::server
