// The client connection as a state machine: every decision the server makes
// for one connection, fed what happened on it (bytes read, a read that
// failed, a body read asked for, a write's outcome, the handler's return,
// the end of a pause) and answering with what to do next. It reads and
// writes nothing itself: the driver in connection.cpp does the I/O over a
// net::Stream and reports back, so every path is unit-tested without one.
//
// The machine owns the connection's read buffer bookkeeping (the bytes are
// in a buffer the driver lends it), the request reader and the body decoder.
// Everything is called on the connection's strand, one event at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/body_decoder.hpp"
#include "http/server/request_reader.hpp"

namespace http::server {

// Every state a client connection can be in. While a request is served,
// BodyState and WatchState below tell where its body and the watch on the
// client stand; in the other states both are at rest.
enum class ConnState {
  kHead,       // reading the next request's head, or waiting for it
  kRefusing,   // writing the server's own 400 or 431
  kServing,    // the request is answered, by the handler or by the server
  kFinishing,  // the handler has returned: the rest of the reply goes out
  kSettling,   // closing: the rest of an unread body is read and dropped first
  kLingering,  // closing: sending side shut, a pause so the client reads the reply
  kClosed,     // the stream is closed (or being closed): nothing more happens
};

// The request body, while the request is served.
enum class BodyState {
  kNone,     // the request has none
  kUnread,   // nobody has asked for it yet
  kOpen,     // partly read, no read under way
  kReading,  // a read for it is under way (for its reader, or to drop it)
  kDone,     // read to its end
  kFailed,   // broken framing, cut short, or the client went away
};

// The watch on the client while the handler runs: one read started once
// the body has ended, so that a client that hangs up fires the request's
// cancellation signal. Bytes it brings stay buffered for the next request.
enum class WatchState {
  kOff,       // not started
  kReading,   // its read is under way
  kStopping,  // stopped on purpose: waiting for its read to end
  kOver,      // ended (bytes came, the client went away, or no room to read)
};

// Why the rest of a body is read and dropped.
enum class DrainFor {
  kHeader,   // the reply's header is about to go out on a connection that stays open
  kClose,    // the connection closes: unread bytes would make the close a reset
  kOptions,  // OPTIONS *: the server reads a small body itself
};

// What became of a drain.
enum class DrainOutcome {
  kNone,     // nothing to drain, or nothing may be drained
  kEnded,    // the body ended within the limit
  kFailed,   // it broke off, or may not be read (close the connection)
  kTooMuch,  // more is left than the limit (close after a pause)
};

struct ConnEvent {
  enum class Kind {
    kNextRequest,      // ready for a request: at the start, and after each reply
    kRead,             // the read asked for brought `n` bytes
    kReadFailed,       // it failed, or the stream ended: `ec`
    kBodyWanted,       // the body's reader asks for up to `n` bytes
    kDrain,            // read and drop the body's rest, for `drainFor`
    kWriteDone,        // a write to the client went out whole
    kWriteFailed,      // a write to the client failed
    kHandlerReturned,  // the handler (or the server's own answer) is done
    kReplyFinished,    // everything of the reply has been written
    kPauseOver,        // the pause before a close has passed
  };
  Kind kind = Kind::kNextRequest;
  std::size_t n = 0;
  std::error_code ec;
  DrainFor drainFor = DrainFor::kHeader;
  // kBodyWanted: the reply's header has gone out already (no "100 Continue" then).
  bool headerSent = false;
  // kHandlerReturned: it escaped with a failure; the request is abandoned.
  bool panicked = false;
  // kHandlerReturned: the handler set no status and wrote nothing.
  bool replyUntouched = false;
  // kReplyFinished: the reply says so.
  bool replyCloses = false;
  bool replyLingers = false;
  bool replyCutUntilClose = false;  // its body broke off and only the close ends it
};

struct ConnActions {
  // A read to start. kBuffer: into the read buffer at readOffset, at most
  // readMax bytes. kReader: body data straight into the body reader's
  // buffer, at most readMax bytes.
  enum class Read { kNone, kBuffer, kReader };
  Read read = Read::kNone;
  std::size_t readOffset = 0;
  std::size_t readMax = 0;
  // The watch: a read into the read buffer at readOffset/readMax, started
  // beside whatever else runs.
  bool startWatch = false;

