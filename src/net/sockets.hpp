// The socket calls that differ between systems, behind one interface that
// speaks std::error_code and this program's own types. Every socket made
// here is non-inheritable from the start, so that a program this process
// starts never holds one of ours.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.hpp"

namespace net {

using NativeSocket = asio::ip::tcp::socket::native_handle_type;

// The value no socket has.
NativeSocket invalidSocket();

// The names of failing steps as error texts carry them.
extern const std::string_view kConnectStep;  // "connect" or "connectex"
extern const std::string_view kAcceptStep;   // "accept4" or "accept"

// A TCP socket of the family, non-inheritable, blocking or not.
std::error_code openStreamSocket(int family, bool nonBlocking, NativeSocket& out);

// Lets an IPv6 socket take IPv4 connections too.
std::error_code allowBothFamilies(NativeSocket socket);

std::error_code bindSocket(NativeSocket socket, const asio::ip::tcp::endpoint& endpoint);

// Listens with the largest backlog that the system allows.
std::error_code listenSocket(NativeSocket socket);

void closeSocket(NativeSocket socket);

// The error of the last failed socket call on this thread.
std::error_code lastSocketError();

// Takes one pending connection from a non-blocking listening socket: a
// non-inheritable socket ready for an asio socket to adopt, or
// invalidSocket() with lastSocketError() telling why.
NativeSocket acceptOne(NativeSocket listener);

// The outcome of one attempt to take a connection.
enum class AcceptFault {
  kNone,       // a connection was taken
  kWait,       // nothing pending yet: wait until the socket is readable
  kDropped,    // its client reset it before it was handed over
  kTransient,  // retry after a pause
  kFatal,      // serving cannot go on
};
AcceptFault classifyAcceptError(const std::error_code& error);

// Waits until the listener has a connection to take, or fails. On Windows it
// waits for an event of the listener's own: Asio's readiness wait there runs
// through a select loop whose wake-up sockets are inheritable. Runs on the
// listener's executor, like closeListener.
asio::awaitable<std::error_code> waitToAccept(asio::ip::tcp::acceptor& listener);

// Closes the listener and ends a waitToAccept under way with
// operation_aborted.
void closeListener(asio::ip::tcp::acceptor& listener);

// TCP keep-alive with the same idle time and interval between probes, and
// no Nagle delay; failures are ignored.
void setKeepAlive(NativeSocket socket, int seconds);
void setNoDelay(NativeSocket socket);

// The port of a service name from the system's database ("http": 80).
std::optional<unsigned short> servicePort(const std::string& name);

// The addresses of a host name from the system's resolver, in its order,
// or the resolver's reason ("no such host").
base::Expected<std::vector<asio::ip::address>> lookupHost(const std::string& host);

}  // namespace net
