// Reading a request's line and header block from bytes, with no socket:
// fed what the connection receives, it finds the end of the head, checks
// it, and fills the request record with its framing decided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message_head.hpp"
#include "http/request.hpp"

namespace http::server {

// The request line and header block must be complete within this many bytes
// of what the connection reads for the request.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

// What the server knows about a request beyond the record the handler gets.
struct RequestFacts {
  bool expectContinue = false;     // "100-continue" announced on 1.1+ with a body
  bool expectationFailed = false;  // another expectation: answered with 417
  bool optionsStar = false;        // OPTIONS *: answered by the server itself
  bool keepAlive10 = false;        // 1.0 with "keep-alive" in its first "Connection" value
  bool askedClose = false;         // "close" in its first "Connection" value
  // "Transfer-Encoding" on version 1.0, or with "Content-Length": the
  // connection closes after the reply.
  bool framingFaulty = false;
};

class RequestReader {
 public:
  enum class Status {
    kNeedMore,   // the head is not complete yet
    kDone,       // request() and facts() hold the request
    kMalformed,  // reason(): "" for a bare 400, else the text after "400 Bad Request: "
    kTooLarge,   // the head did not end within kMaxHeadBytes: 431
  };

  explicit RequestReader(std::size_t limit = kMaxHeadBytes) : limit_(limit) {}

  // Takes bytes from the front of `in` up to the end of the head (or until
  // a fault is found) and returns how many it took; the rest (a body or the
  // next request) is left to the caller.
  std::size_t feed(std::string_view in);

  Status status() const { return status_; }
  const std::string& reason() const { return reason_; }
  Request& request() { return request_; }
  const RequestFacts& facts() const { return facts_; }

  // Bytes taken for this request's head so far.
  std::size_t headBytes() const { return taken_; }
  // Forgets everything for the next request on the connection.
  void reset();

 private:
  void onLine(std::string_view line);
  void parseRequestLine(std::string_view line);
  void finish();
  void malformed(std::string reason = {});

  std::size_t limit_;
  std::size_t taken_ = 0;  // bytes taken for this request
  Status status_ = Status::kNeedMore;
  std::string reason_;
  std::string partial_;  // a line whose end has not arrived
  bool sawRequestLine_ = false;
  FieldLines fields_;
  Request request_;
  RequestFacts facts_;
};

}  // namespace http::server
