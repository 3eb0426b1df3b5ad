// The route of one request: straight to the target, or through the proxy
// that the environment names ("http", "https" or "socks5"). A pure decision
// over the settings read from the environment and the target's URL.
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
    "refusing the HTTP_PROXY value of the environment: the program runs as a CGI script "
    "(REQUEST_METHOD is set), where that variable may come from a request's \"Proxy\" header";

struct Route {
  enum class Via { kDirect, kHttpProxy, kHttpsProxy, kSocks5 };
  Via via = Via::kDirect;
  std::string host;              // the proxy's host name in ASCII form, without brackets
  std::string port;              // the proxy's port, the scheme's default filled in
  std::optional<UserInfo> user;  // the proxy URL's user information
  // "Basic ..." for an HTTP or HTTPS proxy whose URL holds user information.
  std::string authorization;
  // Tells proxies apart in the pool's keys: "" when direct.
  std::string key;

  bool direct() const { return via == Via::kDirect; }
};

// Chooses the route of a request for `target` (a URL with the scheme "http"
// or "https" and a host). The error texts are those a send fails with.
base::Expected<Route> chooseRoute(const ProxyEnv& env, const Url& target);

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
