#include "net/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/syserror.hpp"
#include "net/host_port.hpp"
#include "net/net_error.hpp"

namespace net {
namespace {

using asio::ip::tcp;

base::Error listenError(std::string_view address, std::string_view cause) {
  return base::Error{opError("listen", address, cause)};
}

base::Error stepError(std::string_view address, std::string_view step, int err) {
  return listenError(address, std::string(step) + ": " + base::systemMessage(err));
}

std::string resolverReason(int gaiError) {
  if (gaiError == EAI_NONAME || gaiError == EAI_NODATA) return "no such host";
  if (gaiError == EAI_SYSTEM) return base::systemMessage(errno);
  std::string reason = gai_strerror(gaiError);
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// A decimal port with an optional sign, or a service name from the
// system's database. An empty port lets the system choose.
base::Expected<unsigned short> readPort(std::string_view port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  std::string_view digits = port;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    long long n = 0;
    for (char c : digits) {
      n = n * 10 + (c - '0');
      if (n > 65535) break;
    }
    if (negative && n != 0) n = -1;
    if (n < 0 || n > 65535) {
      return listenError("", "address " + std::string(port) + ": invalid port");
    }
    return static_cast<unsigned short>(n);
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return listenError("", "lookup tcp/" + name + ": unknown port");
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

base::Expected<asio::ip::address> resolveHost(const std::string& host) {
  std::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return listenError("", "lookup " + host + ": " + resolverReason(rc));
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (!chosen) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        chosen = ai;
        break;
      }
    }
  }
  asio::ip::address address;
  bool found = chosen != nullptr;
  if (found && chosen->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  } else if (found) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
    address = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
  }
  freeaddrinfo(list);
  if (!found) return listenError("", "lookup " + host + ": no such host");
  return address;
}

int systemBacklog() {
  int backlog = SOMAXCONN;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int n = 0;
    if (std::fscanf(f, "%d", &n) == 1 && n > backlog) backlog = n;
    std::fclose(f);
  }
  // The kernel keeps backlogs in 16 bits on older systems.
  return backlog > 65535 ? 65535 : backlog;
}

}  // namespace

std::string endpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return joinHostPort(address.to_string(), std::to_string(endpoint.port()));
}

base::Expected<ListenAddress> resolveListenAddress(std::string_view addr) {
  std::string whole = addr.empty() ? std::string(":http") : std::string(addr);
  HostPort hp = splitHostPort(whole);
  if (!hp.ok()) return listenError("", "address " + whole + ": " + hp.error);

  base::Expected<unsigned short> port = readPort(hp.port);
  if (!port) return base::Error{port.error()};

  ListenAddress out;
  if (hp.host.empty()) {
    out.unspecified = true;
    out.endpoint = tcp::endpoint(tcp::v6(), *port);
    out.text = ":" + std::to_string(*port);
    return out;
  }
  base::Expected<asio::ip::address> address = resolveHost(hp.host);
  if (!address) return base::Error{address.error()};
  out.unspecified = address->is_unspecified();
  out.endpoint = tcp::endpoint(*address, *port);
  out.text = endpointText(out.endpoint);
  return out;
}

base::Expected<tcp::acceptor> listenTcp(asio::io_context& ioc, const ListenAddress& address) {
  tcp::endpoint endpoint = address.endpoint;
  int family = endpoint.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = -1;
  if (address.unspecified) {
    // One socket for both families where the system allows it.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int off = 0;
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
      family = AF_INET6;
      endpoint = tcp::endpoint(tcp::v6(), endpoint.port());
    } else {
      if (fd >= 0) ::close(fd);
      fd = -1;
      family = AF_INET;
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    }
  }
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return stepError(address.text, "socket", errno);

  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    int err = errno;
    ::close(fd);
    return stepError(address.text, "bind", err);
  }
  if (::listen(fd, systemBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return stepError(address.text, "listen", err);
  }
  tcp::acceptor acceptor(ioc);
  std::error_code ec;
  acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return stepError(address.text, "listen", ec.value());
  }
  return acceptor;
}

base::Expected<tcp::acceptor> listenTcp(asio::io_context& ioc, std::string_view addr) {
  base::Expected<ListenAddress> address = resolveListenAddress(addr);
  if (!address) return base::Error{address.error()};
  return listenTcp(ioc, *address);
}

AcceptFault classifyAcceptErrno(int err) {
  switch (err) {
    case 0:
      return AcceptFault::kNone;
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

int acceptOne(int listenFd) {
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

std::string acceptErrorText(const tcp::acceptor& acceptor, int err) {
  std::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  return opError("accept", ec ? std::string() : endpointText(local),
                 "accept4: " + base::systemMessage(err));
}

void tuneConnection(int fd, int keepAliveSeconds) {
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace net
