// Listening on a TCP listen address ("host:port") and taking connections,
// with the error texts the log shows ("listen tcp :80: bind: ...").
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "net/sockets.hpp"

namespace net {

// The socket address a listen address stands for, after splitting it,
// reading its port (number or service name) and resolving its host.
struct ListenAddress {
  asio::ip::tcp::endpoint endpoint;
  bool unspecified = false;  // empty host, 0.0.0.0 or ::
  std::string text;          // host:port as errors show it; ":80" for an empty host
};

// Errors read "listen tcp: address 127.0.0.1: missing port in address",
// "listen tcp: address 65536: invalid port", "listen tcp: lookup NAME: ...".
// Blocks on the system's resolver for names: it runs once, before serving.
base::Expected<ListenAddress> resolveListenAddress(std::string_view addr);

// Opens, binds and listens, without any address-reuse option, on a socket
// that started programs don't inherit, with the largest backlog the system
// allows. An unspecified address gets one IPv6 socket that takes IPv4 too
// where the system allows it. Errors read "listen tcp ADDR: bind: ...".
base::Expected<asio::ip::tcp::acceptor> listenTcp(asio::io_context& ioc,
                                                  const ListenAddress& address);

// Both steps in one: an empty address stands for ":http".
base::Expected<asio::ip::tcp::acceptor> listenTcp(asio::io_context& ioc, std::string_view addr);

// "127.0.0.1:80", "[::1]:80", "[fe80::1%eth0]:80"; an IPv4 client of an IPv6
// socket shows as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

// The outcome of an attempt with the error as a number of the system's own
// (errno, or a Windows socket error).
AcceptFault classifyAcceptErrno(int err);

// "accept tcp 127.0.0.1:8080: accept4: too many open files".
std::string acceptErrorText(const asio::ip::tcp::acceptor& acceptor, const std::error_code& err);
std::string acceptErrorText(const asio::ip::tcp::acceptor& acceptor, int err);

// TCP keep-alive with the same idle time and interval, and no Nagle delay;
// failures are ignored, the connection is served all the same.
void tuneConnection(NativeSocket socket, int keepAliveSeconds);

}  // namespace net
