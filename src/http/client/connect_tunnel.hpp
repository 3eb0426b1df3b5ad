// A tunnel through an HTTP proxy: the CONNECT request for host:port, the
// reading of the proxy's answer, and the exchange over a stream, after which
// that stream carries the tunnel.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "net/stream.hpp"

namespace http::client {

// "CONNECT host:port HTTP/1.1" with "Host", our "User-Agent" and, when given,
// "Proxy-Authorization".
std::string connectRequest(std::string_view authority, std::string_view proxyAuthorization);

// Reads the proxy's answer to CONNECT as its bytes arrive. Pure code.
class ConnectReplyReader {
 public:
  enum class State { kNeedMore, kOpen, kFailed };

  explicit ConnectReplyReader(std::size_t maxHeadBytes);

  // Takes the next bytes of the answer; only while kNeedMore.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // Why the tunnel was refused: the proxy's status text after the code, or
  // what was wrong with its answer.
  const std::string& error() const { return error_; }
  // Once open: bytes that came behind the answer's head, the tunnel's first.
  std::string takeLeftover();

 private:
  std::size_t maxHeadBytes_;
  State state_ = State::kNeedMore;
  std::string buf_;
  std::size_t scanned_ = 0;
  std::size_t headEnd_ = 0;
  std::string error_;
};

// Sends CONNECT over `stream` and reads the answer. On success the stream
// carries the tunnel, and the result holds the tunnel's bytes that were read
// with the answer (usually none), which come before any further read.
asio::awaitable<base::Expected<std::string>> connectTunnel(net::Stream& stream,
                                                           std::string authority,
                                                           std::string proxyAuthorization);

}  // namespace http::client
