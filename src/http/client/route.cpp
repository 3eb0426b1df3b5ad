#include "http/client/route.hpp"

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
  if (route.port.empty()) route.port = url.scheme == "https" ? "443" : "80";
  route.address = canonicalAddress(url);
  return route;
}

void ConnectControl::cancel() {
  cancelled_ = true;
  dial_->cancel();
  if (watched_) watched_->close();
}

asio::awaitable<base::Expected<RouteStream>> connectRoute(const Route& route,
                                                          std::shared_ptr<ConnectControl> control) {
  const std::string canceled(net::kOperationCanceled);
  if (control->cancelled()) co_return base::Error{canceled};
  auto dialed = co_await net::dial(route.hostname, route.port, control->dial());
  if (!dialed) co_return base::Error{dialed.error()};
  if (control->cancelled()) co_return base::Error{canceled};
  RouteStream out;
  out.stream = std::make_unique<net::TcpStream>(std::move(*dialed));
  if (route.scheme != "https") co_return std::move(out);

  auto tls = std::make_unique<net::TlsStream>(std::move(out.stream), net::clientTlsContext());
  control->watch(tls.get());
  net::TlsResult handshake = co_await tls->handshake(route.hostname);
  control->watch(nullptr);
  if (control->cancelled()) co_return base::Error{canceled};
  switch (handshake.failure) {
    case net::TlsResult::Failure::kNone:
      break;
    case net::TlsResult::Failure::kTimeout:
      tls->close();
      co_return base::Error{"http: TLS handshake timeout"};
    case net::TlsResult::Failure::kPlainHttp:
      tls->close();
      co_return base::Error{"http: server gave HTTP response to HTTPS client"};
    case net::TlsResult::Failure::kOther:
      tls->close();
      co_return base::Error{handshake.error};
  }
  out.alpn = handshake.alpn;
  out.stream = std::move(tls);
  co_return std::move(out);
}

}  // namespace http::client
