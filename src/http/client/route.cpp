/*
 * Turns a URL into a Route, and a Route into a connected stream. chooseRoute starts from
 * directRoute and adds the proxy that the process's environment selects. connectRoute then dials
 * directly or through that proxy and, for https, runs TLS on top. A ConnectControl shared with the
 * canceller lets cancel() stop whichever step is under way.
 */
#include "http/client/route.hpp"

#include "http/client/proxy_connect.hpp"
#include "http/client/proxy_env.hpp"
#include "http/client/redirect.hpp"
#include "net/net_error.hpp"
#include "net/tcp_stream.hpp"
#include "net/tls.hpp"

namespace http::client {

Route directRoute(const Url& url) {
  Route route;
  route.scheme = url.scheme;
  route.hostname = asciiHostname(urlHostname(url.host));
  route.port = urlPort(url.host);
  // Any scheme other than https gets port 80 here.
  if (route.port.empty()) route.port = url.scheme == "https" ? "443" : "80";
  route.address = canonicalAddress(url);
  return route;
}

base::Expected<Route> chooseRoute(const Url& url) {
  auto upstream = chooseProxy(processProxyEnv(), url);
  if (!upstream) return base::Error{upstream.error()};
  Route route = directRoute(url);
  // The proxy's key leads Route::key(), so the same destination reached through different proxies
  // is pooled apart.
  route.proxy = upstream->key;
  route.upstream = std::move(*upstream);
  return route;
}

void ConnectControl::cancel() {
  cancelled_ = true;
  dial_->cancel();
  // Closing the watched stream ends a proxy or TLS handshake that is waiting on I/O.
  if (watched_) watched_->close();
}

asio::awaitable<base::Expected<RouteStream>> connectRoute(const Route& route,
                                                          std::shared_ptr<ConnectControl> control) {
  const std::string canceled(net::kOperationCanceled);
  if (control->cancelled()) co_return base::Error{canceled};
  RouteStream out;
  if (route.upstream.none()) {
    auto dialed = co_await net::dial(route.hostname, route.port, control->dial());
    if (!dialed) co_return base::Error{dialed.error()};
    if (control->cancelled()) co_return base::Error{canceled};
    out.stream = std::make_unique<net::TcpStream>(std::move(*dialed));
  } else {
    // Named first: g++ 12 mishandles temporaries in a co_await's expression.
    std::function<void(net::Stream*)> watch = [control](net::Stream* stream) {
      control->watch(stream);
    };
    std::shared_ptr<net::DialControl> dial = control->dial();
    const bool https = route.scheme == "https";
    auto through = co_await connectThroughProxy(route.upstream, https, route.hostname, route.port,
                                                dial, watch);
    // Cancel is checked before the outcome. A stream that connected after the cancel is closed
    // rather than returned, and the caller sees the cancel text.
    if (control->cancelled()) {
      if (through) (*through)->close();
      co_return base::Error{canceled};
    }
    if (!through) co_return base::Error{through.error()};
    out.stream = std::move(*through);
  }
  if (route.scheme != "https") co_return std::move(out);

  auto tls = std::make_unique<net::TlsStream>(std::move(out.stream), net::clientTlsContext());
  // The stream is watched only during the handshake and cleared right after, so a later cancel()
  // never touches the stream once it is moved into out.
  control->watch(tls.get());
  net::TlsResult handshake = co_await tls->handshake(route.hostname);
  control->watch(nullptr);
  if (control->cancelled()) co_return base::Error{canceled};
  if (handshake.failure != net::TlsResult::Failure::kNone) {
    tls->close();
    co_return base::Error{tlsFailureText(handshake)};
  }
  out.alpn = handshake.alpn;
  out.stream = std::move(tls);
  co_return std::move(out);
}

}  // namespace http::client
