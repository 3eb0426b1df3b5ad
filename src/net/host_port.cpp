/*
 * Splits a "host:port" text at its last colon, checking where colons and square brackets may
 * appear, and joins a host and port back, bracketing any host that holds a colon. Each failure
 * comes back as a HostPort with only its error filled, made by fail.
 */
#include "net/host_port.hpp"

namespace net {
namespace {

HostPort fail(std::string reason) {
  HostPort r;
  r.error = std::move(reason);
  return r;
}

}  // namespace

HostPort splitHostPort(std::string_view hp) {
  constexpr auto npos = std::string_view::npos;
  std::size_t colon = hp.rfind(':');
  if (colon == npos) return fail("missing port in address");

  std::string_view host;
  std::size_t afterHost = 0;  // where '[' and ']' may no longer appear
  // A bracketed host must end right before the last colon: for "[::1]:80" close is 4 and colon is
  // 5, so the host is "::1" and the port "80".
  if (!hp.empty() && hp[0] == '[') {
    std::size_t close = hp.find(']');
    if (close == npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // Either more than one colon after the brackets, or none at all.
      if (hp[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, close - 1);
    afterHost = close + 1;
    if (host.find('[') != npos) return fail("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    // Without brackets a second colon means a bare IPv6 address, so "::1:80" is refused here.
    if (host.find(':') != npos) return fail("too many colons in address");
    if (host.find('[') != npos) return fail("unexpected '[' in address");
    if (host.find(']') != npos) return fail("unexpected ']' in address");
  }
  // For a bracketed host this checks only what follows the ']'; otherwise afterHost is 0 and the
  // whole text is checked, so "[a]:8]0" and "a:[80" both fail.
  std::string_view rest = hp.substr(afterHost);
  if (rest.find('[') != npos) return fail("unexpected '[' in address");
  if (rest.find(']') != npos) return fail("unexpected ']' in address");

  HostPort r;
  r.host = host;
  r.port = hp.substr(colon + 1);
  return r;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Only a host with a colon gets brackets; the reserve covers both brackets and the separating
  // colon.
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace net
