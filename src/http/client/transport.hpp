// The transport: the part of the client that holds the connections to
// upstream hosts. It sends one request (one hop) and hands back its answer;
// the process has one, whose pool all clients share.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "base/expected.hpp"
#include "http/answer.hpp"
#include "http/client/cancel_state.hpp"
#include "http/client/h2_pool.hpp"
#include "http/client/plan.hpp"
#include "http/client/pool.hpp"
#include "http/client/route.hpp"

namespace http::client {

class Conn;
class H2Connection;

// What carries a request: an HTTP/1.1 connection of its own, or a stream
// on a shared HTTP/2 connection.
struct Carrier {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<H2Connection> h2;  // with a stream reserved
};

class Transport {
 public:
  explicit Transport(PoolLimits limits = {}) : pool_(limits) {}

  // The error's text is the cause alone: "dial tcp ...: connect: ...".
  asio::awaitable<base::Expected<Answer>> roundTrip(Hop hop, std::shared_ptr<CancelState> cancel);

  Pool& pool() { return pool_; }
  H2Pool& h2Pool() { return h2_; }

 private:
  // A connection for the route: a shared HTTP/2 one with a free stream,
  // the idle one the pool gives, or a new one.
  asio::awaitable<base::Expected<Carrier>> acquire(const Route& route,
                                                   std::shared_ptr<CancelState> cancel);
  asio::awaitable<base::Expected<Carrier>> dial(const Route& route,
                                                std::shared_ptr<CancelState> cancel);

  Pool pool_;
  H2Pool h2_;
};

// The answer as the caller gets it: a gzip body that the client asked for
// on its own is unpacked, without its "Content-Encoding" and length.
Answer buildAnswer(Answer answer, const RequestPlan& plan);

// The process's one transport; never destroyed, so that pooled connections
// outlive every other static.
Transport& defaultTransport();

}  // namespace http::client
