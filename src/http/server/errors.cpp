/*
 * Gives ServerError its own std::error_category, named "http.server", so that make_error_code
 * turns each value into a std::error_code whose message() is a fixed text for that value.
 */
#include "http/server/errors.hpp"

#include <string>

namespace http::server {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http.server"; }
  std::string message(int e) const override {
    switch (static_cast<ServerError>(e)) {
      case ServerError::kBodyNotAllowed:
        return "http: request method or response status code does not allow body";
      case ServerError::kContentLength:
        return "http: wrote more than the declared Content-Length";
      case ServerError::kWriteFailed:
        return "http: connection has failed";
      case ServerError::kUnexpectedEof:
        return "unexpected EOF";
      case ServerError::kMalformedChunk:
        return "malformed chunked encoding";
      case ServerError::kBodyClosed:
        return "http: invalid Read on closed Body";
    }
    // An int that matches no listed ServerError falls out of the switch and gets this generic
    // text.
    return "http.server error";
  }
};

}  // namespace

const std::error_category& serverCategory() {
  // One function-local static, so every call returns the same object; error codes compare
  // categories by address.
  static const Category category;
  return category;
}

}  // namespace http::server
