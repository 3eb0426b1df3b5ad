// Texts of network errors as the program reports them: the operation, the
// network, the address, then the failed step and the system's message.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace net {

inline constexpr std::string_view kIoTimeout = "i/o timeout";
inline constexpr std::string_view kOperationCanceled = "operation was canceled";

// "dial tcp 127.0.0.1:1: connect: connection refused"; without an address
// "dial tcp: lookup h: no such host".
std::string opError(std::string_view op, std::string_view address, std::string_view cause);

// "connect: connection refused": the failed step and the system's message.
std::string syscallError(std::string_view step, const std::error_code& ec);

// "lookup h.invalid: no such host" for a failed name lookup.
std::string lookupError(std::string_view host, const std::error_code& ec);

}  // namespace net
