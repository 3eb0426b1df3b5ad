// The transport: the part of the client that holds the connections to
// upstream hosts. It sends one request (one hop) and hands back its answer;
// the process has one, whose pool all clients share.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "http/answer.hpp"
#include "http/body.hpp"
#include "http/client/pool.hpp"
#include "http/header.hpp"
#include "http/url.hpp"

namespace http::client {

class Conn;

// What a send shares with the request's cancellation signal: once fired,
// the connection in use is closed and every later step fails.
struct CancelState {
  bool fired = false;
  std::shared_ptr<Conn> conn;
};

// One request as it goes upstream: the first one, or a redirect hop.
struct Hop {
  std::string method;  // never empty
  Url url;
  std::string host;                // the request's host; "" takes the URL's
  const Header* header = nullptr;  // sent as it is; never changed
  bool close = false;
  std::shared_ptr<Body> body;      // nullptr without a body
  std::int64_t contentLength = 0;  // > 0 known, -1 unknown
  bool chunked = false;
  std::vector<std::string> trailerNames;
};

class Transport {
 public:
  explicit Transport(PoolLimits limits = {}) : pool_(limits) {}

  // The error's text is the cause alone: "dial tcp ...: connect: ...".
  asio::awaitable<base::Expected<Answer>> roundTrip(Hop hop, std::shared_ptr<CancelState> cancel);

  Pool& pool() { return pool_; }

 private:
  Pool pool_;
};

// The process's one transport; never destroyed, so that pooled connections
// outlive every other static.
Transport& defaultTransport();

inline constexpr std::string_view kContextCanceled = "context canceled";

}  // namespace http::client
