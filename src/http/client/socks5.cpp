/*
 * Implements the client side of a SOCKS5 connect as a byte-driven state machine, which
 * socks5Connect drives over a stream. The constructor validates the target and queues the
 * greeting. Each time exactly the bytes a step needs have arrived, onComplete checks them, queues
 * the next message and calls expect with the next step's size. The steps are method choice,
 * optional user name and password, the connect request, the reply head, and then the bound
 * address, which is read and discarded. fail clears both buffers, so a failed handshake writes and
 * reads nothing more.
 */
#include "http/client/socks5.hpp"

#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>

#include "net/net_error.hpp"

namespace http::client {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;  // of the user name and password exchange
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kUserPassword = 2;
constexpr std::uint8_t kNoAcceptable = 0xff;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIpv4 = 1;
constexpr std::uint8_t kAtypName = 3;
constexpr std::uint8_t kAtypIpv6 = 4;

std::uint8_t byteAt(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Keeps the low eight bits only, which the port's two bytes rely on.
void appendByte(std::string& out, unsigned v) {
  out += static_cast<char>(static_cast<std::uint8_t>(v));
}

}  // namespace

std::string socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "socks5: general SOCKS server failure";
    case 2:
      return "socks5: connection not allowed by ruleset";
    case 3:
      return "socks5: network unreachable";
    case 4:
      return "socks5: host unreachable";
    case 5:
      return "socks5: connection refused";
    case 6:
      return "socks5: TTL expired";
    case 7:
      return "socks5: command not supported";
    case 8:
      return "socks5: address type not supported";
    default:
      return "socks5: unknown reply code " + std::to_string(code);
  }
}

Socks5Handshake::Socks5Handshake(const Socks5Target& target) : target_(target) {
  // The name's and the credentials' lengths each travel in one byte, hence the 255 limit. A
  // failure here leaves wanted() at 0, so socks5Connect returns the error without any I/O.
  if (target_.host.empty() || target_.host.size() > 255) {
    fail("socks5: host name of " + std::to_string(target_.host.size()) +
         " bytes; it must have 1 to 255");
    return;
  }
  if (target_.user &&
      (target_.user->username.size() > 255 || target_.user->password.size() > 255)) {
    fail("socks5: user name and password must have at most 255 bytes each");
    return;
  }
  // We always offer to go without authentication; with credentials in the
  // proxy's URL, also user name and password.
  appendByte(out_, kVersion);
  if (target_.user) {
    appendByte(out_, 2);
    appendByte(out_, kNoAuth);
    appendByte(out_, kUserPassword);
  } else {
    appendByte(out_, 1);
    appendByte(out_, kNoAuth);
  }
  // Example with credentials: the greeting is the bytes 5, 2, 0, 2, and the proxy answers with its
  // version and its chosen method.
  expect(Step::kMethod, 2);
}

