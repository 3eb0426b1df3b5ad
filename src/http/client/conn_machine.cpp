/*
 * Carries out ConnMachine::on, which sends each input to a handler by its kind and returns the
 * Actions the driver must perform. A request's course runs through start, then headWritten, then
 * parseHeads, which buffers reads until a head ends, skips one "100 Continue" and picks a
 * BodyDecoder from the framing. bodyWant, bodyDirect and bodyRead then feed that decoder until
 * endBody or bodyFailed, and release chooses between the pool and a close. Two courses run side by
 * side: state_ for the answer and send_ for the request body, and fail also settles a pending
 * continue wait. Received bytes live in in_, with pos_ marking how far they have been consumed.
 */
#include "http/client/conn_machine.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "http/client/body_error.hpp"
#include "net/net_error.hpp"

namespace http::client {

namespace {

// The error text when a reused connection proves closed or disturbed before its answer; start,
// headWritten and readHead all report it.
constexpr std::string_view kClosedIdle = "http: server closed idle connection";

// A TLS peer that ends without close_notify has ended all the same, but a
// body framed by the end can't count as whole after it.
bool isEnd(std::error_code ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

ConnMachine::Actions ConnMachine::on(const Event& e) {
  switch (e.input) {
    case Input::kStart:
      return start(*e.plan);
    case Input::kHeadWritten:
      return headWritten(e);
    case Input::kRead:
      if (state_ == State::kReadingHead) return readHead(e);
      if (state_ == State::kReadingBody) return bodyRead(e);
      // A read that finishes after the machine broke reports failure with the stored body error
      // instead of feeding a dead buffer.
      if (state_ == State::kBroken) {
        Actions a;
        a.failed = true;
        a.bodyError = bodyError_;
        return a;
      }
      // In kIdle, kWritingHead or kDone a read result changes nothing.
      return {};
    case Input::kBodyWant:
      return bodyWant(e.n);
    case Input::kBodyDirect:
      return bodyDirect(e);
    case Input::kContinueWait: {
      Actions a;
      // The end of the wait lets the body go only if nothing decided first; a 100, a final answer
      // or a failure may already have moved send_ on.
      if (send_ == Send::kWaitingContinue) {
        send_ = Send::kWriting;
        a.continueDecided = true;
      }
      return a;
    }
    case Input::kBodySent:
      // A kBodySent after kFailed or kHeld leaves send_ as it is, so release still refuses to keep
      // the connection.
      if (send_ == Send::kWriting) send_ = Send::kSent;
      return {};
    case Input::kBodySourceFailed: {
      send_ = Send::kFailed;
      if (state_ == State::kWritingHead || state_ == State::kReadingHead) {
        // The upstream must not take what went out for a whole request, and
        // the fault is the client's: the send fails with the body's own text.
        return fail(e.ec.message());
      }
      // The answer was already handed over, so no error text is set: the answer's reader gets
      // operation_aborted and the stream closes.
      if (state_ == State::kReadingBody) {
        state_ = State::kBroken;
        bodyError_ = asio::error::operation_aborted;
        Actions a;
        a.close = true;
        return a;
      }
      return {};
    }
    case Input::kBodyWriteFailed:
      // The upstream may have answered already and closed: its answer is
      // still read. The connection carries nothing after it.
      if (send_ != Send::kFailed) {
        send_ = Send::kFailed;
        writeError_ = net::opError("write", addresses_, net::syscallError("write", e.ec));
      }
      return {};
    case Input::kRelease:
      return release(e);
    case Input::kAbort: {
      Actions a;
      // A second abort does nothing, so no second close is asked for.
      if (state_ == State::kBroken) return a;
      state_ = State::kBroken;
      // An earlier failure keeps its own text; only a fresh abort gets the aborted-read text.
      if (error_.empty())
        error_ = net::opError("read", addresses_,
                              net::syscallError("read", asio::error::operation_aborted));
      bodyError_ = asio::error::operation_aborted;
      if (send_ == Send::kWaitingContinue) {
        send_ = Send::kFailed;
        a.continueDecided = true;
      }
      a.close = true;
      return a;
    }
    case Input::kIdleRead: {
      Actions a;
      // Outside kIdle the bytes belong to the exchange and the idle watch ignores them; in the
      // pool any byte or end breaks the connection, and the next start then fails with
      // kClosedIdle.
      if (state_ != State::kIdle) return a;
      state_ = State::kBroken;
      a.close = true;
      if (!e.bytes.empty()) a.unsolicited = e.bytes;
      return a;
    }
  }
  return {};
}

ConnMachine::Actions ConnMachine::start(const ExchangePlan& plan) {
  // Facts are per exchange: the first start gives reused=false, and every later one gives
  // reused=true.
  facts_ = ExchangeFacts{};
  facts_.reused = used_;
  used_ = true;
  if (state_ != State::kIdle) {
    // Bytes or a close reached the connection as it was taken from the pool.
    facts_.wroteNothing = true;
    error_ = std::string(kClosedIdle);
    Actions a;
    a.failed = true;
    a.close = true;
    state_ = State::kBroken;
    return a;
  }
  plan_ = plan;
  state_ = State::kWritingHead;
  send_ = Send::kNone;
  seen100_ = false;
  reusable_ = false;
  error_.clear();
  writeError_.clear();
  bodyError_ = {};
  scanned_ = 0;
  Actions a;
  a.writeHead = true;
  return a;
}

ConnMachine::Actions ConnMachine::headWritten(const Event& e) {
  // A head write that finishes in any other state, as after kAbort broke the machine, reports
  // failure and leaves the state and error untouched.
  if (state_ != State::kWritingHead) {
    Actions a;
    a.failed = true;
    return a;
  }
  if (e.ec) {
    // wroteNothing holds only when zero bytes went out; a reused connection failing that way reads
    // as closed while idle, while a partial write reads as a write error.
    facts_.wroteNothing = e.n == 0;
    return fail(facts_.reused && e.n == 0
                    ? std::string(kClosedIdle)
                    : net::opError("write", addresses_, net::syscallError("write", e.ec)));
  }
  state_ = State::kReadingHead;
  if (plan_.hasBody) send_ = plan_.expectContinue ? Send::kWaitingContinue : Send::kWriting;
  // parseHeads runs at once, so its `read`, or an answer built from bytes already held, comes out
  // in the same Actions as startBody.
  Actions a = parseHeads();
  a.startBody = plan_.hasBody;
  return a;
}

ConnMachine::Actions ConnMachine::readHead(const Event& e) {
  if (!e.bytes.empty()) {
    append(e.bytes);
    return parseHeads();
  }
  const bool hadBytes = !buffered().empty();
  // closedBeforeAnswer is true only when no byte of the answer had arrived before the read ended
  // or failed.
  facts_.closedBeforeAnswer = !hadBytes;
  if (!writeError_.empty()) return fail(writeError_);
  if (isEnd(e.ec)) {
    // An end after part of a head is a truncated answer; with nothing received, a reused
    // connection reads as closed while idle and a fresh one as plain "EOF".
    if (hadBytes) return fail(makeError(BodyError::kUnexpectedEof).message());
    return fail(facts_.reused ? std::string(kClosedIdle) : "EOF");
  }
  return fail(net::opError("read", addresses_, net::syscallError("read", e.ec)));
}

ConnMachine::Actions ConnMachine::parseHeads() {
  Actions a;
  for (;;) {
    const std::string_view buf = buffered();
    const std::size_t end = findHeadEnd(buf, scanned_);
    if (end == std::string_view::npos && buf.size() <= kMaxAnswerHeadBytes) {
      // A line end may straddle two reads: search again from a little before.
      scanned_ = buf.size() >= 3 ? buf.size() - 3 : 0;
      a.read = true;
      return a;
    }
    // Fails when the buffer outgrew the limit with no end, or when an end was found but lies past
    // the limit.
    if (end == std::string_view::npos || end > kMaxAnswerHeadBytes) {
      return fail("http: server response headers exceeded " + std::to_string(kMaxAnswerHeadBytes) +
                  " bytes; aborted");
    }
    AnswerHead head;
    BodyFraming framing;
    std::string error;
    if (!parseAnswerHead(buf.substr(0, end), head, error)) return fail(error);
    if (!answerFraming(head, plan_.method, framing, error)) return fail(error);
    // pos_ moves past the head, so body decoding or the next head starts at its end; scanned_
    // restarts because the next head is a fresh search.
    pos_ += end;
    scanned_ = 0;
    if (head.statusCode == 100 && !seen100_) {
      // Exactly one "100 Continue" is skipped; it lets the body go.
      seen100_ = true;
      if (send_ == Send::kWaitingContinue) {
        send_ = Send::kWriting;
        a.continueDecided = true;
      }
      continue;
    }
    // A second 100, or any other 1xx, lands here and is handed over as a final answer with no
    // body, and the connection is not reused.
    const bool interim = head.statusCode >= 100 && head.statusCode < 200;
    const bool refused = send_ == Send::kWaitingContinue;
    if (refused) {
      // A final answer in place of "100 Continue": the body stays here, and
      // the connection can't carry another request.
      send_ = Send::kHeld;
      a.continueDecided = true;
    }
    // Every condition must hold: a 200 with a length on a keep-alive request is reusable, but the
    // same answer after a refused "100 Continue" is not.
    reusable_ = !framing.close && !plan_.close && !interim && !refused;
    head_ = std::move(head);
    framing_ = framing;
    using Kind = BodyFraming::Kind;
    if (interim || framing.kind == Kind::kNone) {
      decoder_ = BodyDecoder();
      state_ = State::kDone;
    } else {
      // A length, chunked or until-close decoder, chosen from the framing's kind.
      decoder_ = framing.kind == Kind::kLength
                     ? BodyDecoder::length(static_cast<std::uint64_t>(framing.length))
                 : framing.kind == Kind::kChunked ? BodyDecoder::chunked()
                                                  : BodyDecoder::untilClose();
      state_ = State::kReadingBody;
    }
    a.answer = true;
    return a;
  }
}

ConnMachine::Actions ConnMachine::bodyWant(std::size_t room) {
  Actions a;
  if (state_ == State::kDone || state_ == State::kIdle) {
    a.bodyError = asio::error::eof;
    return a;
  }
  if (state_ != State::kReadingBody) {
    a.bodyError = bodyError_ ? bodyError_ : std::error_code(asio::error::operation_aborted);
    return a;
  }
  if (room == 0) return a;
  // Buffered bytes are decoded first; a piece may consume only framing, such as a chunk size, so
  // the loop goes on until data, the end, a failure, or a piece that consumes nothing.
  while (!buffered().empty()) {
    BodyDecoder::Piece p = decoder_.decode(buffered(), room);
    // The data view points into in_ and stays valid until the next append erases consumed bytes.
    a.data = std::string_view(in_).substr(pos_ + p.dataOffset, p.dataLength);
    pos_ += p.consumed;
    if (decoder_.failed()) return bodyFailed(makeError(BodyError::kBadChunked));
    if (decoder_.done()) return endBody(a);
    if (!a.data.empty()) return a;
    if (p.consumed == 0) break;
  }
  // With the buffer drained, a decoder that reports direct data lets the driver read straight into
  // the reader's buffer: 10000 bytes left with room 4096 gives readDirect 4096. Otherwise the
  // bytes come back through kRead.
  const std::uint64_t direct = decoder_.directData();
  if (direct > 0) {
    a.readDirect = static_cast<std::size_t>(std::min<std::uint64_t>(direct, room));
  } else {
    a.read = true;
  }
  return a;
}

ConnMachine::Actions ConnMachine::bodyDirect(const Event& e) {
  if (state_ != State::kReadingBody) {
    Actions a;
    a.bodyError = bodyError_ ? bodyError_ : std::error_code(asio::error::operation_aborted);
    return a;
  }
  // A positive count is body bytes the decoder never saw, so it only counts them; a zero count is
  // an ended or failed read, handled as in bodyRead.
  if (e.n > 0) {
    decoder_.consumedDirect(e.n);
    if (decoder_.done()) return endBody({});
    return {};
  }
  return bodyRead(e);
}

ConnMachine::Actions ConnMachine::bodyRead(const Event& e) {
  // New bytes are only buffered; the reader's next kBodyWant decodes them.
  if (!e.bytes.empty()) {
    append(e.bytes);
    return {};
  }
  if (e.ec == asio::error::eof) {
    // The decoder decides whether the end completes the body, as when the body is framed by the
    // close; otherwise it is cut short.
    decoder_.inputEnded();
    if (decoder_.done()) return endBody({});
    return bodyFailed(makeError(BodyError::kUnexpectedEof));
  }
  if (e.ec == asio::ssl::error::stream_truncated) {
    // Cut without close_notify: not even a body framed by the end is whole.
    return bodyFailed(makeError(BodyError::kUnexpectedEof));
  }
  return bodyFailed(e.ec);
}

ConnMachine::Actions ConnMachine::bodyFailed(std::error_code ec) {
  state_ = State::kBroken;
  bodyError_ = ec;
  Actions a;
  a.bodyError = ec;
  a.close = true;
  return a;
}

ConnMachine::Actions ConnMachine::endBody(Actions a) {
  state_ = State::kDone;
  a.bodyEnded = true;
  return a;
}

ConnMachine::Actions ConnMachine::release(const Event& e) {
  Actions a;
  // The body counts as sent when it went out whole or there was none; a held, failed or
  // still-writing body forces a close.
  const bool sent = send_ == Send::kSent || send_ == Send::kNone;
  if (state_ == State::kDone && !e.ec && reusable_ && sent) {
    if (!buffered().empty()) {
      // Bytes beyond the answer: the upstream sent something nobody asked for.
      a.unsolicited = buffered();
      a.close = true;
      state_ = State::kBroken;
      return a;
    }
    // The buffer is emptied so the next exchange starts with nothing held.
    in_.clear();
    pos_ = 0;
    state_ = State::kIdle;
    a.keep = true;
    return a;
  }
  // Every other release closes unless the machine is already broken or idle, so releasing twice
  // does nothing the second time.
  if (state_ != State::kBroken && state_ != State::kIdle) {
    state_ = State::kBroken;
    bodyError_ = asio::error::operation_aborted;
    a.close = true;
  }
  return a;
}

ConnMachine::Actions ConnMachine::fail(std::string error) {
  state_ = State::kBroken;
  error_ = std::move(error);
  bodyError_ = asio::error::operation_aborted;
  Actions a;
  a.failed = true;
  a.close = true;
  // A body writer still waiting for "100 Continue" is woken and told the send failed, since no
  // answer will let it go.
  if (send_ == Send::kWaitingContinue) {
    send_ = Send::kFailed;
    a.continueDecided = true;
  }
  return a;
}

void ConnMachine::append(std::string_view bytes) {
  // Consumed bytes are dropped only on append, which keeps earlier `data` views valid until then.
  if (pos_ > 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  in_.append(bytes);
}

}  // namespace http::client
