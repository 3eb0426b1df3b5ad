/*
 * Gives the BodyError codes a std::error_category whose messages are the texts listed beside the
 * enum values.
 */
#include "http/client/body_error.hpp"

#include <string>

namespace http::client {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "http.client.body"; }
  std::string message(int value) const override {
    switch (static_cast<BodyError>(value)) {
      case BodyError::kUnexpectedEof:
        return "unexpected EOF";
      case BodyError::kBadChunked:
        return "malformed chunked encoding";
      case BodyError::kBadGzip:
        return "gzip: invalid data";
      case BodyError::kClosed:
        return "http: read on closed response body";
    }
    // Covers any value outside the enum.
    return "body error";
  }
};

}  // namespace

const std::error_category& bodyErrorCategory() {
  // A single function-local instance for the process, so error codes made by separate calls
  // compare equal.
  static const Category category;
  return category;
}

}  // namespace http::client