std::string Socks5Handshake::takeOutput() {
  // Clears after the move, since a moved-from string is left in an unspecified state.
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

std::size_t Socks5Handshake::wanted() const {
  if (done() || failed()) return 0;
  return need_ - in_.size();
}

void Socks5Handshake::feed(std::string_view bytes) {
  // Loops so that bytes spanning several steps are split between them. Bytes beyond the
  // handshake's end are not taken.
  while (!bytes.empty() && wanted() > 0) {
    const std::size_t n = std::min(bytes.size(), wanted());
    in_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (wanted() == 0) onComplete();
  }
}

void Socks5Handshake::fail(std::string error) {
  step_ = Step::kFailed;
  error_ = std::move(error);
  out_.clear();
  in_.clear();
}

void Socks5Handshake::expect(Step step, std::size_t bytes) {
  step_ = step;
  need_ = bytes;
  // Each step's bytes start at index 0 of in_, which the byteAt offsets in onComplete assume.
  in_.clear();
}

void Socks5Handshake::queueConnect() {
  appendByte(out_, kVersion);
  appendByte(out_, kCmdConnect);
  appendByte(out_, 0);
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(target_.host, ec);
  // A literal IPv4 or IPv6 address goes as its raw bytes, and anything else is sent as a name with
  // a length byte.
  if (!ec && address.is_v4()) {
    appendByte(out_, kAtypIpv4);
    for (auto b : address.to_v4().to_bytes()) appendByte(out_, b);
  } else if (!ec && address.is_v6()) {
    appendByte(out_, kAtypIpv6);
    for (auto b : address.to_v6().to_bytes()) appendByte(out_, b);
  } else {
    // The proxy looks the name up: it may see names that we can't.
    appendByte(out_, kAtypName);
    appendByte(out_, static_cast<unsigned>(target_.host.size()));
    out_ += target_.host;
  }
  // The port goes in network order: 443 goes out as the bytes 1 and 187.
  appendByte(out_, target_.port >> 8);
  appendByte(out_, target_.port & 0xff);
  // The reply head is the version, the status, a reserved byte and the address type.
  expect(Step::kReplyHead, 4);
}

void Socks5Handshake::onComplete() {
  switch (step_) {
    case Step::kMethod: {
      if (byteAt(in_, 0) != kVersion) {
        return fail("socks5: the proxy answered with version " + std::to_string(byteAt(in_, 0)) +
                    " instead of 5");
      }
      const std::uint8_t method = byteAt(in_, 1);
      if (method == kNoAuth) return queueConnect();
      // The credential exchange has its own version 1, followed by the length-prefixed user name
      // and password. Its answer is 2 bytes, where status 0 means accepted.
      if (method == kUserPassword && target_.user) {
        appendByte(out_, kAuthVersion);
        appendByte(out_, static_cast<unsigned>(target_.user->username.size()));
        out_ += target_.user->username;
        appendByte(out_, static_cast<unsigned>(target_.user->password.size()));
        out_ += target_.user->password;
        return expect(Step::kAuth, 2);
      }
      if (method == kNoAcceptable) {
        return fail(target_.user ? "socks5: the proxy accepts none of our authentication methods"
                                 : "socks5: the proxy requires authentication");
      }
      return fail("socks5: the proxy chose authentication method " + std::to_string(method) +
                  ", which we did not offer");
    }
    case Step::kAuth:
      if (byteAt(in_, 0) != kAuthVersion) {
        return fail("socks5: the proxy answered the user name and password with version " +
                    std::to_string(byteAt(in_, 0)) + " instead of 1");
      }
      if (byteAt(in_, 1) != 0) return fail("socks5: user name and password rejected by the proxy");
      return queueConnect();
    case Step::kReplyHead: {
      if (byteAt(in_, 0) != kVersion) {
        return fail("socks5: the proxy replied with version " + std::to_string(byteAt(in_, 0)) +
                    " instead of 5");
      }
      // Any nonzero status ends the handshake with socks5ReplyText's message.
      if (byteAt(in_, 1) != 0) return fail(socks5ReplyText(byteAt(in_, 1)));
      // The reply ends with the address the proxy bound and its port; we
      // read it whole and have no use for it.
      switch (byteAt(in_, 3)) {
        case kAtypIpv4:
          return expect(Step::kReplyAddress, 4 + 2);
        case kAtypIpv6:
          return expect(Step::kReplyAddress, 16 + 2);
        case kAtypName:
          return expect(Step::kReplyNameLength, 1);
        default:
          return fail("socks5: unknown address type " + std::to_string(byteAt(in_, 3)) +
                      " in the proxy's reply");
      }
    }
    case Step::kReplyNameLength:
      // Example: a name length of 11 means 11 name bytes plus the 2-byte port, so 13 more bytes.
      return expect(Step::kReplyAddress, byteAt(in_, 0) + std::size_t{2});
    case Step::kReplyAddress:
      // The bound address is dropped here, and done() then stops the loop in socks5Connect.
      step_ = Step::kDone;
      in_.clear();
      return;
    case Step::kDone:
    case Step::kFailed:
      return;
  }
}

asio::awaitable<base::Expected<void>> socks5Connect(net::Stream& stream, Socks5Target target) {
  Socks5Handshake handshake(target);
  char buf[512];
  while (!handshake.failed() && !handshake.done()) {
    const std::string out = handshake.takeOutput();
    if (!out.empty()) {
      net::IoResult w = co_await stream.write(asio::buffer(out));
      if (w.ec) {
        co_return base::Error{
            net::opError("write", stream.addresses(), net::syscallError("write", w.ec))};
      }
    }
    // Reads never exceed wanted(), so no byte meant for the target is consumed here. The 512-byte
    // buffer only caps each read.
    const std::size_t want = std::min(handshake.wanted(), sizeof buf);
    net::IoResult r = co_await stream.readSome(std::span<char>(buf, want));
    // An end of stream in the middle of the handshake gets its own text rather than a read error.
    if (r.ec == asio::error::eof) {
      co_return base::Error{"socks5: the proxy closed the connection during the handshake"};
    }
    if (r.ec) {
      co_return base::Error{
          net::opError("read", stream.addresses(), net::syscallError("read", r.ec))};
    }
    handshake.feed(std::string_view(buf, r.n));
  }
  if (handshake.failed()) co_return base::Error{handshake.error()};
  co_return base::Expected<void>();
}

}  // namespace http::client
