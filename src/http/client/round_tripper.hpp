// What carries one request to its answer's head on a connection: an
// exclusive HTTP/1.1 connection that the pool hands to one request at a
// time, or a connection shared by many requests at once (multiplexed).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "base/expected.hpp"
#include "http/answer.hpp"
#include "http/body.hpp"
#include "http/client/cancel_state.hpp"
#include "http/client/plan.hpp"

namespace http::client {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Called from the request's executor, where `body` is read. The error's
  // text is the cause alone.
  virtual asio::awaitable<base::Expected<Answer>> roundTrip(
      std::shared_ptr<const RequestPlan> plan, std::shared_ptr<Body> body,
      std::shared_ptr<CancelState> cancel) = 0;
};

}  // namespace http::client
