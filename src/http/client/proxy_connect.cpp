/*
 * Builds the stream to an upstream through a proxy, step by step. First a TCP dial, then TLS
 * offering HTTP/1.1 alone for an "https" proxy. Then comes a SOCKS5 handshake, nothing for a plain
 * "http" target, or a CONNECT tunnel. Each failure closes what was built and returns its error
 * text, and `watch` is given the stream for each handshake and cleared after it.
 */
#include "http/client/proxy_connect.hpp"

#include <openssl/ssl.h>

#include "http/client/connect_tunnel.hpp"
#include "http/client/socks5.hpp"
#include "net/host_port.hpp"
#include "net/prefixed_stream.hpp"
#include "net/tcp_stream.hpp"
#include "net/tls.hpp"

namespace http::client {

namespace {

// TLS to the proxy itself offers HTTP/1.1 alone: requests and CONNECT go to
// it in that protocol whatever the process's context offers origins.
constexpr unsigned char kProxyAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

}  // namespace

std::string proxyConnectError(std::string_view cause) {
  return "proxyconnect tcp: " + std::string(cause);
}

std::string tlsFailureText(const net::TlsResult& result) {
  switch (result.failure) {
    case net::TlsResult::Failure::kNone:
      return {};
    case net::TlsResult::Failure::kTimeout:
      return "http: TLS handshake timeout";
    case net::TlsResult::Failure::kPlainHttp:
      return "http: server gave HTTP response to HTTPS client";
    case net::TlsResult::Failure::kOther:
      return result.error;
  }
  // Reached only for a value outside the enumerators, since every listed case returns.
  return result.error;
}

asio::awaitable<base::Expected<std::unique_ptr<net::Stream>>> connectThroughProxy(
    const UpstreamProxy& proxy, bool httpsTarget, std::string targetHost, std::string targetPort,
    std::shared_ptr<net::DialControl> dial, std::function<void(net::Stream*)> watch) {
  using Result = base::Expected<std::unique_ptr<net::Stream>>;
  // Dial and proxy-TLS failures get the "proxyconnect tcp: " prefix; SOCKS5 and CONNECT errors
  // pass through as they are.
  auto dialed = co_await net::dial(proxy.host, proxy.port, dial);
  if (!dialed) co_return Result(base::Error{proxyConnectError(dialed.error())});
  std::unique_ptr<net::Stream> stream = std::make_unique<net::TcpStream>(std::move(*dialed));

  if (proxy.kind == UpstreamProxy::Kind::kHttps) {
    auto tls = std::make_unique<net::TlsStream>(std::move(stream), net::clientTlsContext());
    SSL_set_alpn_protos(tls->native(), kProxyAlpn, sizeof kProxyAlpn);
    watch(tls.get());
    // The handshake names the proxy's host, not the target's.
    net::TlsResult handshake = co_await tls->handshake(proxy.host);
    watch(nullptr);
    if (handshake.failure != net::TlsResult::Failure::kNone) {
      tls->close();
      co_return Result(base::Error{proxyConnectError(tlsFailureText(handshake))});
    }
    stream = std::move(tls);
  }

  if (proxy.kind == UpstreamProxy::Kind::kSocks5) {
    Socks5Target target;
    target.host = targetHost;
    unsigned long port = 0;
    // Digits stop accumulating once the value passes 65535, so a long string cannot wrap: "70000"
    // goes 7, 70, 700, 7000, 70000 and is refused.
    for (char c : targetPort) port = port > 65535 ? port : port * 10 + (c - '0');
    if (targetPort.empty() || port > 65535) {
      stream->close();
      co_return Result(base::Error{"socks5: invalid port " + targetPort});
    }
    target.port = static_cast<std::uint16_t>(port);
    target.user = proxy.user;
    watch(stream.get());
    auto done = co_await socks5Connect(*stream, std::move(target));
    watch(nullptr);
    if (!done) {
      stream->close();
      co_return Result(base::Error{done.error()});
    }
    co_return Result(std::move(stream));
  }

  // An "http" target through an HTTP proxy needs no tunnel: its requests go to the proxy itself.
  if (!httpsTarget) co_return Result(std::move(stream));
  watch(stream.get());
  auto opened = co_await connectTunnel(*stream, net::joinHostPort(targetHost, targetPort),
                                       proxy.authorization);
  watch(nullptr);
  if (!opened) {
    // Whatever the proxy said, this connection carries nothing more.
    stream->close();
    co_return Result(base::Error{opened.error()});
  }
  // What connectTunnel returned is placed in front of the stream, so those bytes are read before
  // the stream's own.
  co_return Result(net::withPrefix(std::move(stream), std::move(*opened)));
}

}  // namespace http::client
