// The server's own error codes: refused reply writes and request bodies
// that end badly.
#pragma once

#include <system_error>

namespace http::server {

enum class ServerError {
  kBodyNotAllowed = 1,  // the status or method allows no body
  kContentLength,       // the write would pass the reply's Content-Length
  kWriteFailed,         // an earlier write to the client failed
  kUnexpectedEof,       // the client ended the connection inside a body
  kMalformedChunk,      // the chunked framing of a body is broken
  kBodyClosed,          // the body was read after it was closed
};

const std::error_category& serverCategory();

inline std::error_code make_error_code(ServerError e) {
  return {static_cast<int>(e), serverCategory()};
}

}  // namespace http::server

template <>
struct std::is_error_code_enum<http::server::ServerError> : std::true_type {};
