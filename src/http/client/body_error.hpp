// Errors of answer bodies that end before their framing says they should, or
// whose content can't be decoded: never asio::error::eof, so that whoever
// copies the body can tell a cut-off body from a whole one.
#pragma once

#include <system_error>

namespace http::client {

enum class BodyError {
  kUnexpectedEof = 1,  // "unexpected EOF"
  kBadChunked,         // "malformed chunked encoding"
  kBadGzip,            // "gzip: invalid data"
  kClosed,             // "http: read on closed response body"
};

const std::error_category& bodyErrorCategory();
inline std::error_code makeError(BodyError e) {
  return {static_cast<int>(e), bodyErrorCategory()};
}

}  // namespace http::client
