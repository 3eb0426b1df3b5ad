/*
 * Forwards to base::callTrace with kMaxTraceBytes as its size cap.
 */
#include "http/server/panic_trace.hpp"

#include "base/trace.hpp"

namespace http::server {

std::string callTrace() {
  return base::callTrace(kMaxTraceBytes);
}

}  // namespace http::server
