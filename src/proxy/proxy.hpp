// The forwarding proxy: the request handler and the proxy task.
#pragma once

#include "http/handler.hpp"

namespace proxy {

// The request handler: no state; forwards "http" and "https" requests and
// refuses every other one with status 400.
class proxy final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& w, http::Request& r) override;
};

// The proxy task: reads the addr option, logs the address and serves HTTP on
// it for the life of the process. Never returns: serving ends only with a
// fatal stop.
[[noreturn]] void runProxyServer();

}  // namespace proxy
