// Splitting and joining "host:port" texts, as client addresses, listen
// addresses and URL hosts are written.
#pragma once

#include <string>
#include <string_view>

namespace net {

struct HostPort {
  std::string host;
  std::string port;
  // Empty on success; else one of "missing port in address",
  // "too many colons in address", "missing ']' in address",
  // "unexpected '[' in address", "unexpected ']' in address".
  std::string error;
  bool ok() const { return error.empty(); }
};

// Splits at the last colon; an IPv6 host must stand in square brackets,
// which are removed (a zone after "%" stays with the host).
HostPort splitHostPort(std::string_view hostport);

// "host:port", with square brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace net
