// The course of one upstream HTTP/1.1 connection as a state machine: every
// state the connection can be in, and every change of it in one function,
// on(). Bytes and events go in; what the driver must do comes out (read,
// start or wake the request body's writer, hand over the answer, close).
// Pure code: the driver in conn.cpp does the I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "http/body_decoder.hpp"
#include "http/client/answer_reader.hpp"

namespace http::client {

// What the connection must know of the request it carries.
struct ExchangePlan {
  std::string method;
  bool hasBody = false;
  bool expectContinue = false;  // the body waits for "100 Continue"
  bool close = false;           // the request asked to close after the answer
};

// The facts of a failed exchange that decide whether it may be sent again.
struct ExchangeFacts {
  bool reused = false;              // the connection had carried a request before
  bool wroteNothing = false;        // not a byte of the request went out
  bool closedBeforeAnswer = false;  // the read failed before any byte of the answer
};

class ConnMachine {
 public:
  enum class State {
    kIdle,         // carries no request: new, or lying in the pool
    kWritingHead,  // the request's head is going out
    kReadingHead,  // awaiting the answer's head; the request body goes out meanwhile
    kReadingBody,  // the answer's body is being read
    kDone,         // the answer was read whole (or had no body)
    kBroken,       // closed, or can't carry another request
  };
  // The request body's own course, beside the answer's.
  enum class Send {
    kNone,             // no body
    kWaitingContinue,  // held back until "100 Continue" or the wait is over
    kWriting,          // going out
    kSent,             // gone out whole
    kHeld,             // a final answer came instead of "100 Continue": never sent
    kFailed,           // its source or its write failed
  };

  enum class Input {
    kStart,             // a request takes the connection (plan)
    kHeadWritten,       // the head's write ended (ec, n)
    kRead,              // bytes arrived (bytes), or the read failed (ec)
    kBodyWant,          // the answer's reader wants up to `n` bytes
    kBodyDirect,        // n body bytes were read straight into the reader's buffer, or ec
    kContinueWait,      // the wait for "100 Continue" is over
    kBodySent,          // the request body went out whole
    kBodySourceFailed,  // reading the request body failed (ec)
    kBodyWriteFailed,   // writing the request body failed (ec)
    kRelease,           // the answer's reader is done with the body
    kAbort,             // closed from outside: cancellation, eviction, idle time
    kIdleRead,          // while in the pool: bytes arrived, or the read ended (ec)
  };
  struct Event {
    Input input;
    std::error_code ec{};
    std::size_t n = 0;
    std::string_view bytes{};
    const ExchangePlan* plan = nullptr;
  };

  struct Actions {
    bool writeHead = false;        // write the request's head
    bool read = false;             // read more bytes and feed them with kRead
    std::size_t readDirect = 0;    // read at most this many into the reader's buffer
    bool startBody = false;        // start the request body's writer
    bool continueDecided = false;  // the body writer may stop waiting: send() tells
    bool answer = false;           // head() holds the final answer's head
    std::string_view data;         // body bytes for the reader (in the machine's buffer)
    bool bodyEnded = false;        // the answer's body has ended whole
    std::error_code bodyError;     // the answer's body failed
    bool failed = false;           // the exchange failed before its answer: error()
    bool close = false;            // close the stream
    bool keep = false;             // the connection may go back to the pool
    std::string_view unsolicited;  // bytes nobody asked for, to log
  };

  // `addresses` names the connection in the texts of read and write errors.
  explicit ConnMachine(std::string addresses = {}) : addresses_(std::move(addresses)) {}

  Actions on(const Event& e);

  State state() const { return state_; }
  Send send() const { return send_; }
  const ExchangeFacts& facts() const { return facts_; }
  // Why the exchange failed, as the send's error reads.
  const std::string& error() const { return error_; }
  // The final answer's head and its framing, once `answer` was acted on.
  AnswerHead& head() { return head_; }
  const BodyFraming& framing() const { return framing_; }

 private:
  Actions start(const ExchangePlan& plan);
  Actions headWritten(const Event& e);
  Actions readHead(const Event& e);
  Actions parseHeads();
  Actions bodyWant(std::size_t room);
  Actions bodyDirect(const Event& e);
  Actions bodyRead(const Event& e);
  Actions bodyFailed(std::error_code ec);
  Actions release(const Event& e);
  Actions fail(std::string error);
  Actions endBody(Actions a);
  void append(std::string_view bytes);
  std::string_view buffered() const { return std::string_view(in_).substr(pos_); }

  std::string addresses_;
  State state_ = State::kIdle;
  Send send_ = Send::kNone;
  ExchangePlan plan_;
  ExchangeFacts facts_;
  bool used_ = false;      // has carried a request
  bool seen100_ = false;   // the one "100 Continue" that is skipped has come
  bool reusable_ = false;  // the answer lets the connection carry another request
  std::string error_;
  std::string writeError_;     // the body's write failed: the likelier cause of what follows
  std::error_code bodyError_;  // why the answer's body can't be read
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // of the head being read, how far the search went
  AnswerHead head_;
  BodyFraming framing_;
  BodyDecoder decoder_;
};

}  // namespace http::client