  // The server's own bytes to write first (a raw reply, "100 Continue").
  std::string_view write;

  // A request's head is complete: how it is answered.
  enum class Serve { kNone, kHandler, kExpectationFailed, kOptions };
  Serve serve = Serve::kNone;

  // Body data for the reader: in the read buffer at dataOffset, or, after a
  // read straight into the reader's buffer, already there.
  bool data = false;
  std::size_t dataOffset = 0;
  std::size_t dataLength = 0;
  bool dataInReaderBuffer = false;
  // The body has nothing more: eof when bodyError is empty.
  bool bodyEnd = false;
  std::error_code bodyError;

  // A drain has ended.
  bool drained = false;
  DrainOutcome drainOutcome = DrainOutcome::kNone;

  bool fireCancel = false;   // fire the request's cancellation signal
  bool stopRead = false;     // make the read under way end (the watch)
  bool finishReply = false;  // write what is left of the reply
  bool shutdownSend = false;
  bool pause = false;  // wait a moment, then report kPauseOver
  bool close = false;
  bool reset = false;  // close so that the client sees an error, not an end
};

class ConnectionMachine {
 public:
  // What the server reads of a body the handler left unread, to keep the
  // connection; and of the body of an OPTIONS * request.
  static constexpr std::uint64_t kMaxUnreadBody = 262144;
  static constexpr std::uint64_t kMaxOptionsBody = 4096;

  // `buffer` is the connection's read buffer; it outlives the machine.
  explicit ConnectionMachine(std::span<char> buffer) : buf_(buffer) {}

  // The one transition function.
  ConnActions on(const ConnEvent& e);

  ConnState state() const { return state_; }
  BodyState bodyState() const { return body_; }
  WatchState watchState() const { return watch_; }

  // Once kServing: the request just read (for the driver to take away) and
  // what the server knows about it.
  Request& request() { return reader_.request(); }
  const RequestFacts& facts() const { return reader_.facts(); }
  // The trailer of a chunked body, once it has ended.
  Header& trailer() { return decoder_.trailer(); }
  bool continueSent() const { return continueSent_; }
  bool readFailed() const { return readFailed_; }
  bool writeFailed() const { return writeFailed_; }
  std::size_t buffered() const { return rend_ - rstart_; }
  // The size of the last request's head.
  std::size_t headBytes() const { return reader_.headBytes(); }

 private:
  ConnActions nextHead(ConnActions a);
  ConnActions startRequest(ConnActions a);
  ConnActions bodyStep(ConnActions a, std::size_t room, bool drop);
  ConnActions startDrain(ConnActions a, DrainFor purpose);
  ConnActions drainStep(ConnActions a);
  ConnActions endRequest(ConnActions a, const ConnEvent& e);
  ConnActions afterSettling(ConnActions a);
  ConnActions closeNow(ConnActions a, bool reset = false);
  ConnActions lingerThenClose(ConnActions a);
  void bodyEnded(ConnActions& a);
  void maybeStartWatch(ConnActions& a);
  void readFailedNow(ConnActions& a);
  // Takes framing and at most `room` data bytes of the body from the
  // buffer; false when nothing could be taken.
  bool takeBuffered(std::size_t room, std::size_t& offset, std::size_t& length);
  // Makes room at the end of the buffer; 0 when it is full of unread bytes.
  std::size_t roomAtEnd();

  std::span<char> buf_;
  std::size_t rstart_ = 0;
  std::size_t rend_ = 0;

  ConnState state_ = ConnState::kHead;
  BodyState body_ = BodyState::kNone;
  WatchState watch_ = WatchState::kOff;
  RequestReader reader_;
  BodyDecoder decoder_;

  bool handlerRunning_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool readFailed_ = false;
  bool writeFailed_ = false;
  bool continuePending_ = false;  // "100 Continue" is being written for the reader
  bool refusalLingers_ = false;   // the refusal is the 431
  std::string own_;               // the server's own reply being written
  std::error_code bodyError_;
  std::size_t wantRoom_ = 0;   // what the body's reader asked for
  bool readerDirect_ = false;  // the read under way goes to the body reader's buffer
  bool dropping_ = false;      // the body read under way drops what it gets
  // The drain under way.
  std::uint64_t drainLimit_ = 0;
  std::uint64_t drained_ = 0;
};

}  // namespace http::server
