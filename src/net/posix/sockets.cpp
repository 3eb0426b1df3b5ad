/*
 * Implements the socket interface with POSIX calls, turning each failure into a system-category
 * std::error_code built from errno right after the call fails. Sockets from openStreamSocket and
 * acceptOne get close-on-exec in the same call that creates them, so no exec on another thread can
 * pass one on. Listening uses the kernel's own backlog limit. Name lookups turn resolver results
 * into asio addresses, or into a short reason that starts with a lower-case letter.
 */
#include "net/sockets.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/syserror.hpp"

namespace net {
namespace {

std::error_code errnoCode(int err) {
  return {err, std::system_category()};
}

int systemBacklog() {
  int backlog = SOMAXCONN;
  // Starts from SOMAXCONN and raises it only when the kernel's setting reads as a larger integer.
  // An unreadable file or a smaller number leaves SOMAXCONN, and a file holding 70000 gives 65535
  // after the clamp below.
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int n = 0;
    if (std::fscanf(f, "%d", &n) == 1 && n > backlog) backlog = n;
    std::fclose(f);
  }
  // The kernel keeps backlogs in 16 bits on older systems.
  return backlog > 65535 ? 65535 : backlog;
}

std::string resolverReason(int gaiError) {
  if (gaiError == EAI_NONAME || gaiError == EAI_NODATA) return "no such host";
  if (gaiError == EAI_SYSTEM) return base::systemMessage(errno);
  std::string reason = gai_strerror(gaiError);
  // Lower-cases a leading capital unless the second character is also a capital. "Temporary
  // failure in name resolution" becomes "temporary failure in name resolution", while a text that
  // opens with an acronym keeps it.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace

const std::string_view kConnectStep = "connect";
const std::string_view kAcceptStep = "accept4";

NativeSocket invalidSocket() {
  return -1;
}

std::error_code openStreamSocket(int family, bool nonBlocking, NativeSocket& out) {
  int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  out = ::socket(family, flags, IPPROTO_TCP);
  return out < 0 ? errnoCode(errno) : std::error_code();
}

std::error_code allowBothFamilies(NativeSocket socket) {
  int off = 0;
  if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return errnoCode(errno);
  }
  return {};
}

std::error_code bindSocket(NativeSocket socket, const asio::ip::tcp::endpoint& endpoint) {
  if (::bind(socket, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return errnoCode(errno);
  }
  return {};
}

std::error_code listenSocket(NativeSocket socket) {
  if (::listen(socket, systemBacklog()) != 0) return errnoCode(errno);
  return {};
}

void closeSocket(NativeSocket socket) {
  ::close(socket);
}

std::error_code lastSocketError() {
  return errnoCode(errno);
}

NativeSocket acceptOne(NativeSocket listener) {
  // No peer address is asked for. The new descriptor gets close-on-exec and non-blocking mode in
  // the same call, and a failure returns -1 with errno left for lastSocketError.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

AcceptFault classifyAcceptError(const std::error_code& error) {
  if (!error) return AcceptFault::kNone;
  // An error from outside the system category cannot be an accept errno, so it ends serving.
  if (error.category() != std::system_category()) return AcceptFault::kFatal;
  switch (error.value()) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFault::kWait;
    case ECONNABORTED:
      return AcceptFault::kDropped;
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENOBUFS:
    case ENOMEM:
    // Network errors of the pending connection that Linux passes on to
    // accept; its manual asks callers to retry them.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFault::kTransient;
    default:
      return AcceptFault::kFatal;
  }
}

asio::awaitable<std::error_code> waitToAccept(asio::ip::tcp::acceptor& listener) {
  auto [ec] = co_await listener.async_wait(asio::socket_base::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

void closeListener(asio::ip::tcp::acceptor& listener) {
  std::error_code ignored;
  listener.close(ignored);
}

void setKeepAlive(NativeSocket socket, int seconds) {
  // Each option is set on its own and its failure ignored, so one unsupported option leaves the
  // others in place. The same value serves as idle time and probe interval: 30 means a first probe
  // after 30 idle seconds, then one every 30 seconds.
  int on = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void setNoDelay(NativeSocket socket) {
  int on = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::optional<unsigned short> servicePort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  // getservbyname_r points the entry's fields into this buffer. An entry too large for it makes
  // the call fail, which reads as an unknown service.
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

base::Expected<std::vector<asio::ip::address>> lookupHost(const std::string& host) {
  addrinfo hints{};
  // Without a socket type the resolver lists each address once per type, so SOCK_STREAM leaves one
  // entry per address. AF_UNSPEC keeps IPv4 and IPv6 alike.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return base::Error{resolverReason(rc)};
  std::vector<asio::ip::address> addresses;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      addresses.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      // The scope id is kept, so a link-local IPv6 address still names its interface.
      addresses.push_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  freeaddrinfo(list);
  return addresses;
}

}  // namespace net
