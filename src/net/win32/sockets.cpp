#include "net/sockets.hpp"

// winsock2.h must come before windows.h, and the others after both.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/object_handle.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "base/syserror.hpp"
#include "base/utf.hpp"

namespace net {
namespace {

std::error_code winsockCode(int err) {
  return {err, std::system_category()};
}

// A name the resolver does not know reads as on every system; other
// failures carry the system's message.
std::string resolverReason(int err) {
  if (err == WSAHOST_NOT_FOUND || err == WSANO_DATA) return "no such host";
  return base::systemMessage(err);
}

// The waits under way, by listener, so that closing a listener can end its
// wait: closing the socket alone does not signal the event.
std::mutex waitsLock;
std::map<SOCKET, asio::windows::object_handle*> waits;

}  // namespace

const std::string_view kConnectStep = "connectex";
const std::string_view kAcceptStep = "accept";

NativeSocket invalidSocket() {
  return INVALID_SOCKET;
}

std::error_code openStreamSocket(int family, bool nonBlocking, NativeSocket& out) {
  // Made non-inheritable by the call itself, so no process started meanwhile
  // gets a copy; overlapped, so that the event loop can run it.
  out = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (out == INVALID_SOCKET) return winsockCode(WSAGetLastError());
  if (nonBlocking) {
    u_long on = 1;
    if (ioctlsocket(out, FIONBIO, &on) != 0) {
      std::error_code ec = winsockCode(WSAGetLastError());
      closesocket(out);
      out = INVALID_SOCKET;
      return ec;
    }
  }
  return {};
}

std::error_code allowBothFamilies(NativeSocket socket) {
  DWORD off = 0;
  if (setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                 sizeof off) != 0) {
    return winsockCode(WSAGetLastError());
  }
  return {};
}

std::error_code bindSocket(NativeSocket socket, const asio::ip::tcp::endpoint& endpoint) {
  if (bind(socket, reinterpret_cast<const sockaddr*>(endpoint.data()),
           static_cast<int>(endpoint.size())) != 0) {
    return winsockCode(WSAGetLastError());
  }
  return {};
}

std::error_code listenSocket(NativeSocket socket) {
  if (listen(socket, SOMAXCONN) != 0) return winsockCode(WSAGetLastError());
  return {};
}

void closeSocket(NativeSocket socket) {
  closesocket(socket);
}

std::error_code lastSocketError() {
  return winsockCode(WSAGetLastError());
}

NativeSocket acceptOne(NativeSocket listener) {
  SOCKET socket = accept(listener, nullptr, nullptr);
  if (socket == INVALID_SOCKET) return socket;
  // A taken connection is inheritable unless we say otherwise; the event loop
  // runs it with overlapped calls, which need it blocking.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  u_long off = 0;
  ioctlsocket(socket, FIONBIO, &off);
  return socket;
}

AcceptFault classifyAcceptError(const std::error_code& error) {
  if (!error) return AcceptFault::kNone;
  if (error.category() != std::system_category()) return AcceptFault::kFatal;
  switch (error.value()) {
    case WSAEWOULDBLOCK:
      return AcceptFault::kWait;
    // Windows reports a connection that its client reset while it waited
    // to be taken as reset.
    case WSAECONNRESET:
      return AcceptFault::kDropped;
    case WSAEINTR:
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAETIMEDOUT:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAENETRESET:
    case ERROR_NETNAME_DELETED:
      return AcceptFault::kTransient;
    default:
      return AcceptFault::kFatal;
  }
}

asio::awaitable<std::error_code> waitToAccept(asio::ip::tcp::acceptor& listener) {
  auto ex = co_await asio::this_coro::executor;
  const SOCKET socket = listener.native_handle();
  HANDLE event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) co_return winsockCode(WSAGetLastError());
  asio::windows::object_handle ready(ex, event);  // closes the event
  // Signalled at once when a connection is already pending.
  if (WSAEventSelect(socket, event, FD_ACCEPT) != 0) co_return winsockCode(WSAGetLastError());
  {
    std::lock_guard lock(waitsLock);
    waits[socket] = &ready;
  }
  auto [ec] = co_await ready.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(waitsLock);
    waits.erase(socket);
  }
  // Ends the association; the socket stays non-blocking, as accept wants it.
  (void)WSAEventSelect(socket, nullptr, 0);
  co_return ec;
}

void closeListener(asio::ip::tcp::acceptor& listener) {
  {
    std::lock_guard lock(waitsLock);
    auto it = waits.find(listener.native_handle());
    if (it != waits.end()) {
      std::error_code ignored;
      it->second->cancel(ignored);
    }
  }
  std::error_code ignored;
  listener.close(ignored);
}

void setKeepAlive(NativeSocket socket, int seconds) {
  DWORD on = 1;
  (void)setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // The idle time and the interval in one call, in milliseconds.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD returned = 0;
  (void)WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr);
}

void setNoDelay(NativeSocket socket) {
  DWORD on = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::optional<unsigned short> servicePort(const std::string& name) {
  // The entry lives in storage of the calling thread.
  const servent* found = getservbyname(name.c_str(), "tcp");
  if (!found) return std::nullopt;
  return static_cast<unsigned short>(ntohs(static_cast<u_short>(found->s_port)));
}

base::Expected<std::vector<asio::ip::address>> lookupHost(const std::string& host) {
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  ADDRINFOW* list = nullptr;
  std::u16string name16 = base::utf8ToUtf16(host);
  std::wstring name(name16.begin(), name16.end());
  if (GetAddrInfoW(name.c_str(), nullptr, &hints, &list) != 0) {
    return base::Error{resolverReason(WSAGetLastError())};
  }
  std::vector<asio::ip::address> addresses;
  for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      addresses.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      addresses.push_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  FreeAddrInfoW(list);
  return addresses;
}

}  // namespace net
