// The client side of SOCKS5 (RFC 1928), with user name and password
// authentication (RFC 1929): a handshake fed with bytes, and the exchange
// over a stream, after which that stream carries the connection to the
// target. The target's host name goes to the proxy, which looks it up.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "http/url.hpp"
#include "net/stream.hpp"

namespace http::client {

struct Socks5Target {
  std::string host;  // a host name in ASCII form, or an IP address without brackets
  std::uint16_t port = 0;
  std::optional<UserInfo> user;  // offered to the proxy when present
};

// The handshake as a state machine: write what output() gives, then read
// exactly wanted() bytes (in as many pieces as they come) and feed them, until
// it is done or has failed. It never asks for a byte beyond its own end, so
// what the stream reads next belongs to the target.
class Socks5Handshake {
 public:
  explicit Socks5Handshake(const Socks5Target& target);

  // Bytes to write before the next read; taking them clears them.
  std::string takeOutput();
  // How many more bytes the handshake needs: 0 once done or failed.
  std::size_t wanted() const;
  // Takes at most wanted() bytes.
  void feed(std::string_view bytes);

  bool done() const { return step_ == Step::kDone; }
  bool failed() const { return step_ == Step::kFailed; }
  const std::string& error() const { return error_; }

 private:
  enum class Step { kMethod, kAuth, kReplyHead, kReplyNameLength, kReplyAddress, kDone, kFailed };

  void fail(std::string error);
  void expect(Step step, std::size_t bytes);
  void onComplete();
  void queueConnect();

  Socks5Target target_;
  Step step_ = Step::kMethod;
  std::size_t need_ = 2;
  std::string in_;
  std::string out_;
  std::string error_;
};

// The proxy's text for a SOCKS5 reply code other than success.
std::string socks5ReplyText(std::uint8_t code);

// Runs the handshake over `stream`. On success the stream carries the
// connection to the target.
asio::awaitable<base::Expected<void>> socks5Connect(net::Stream& stream, Socks5Target target);

}  // namespace http::client
