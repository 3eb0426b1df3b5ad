/*
 * Turns a listen address text into a listening acceptor. resolveListenAddress splits the text,
 * reads its port and resolves its host to one endpoint; listenTcp then opens, binds and listens on
 * a native socket and only at the end hands it to an asio acceptor. Every failure is returned as a
 * base::Error whose text opError builds from "listen" and the failed step. The accept helpers turn
 * accept errors into texts of the same form, naming the acceptor's local address.
 */
#include "net/listen.hpp"

#include <asio/io_context.hpp>

#include "net/host_port.hpp"
#include "net/net_error.hpp"

namespace net {
namespace {

using asio::ip::tcp;

base::Error listenError(std::string_view address, std::string_view cause) {
  return base::Error{opError("listen", address, cause)};
}

base::Error stepError(std::string_view address, std::string_view step, std::error_code err) {
  return listenError(address, syscallError(step, err));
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
      // Stopping once past 65535 keeps n from overflowing on long runs of digits; the range check
      // below then refuses it.
      if (n > 65535) break;
    }
    // A minus sign is accepted only on zero: "-0" reads as port 0, "-5" as an invalid port, and
    // "+80" as 80.
    if (negative && n != 0) n = -1;
    if (n < 0 || n > 65535) {
      return listenError("", "address " + std::string(port) + ": invalid port");
    }
    return static_cast<unsigned short>(n);
  }
  // Anything not numeric, a lone sign included, is looked up in the service database as written.
  std::string name(port);
  std::optional<unsigned short> found = servicePort(name);
  if (!found) return listenError("", "lookup tcp/" + name + ": unknown port");
  return *found;
}

base::Expected<asio::ip::address> resolveHost(const std::string& host) {
  std::error_code ec;
  // An IP literal is used as it is, with no lookup.
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;

  base::Expected<std::vector<asio::ip::address>> found = lookupHost(host);
  if (!found) return listenError("", "lookup " + host + ": " + found.error());
  // The first IPv4 address, else the first one.
  for (const asio::ip::address& address : *found) {
    if (address.is_v4()) return address;
  }
  if (found->empty()) return listenError("", "lookup " + host + ": no such host");
  return found->front();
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
  // An empty address stands for ":http", so its port goes to the service lookup.
  std::string whole = addr.empty() ? std::string(":http") : std::string(addr);
  HostPort hp = splitHostPort(whole);
  if (!hp.ok()) return listenError("", "address " + whole + ": " + hp.error);

  base::Expected<unsigned short> port = readPort(hp.port);
  if (!port) return base::Error{port.error()};

  ListenAddress out;
  // An empty host listens on the IPv6 any address, which listenTcp may turn into IPv4; the text
  // keeps the host empty, as in ":8080".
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
  tcp protocol = endpoint.protocol();
  NativeSocket socket = invalidSocket();
  if (address.unspecified) {
    // One socket for both families where the system allows it.
    std::error_code ec = openStreamSocket(tcp::v6().family(), true, socket);
    if (!ec) ec = allowBothFamilies(socket);
    if (!ec) {
      protocol = tcp::v6();
    } else {
      // If the IPv6 socket or its option for both families fails, the socket is closed and a plain
      // IPv4 socket is opened below instead.
      if (socket != invalidSocket()) closeSocket(socket);
      socket = invalidSocket();
      protocol = tcp::v4();
    }
    // The endpoint becomes the any address of the chosen family, keeping only the port.
    endpoint = tcp::endpoint(protocol, endpoint.port());
  }
  if (socket == invalidSocket()) {
    std::error_code ec = openStreamSocket(protocol.family(), true, socket);
    if (ec) return stepError(address.text, "socket", ec);
  }
  // Each failure after opening closes the native socket here, since no acceptor owns it yet.
  if (std::error_code ec = bindSocket(socket, endpoint)) {
    closeSocket(socket);
    return stepError(address.text, "bind", ec);
  }
  if (std::error_code ec = listenSocket(socket)) {
    closeSocket(socket);
    return stepError(address.text, "listen", ec);
  }
  tcp::acceptor acceptor(ioc);
  std::error_code ec;
  // After a successful assign the acceptor owns the descriptor, so later errors no longer close it
  // by hand.
  acceptor.assign(protocol, socket, ec);
  if (ec) {
    closeSocket(socket);
    return stepError(address.text, "listen", ec);
  }
  return acceptor;
}

base::Expected<tcp::acceptor> listenTcp(asio::io_context& ioc, std::string_view addr) {
  base::Expected<ListenAddress> address = resolveListenAddress(addr);
  if (!address) return base::Error{address.error()};
  return listenTcp(ioc, *address);
}

AcceptFault classifyAcceptErrno(int err) {
  return classifyAcceptError({err, std::system_category()});
}

std::string acceptErrorText(const tcp::acceptor& acceptor, const std::error_code& err) {
  std::error_code ec;
  // If the local address can't be read it is left out, and the text reads "accept tcp: accept4:
  // ...".
  tcp::endpoint local = acceptor.local_endpoint(ec);
  return opError("accept", ec ? std::string() : endpointText(local),
                 syscallError(kAcceptStep, err));
}

// The number is taken in the system category, so syscallError uses the system's own message for
// it.
std::string acceptErrorText(const tcp::acceptor& acceptor, int err) {
  return acceptErrorText(acceptor, std::error_code(err, std::system_category()));
}

void tuneConnection(NativeSocket socket, int keepAliveSeconds) {
  setKeepAlive(socket, keepAliveSeconds);
  setNoDelay(socket);
}

}  // namespace net
