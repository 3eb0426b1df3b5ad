// The trace of calls that the "http: panic serving" line carries.
#pragma once

#include <string>

namespace http::server {

inline constexpr std::size_t kMaxTraceBytes = 65536;

// The current thread's calls, one per line, at most kMaxTraceBytes.
std::string callTrace();

}  // namespace http::server
