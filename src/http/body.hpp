// A message body as a stream of bytes read asynchronously: the request body
// that the server reads from its client, the answer body that the client
// reads from an upstream host.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <system_error>

#include "http/header.hpp"

namespace http {

struct ReadResult {
  std::size_t n = 0;
  std::error_code ec;  // asio::error::eof once the body has ended (then n == 0)
};

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; at least one unless the body has ended or
  // failed.
  virtual asio::awaitable<ReadResult> read(std::span<char> buf) = 0;
  // Releases the body; later reads fail. Closing twice is harmless.
  virtual void close() = 0;
  // The trailer fields that came after a chunked body, once it has ended;
  // nullptr for a body without them.
  virtual const Header* trailer() const { return nullptr; }
};

}  // namespace http
