// Dialing TCP connections to a host name: the name is looked up, its
// addresses are tried one after another within one time limit, and the two
// address families race each other so that a broken one costs little.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace net {

struct DialSettings {
  std::chrono::milliseconds timeout{30000};       // lookup and all connects together
  std::chrono::milliseconds minPerAddress{2000};  // the least share of one address
  std::chrono::milliseconds fallbackDelay{300};   // head start of the first family
  std::chrono::seconds keepAlive{30};             // idle time before and between probes
};

// Lets the owner of a dial abort it from the dial's own executor: every
// lookup and connect under way fails at once.
class DialControl {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }

  void track(std::weak_ptr<asio::ip::tcp::socket> socket);
  void track(std::weak_ptr<asio::ip::tcp::resolver> resolver);

 private:
  bool cancelled_ = false;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets_;
  std::weak_ptr<asio::ip::tcp::resolver> resolver_;
};

// Connects to host:port. The socket is made on the calling coroutine's
// executor, non-inheritable, with TCP_NODELAY and keep-alive set. The error
// text reads "dial tcp 127.0.0.1:1: connect: connection refused".
asio::awaitable<base::Expected<asio::ip::tcp::socket>> dial(std::string host, std::string port,
                                                            std::shared_ptr<DialControl> control,
                                                            DialSettings settings = {});

// Connects to one of the addresses of a name already looked up, in their
// order and by the dual-stack rule; the limit counts from now.
asio::awaitable<base::Expected<asio::ip::tcp::socket>> dialAddresses(
    std::vector<asio::ip::tcp::endpoint> endpoints, std::shared_ptr<DialControl> control,
    DialSettings settings = {});

}  // namespace net
