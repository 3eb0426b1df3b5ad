// The HTTP client: sends a request to the host of its URL, follows
// redirects, and hands back the final answer with its body as a stream.
#pragma once

#include <asio/awaitable.hpp>

#include "base/expected.hpp"
#include "http/answer.hpp"
#include "http/request.hpp"

namespace http::client {

// A client with every setting at its default. It holds nothing of its own:
// every client uses the process's one default transport and its pool.
class Client {
 public:
  // Sends the request and waits for the final answer. The error's text
  // reads "Get http://host/: cause".
  asio::awaitable<base::Expected<Answer>> send(Request& request);
};

}  // namespace http::client
