// The legs of a connection through the environment's proxy: TCP to the
// proxy (and TLS for an "https" proxy), then a CONNECT or SOCKS5 tunnel to
// the target when the request needs one. TLS to the target, when its scheme
// asks for it, is the caller's, as for a direct connection.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "http/client/upstream_proxy.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace http::client {

// "proxyconnect tcp: " and the error of reaching the proxy.
std::string proxyConnectError(std::string_view cause);

// The TLS failure's text for a handshake with `serverName`.
std::string tlsFailureText(const net::TlsResult& result);

// Connects to the proxy and, for an "https" target or any target through
// SOCKS5, tunnels on to targetHost:targetPort. The stream that comes back
// carries requests to the proxy (an "http" target through an HTTP proxy)
// or the tunnel. `watch` is told of the stream whose handshake runs (nullptr
// once none does), so that a cancel can close it; `dial` aborts the dial.
asio::awaitable<base::Expected<std::unique_ptr<net::Stream>>> connectThroughProxy(
    const UpstreamProxy& proxy, bool httpsTarget, std::string targetHost, std::string targetPort,
    std::shared_ptr<net::DialControl> dial, std::function<void(net::Stream*)> watch);

}  // namespace http::client
