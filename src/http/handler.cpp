/*
 * The header fields are set before writeHeader, which only records the status, so they go out with
 * the reply.
 */
#include "http/handler.hpp"

#include <string>

namespace http {

asio::awaitable<void> errorReply(ReplyWriter& w, std::string_view message, int code) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(message);
  body += '\n';
  co_await w.write(body);
}

}  // namespace http
