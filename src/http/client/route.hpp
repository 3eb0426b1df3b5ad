// Where a request goes and how its connection is made: the destination
// (proxy, scheme, host and port) that names a share of the pool, and
// connecting it: TCP, through the environment's proxy when there is one,
// then TLS for "https", into one net::Stream.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "http/client/upstream_proxy.hpp"
#include "http/url.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"

namespace http::client {

struct Route {
  std::string proxy;  // "" for a direct connection; else tells the proxy apart
  UpstreamProxy upstream;
  std::string scheme;    // "http" or "https"
  std::string hostname;  // looked up, and the server name TLS checks
  std::string port;
  std::string address;  // "host:port" in lower case, the default port filled in

  // The pool's name for the destination.
  std::string key() const { return proxy + "|" + scheme + "|" + address; }
  // Requests go to an HTTP or HTTPS proxy in the absolute form, with its
  // credentials, rather than through a tunnel.
  bool toHttpProxy() const {
    return scheme == "http" && (upstream.kind == UpstreamProxy::Kind::kHttp ||
                                upstream.kind == UpstreamProxy::Kind::kHttps);
  }
};

// The direct route to the URL's host: looked up, verified and pooled under
// the name that "Host" carries.
Route directRoute(const Url& url);

// The route to the URL's host under the environment's proxy settings. The
// error texts are those a send fails with.
base::Expected<Route> chooseRoute(const Url& url);

// Lets a cancel reach a connect under way: the dial, then the handshake.
// Used on the connect's executor only.
class ConnectControl {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }
  const std::shared_ptr<net::DialControl>& dial() const { return dial_; }
  // The stream whose handshake runs, closed by cancel(); nullptr after it.
  void watch(net::Stream* stream) { watched_ = stream; }

 private:
  bool cancelled_ = false;
  std::shared_ptr<net::DialControl> dial_ = std::make_shared<net::DialControl>();
  net::Stream* watched_ = nullptr;
};

struct RouteStream {
  std::unique_ptr<net::Stream> stream;
  std::string alpn;  // the protocol TLS selected, "" when none
};

// Connects the route on the calling coroutine's executor, where the stream
// then lives. The error's text is the cause alone ("dial tcp ...: ...",
// "x509: ...", "http: TLS handshake timeout", "proxyconnect tcp: ...").
asio::awaitable<base::Expected<RouteStream>> connectRoute(const Route& route,
                                                          std::shared_ptr<ConnectControl> control);

}  // namespace http::client
