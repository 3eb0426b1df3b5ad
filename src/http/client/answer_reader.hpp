// Reading an answer's head from raw bytes: the status line, the header
// fields and the framing of the body. Pure code over bytes, no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace http::client {

inline constexpr std::size_t kMaxAnswerHeadBytes = 10485760;

struct AnswerHead {
  std::string status;  // "200 OK": everything after the blanks behind the protocol word
  int statusCode = 0;
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
};

// The offset just past the empty line that ends a head, or npos when `bytes`
// holds no complete head yet. `from` lets a caller skip what it searched
// already.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from = 0);

// Parses a complete head (status line, fields, empty line). The error text
// tells what was malformed.
bool parseAnswerHead(std::string_view head, AnswerHead& out, std::string& error);

struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = Kind::kNone;
  std::int64_t length = 0;          // for kLength
  std::int64_t contentLength = -1;  // what the answer reports: -1 when unknown
  bool close = false;               // the connection can't carry another request
};

// Decides how the body of an answer to `method` is framed and whether the
// connection stays open; removes "Transfer-Encoding" and "Trailer" from the
// head's fields (and "Content-Length" when the body is chunked).
bool answerFraming(AnswerHead& head, std::string_view method, BodyFraming& out, std::string& error);

}  // namespace http::client
