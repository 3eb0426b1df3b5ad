// The proxy that a request goes through, if any: the one the environment
// names ("http", "https" or "socks5"), unless the target is on this machine
// or NO_PROXY lists it. A pure decision over the settings read from the
// environment and the target's URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "http/client/proxy_env.hpp"
#include "http/url.hpp"

namespace http::client {

// Our refusal of HTTP_PROXY under a web server's CGI interface, where that
// variable may come from a request's "Proxy" header rather than the admin.
inline constexpr std::string_view kCgiProxyRefused =
    "refusing the HTTP proxy variable of the environment (HTTP_PROXY, http_proxy): the program "
    "runs as a CGI script (REQUEST_METHOD is set), where that variable may come from a request's "
    "\"Proxy\" header";

struct UpstreamProxy {
  enum class Kind { kNone, kHttp, kHttps, kSocks5 };
  Kind kind = Kind::kNone;
  std::string host;              // the proxy's host name in ASCII form, without brackets
  std::string port;              // the proxy's port, the scheme's default filled in
  std::optional<UserInfo> user;  // the proxy URL's user information
  // "Basic ..." for an HTTP or HTTPS proxy whose URL holds user information.
  std::string authorization;
  // Tells proxies apart in the pool's keys: "" when there is none.
  std::string key;

  bool none() const { return kind == Kind::kNone; }
};

// Chooses the proxy for a request to `target` (a URL with the scheme "http"
// or "https" and a host). The error texts are those a send fails with.
base::Expected<UpstreamProxy> chooseProxy(const ProxyEnv& env, const Url& target);

// The proxy value read as a URL: as it is when it reads with the scheme
// "http", "https" or "socks5", else with "http://" in front.
base::Expected<Url> readProxyUrl(std::string_view value);

// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1); `host`
// is a host name without port or brackets.
bool isLoopbackHost(std::string_view host);

// True when the NO_PROXY value sends a target with this URL host (a name or
// address, maybe with a port) straight to it.
bool bypassesProxy(std::string_view noProxy, std::string_view host);

}  // namespace http::client
