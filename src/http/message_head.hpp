// The pieces of a message head that requests and answers share: the
// version, the header field lines, and the consistency of "Content-Length".
// The server's request reader and the client's answer reader both use them,
// so the two sides read heads the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace http {

// "HTTP/1.1" -> {1, 1}: "HTTP/", a decimal major number of at most 7 digits,
// ".", and a minor one likewise. Anything else fails, lower case included.
bool parseHttpVersion(std::string_view text, int& major, int& minor);

// Collects the field lines of a head into a header map. A line that begins
// with a blank or a tab continues the field above (obsolete line folding):
// it is joined to that value with one blank.
class FieldLines {
 public:
  enum class Result {
    kOk,          // a field line
    kFolded,      // a continuation, joined to the field above
    kNoColon,     // a line that is neither a field nor a continuation
    kOrphanFold,  // a continuation with no field above it
  };
  // One line, without its line end. `name` gets the field name as sent;
  // names are put into canonical form but not checked here (each reader
  // checks them at its own step).
  Result add(std::string_view line, Header& into, std::string_view* name = nullptr);
  // Stores the last field; call at the end of the head.
  void finish(Header& into);
  void reset();

 private:
  bool pending_ = false;
  std::string name_;
  std::string value_;
};

struct LengthCheck {
  enum class Status {
    kAbsent,   // no "Content-Length"
    kOk,       // one length, in `length`
    kDiffer,   // values that differ: `offending` is the first that differs
    kInvalid,  // not a decimal number of 0 or more: `offending` is the value
  };
  Status status = Status::kAbsent;
  std::int64_t length = -1;
  std::string offending;
};

// Checks every "Content-Length" value against the first (blanks and tabs
// around them aside) and reads it. Values that differ are the classic way
// to smuggle a message past a peer that reads the other one. Repeated
// equal values become one.
LengthCheck checkContentLength(Header& h);

}  // namespace http
