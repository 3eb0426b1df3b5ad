// What the server gives a request handler: the reply to fill in, and the
// handler interface itself.
#pragma once

#include <asio/awaitable.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "http/header.hpp"
#include "http/request.hpp"

namespace http {

// A failure that abandons the request: the server closes the connection
// without a reply and logs "http: panic serving ...".
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual Header& header() = 0;
  // Records the status; sends nothing. A code outside 100..999 throws Panic
  // with "invalid WriteHeader code N".
  virtual void writeHeader(int code) = 0;
  // Writes body bytes (status 200 first if none was set). An error when the
  // connection failed or the write was refused.
  virtual asio::awaitable<std::error_code> write(std::span<const char> bytes) = 0;

  // True once the status line has gone to the connection (or its buffer).
  virtual bool headerSent() const = 0;
  // Before anything has gone out: forgets the status, the header map and the
  // buffered body, so that another reply can be made instead; returns false
  // (and changes nothing) once the header has been sent.
  virtual bool resetIfUnsent() = 0;
  // Marks the reply as broken: the connection is closed after the handler
  // returns, without the last chunk and without a computed Content-Length,
  // so that a body that broke off never looks complete to the client.
  virtual void abort() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(ReplyWriter& w, Request& r) = 0;
};

// The plain-text error reply: "Content-Type" text/plain; charset=utf-8,
// "X-Content-Type-Options" nosniff, the status, and the message with a line
// feed as the body.
asio::awaitable<void> errorReply(ReplyWriter& w, std::string_view message, int code);

}  // namespace http
