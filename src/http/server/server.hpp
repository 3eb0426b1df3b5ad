// The HTTP/1.x server: listens on a TCP address and calls the handler for
// every request that it does not answer by itself, each connection on a
// task of its own.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace http::server {

// Serves until listening or taking a connection fails; returns the error's
// text ("listen tcp 127.0.0.1:80: bind: address already in use").
std::string listenAndServe(std::string_view addr, Handler& handler);

}  // namespace http::server
