// The SOCKS5 handshake: the bytes it sends for each kind of target and
// credentials, every kind of reply it reads, and the exchange over a stream
// against a scripted proxy.
#include "http/client/socks5.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "net/memory_stream.hpp"

namespace http::client {
namespace {

using namespace std::string_literals;

// Writes each byte as two lowercase hex digits, high nibble first, followed by a space. A byte of
// 0x1f gives "1f ", so a mismatch in binary output prints readably.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
    out += ' ';
  }
  return out;
}

// Runs the handshake over the proxy's answers, as they would arrive all at
// once: the machine must take no byte past its own end.
struct Outcome {
  std::string sent;
  bool done = false;
  std::string error;
  // The total number of bytes fed. Tests compare it with the script's length to show that no
  // tunnel byte was taken.
  std::size_t consumed = 0;
};

// Alternates between collecting what the handshake wants to send and feeding it exactly wanted()
// bytes, capped by what is left. The machine is never offered a byte beyond what it asked for.
Outcome drive(const Socks5Target& target, std::string_view replies) {
  Socks5Handshake h(target);
  Outcome o;
  while (!h.done() && !h.failed()) {
    o.sent += h.takeOutput();
    // The loop also ends when wanted() is 0 or the replies run out. For a script that is cut
    // short, done stays false.
    const std::size_t n = std::min(h.wanted(), replies.size());
    if (n == 0) break;
    h.feed(replies.substr(0, n));
    replies.remove_prefix(n);
    o.consumed += n;
  }
  o.done = h.done();
  o.error = h.error();
  return o;
}

const std::string kNoAuthChosen = "\x05\x00"s;
// A success reply with a 4-byte bound address: 4 header bytes, 4 address bytes and 2 port bytes,
// 10 bytes in all.
const std::string kOkV4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;

TEST(Socks5Handshake, SendsGreetingCredentialsAndTarget) {
  struct Case {
    Socks5Target target;
    std::string replies;
    std::string sent;
  } cases[] = {
      {{"a.test", 443, {}},
       kNoAuthChosen + kOkV4,
       "\x05\x01\x00"s + "\x05\x01\x00\x03\x06"
                         "a.test\x01\xbb"s},
      {{"10.1.2.3", 80, {}},
       kNoAuthChosen + kOkV4,
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50"s},
      {{"::1", 8080, {}},
       kNoAuthChosen + kOkV4,
       "\x05\x01\x00"s + "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x1f\x90"s},
      // Offered credentials, chosen by the proxy.
      {{"a.test", 1, UserInfo{"us", "pwd", true}},
       "\x05\x02\x01\x00"s + kOkV4,
       "\x05\x02\x00\x02"s + "\x01\x02us\x03pwd"s +
           "\x05\x01\x00\x03\x06"
           "a.test\x00\x01"s},
      // Offered, but the proxy needs none.
      {{"a.test", 1, UserInfo{"us", "pwd", true}},
       kNoAuthChosen + kOkV4,
       "\x05\x02\x00\x02"s + "\x05\x01\x00\x03\x06"
                             "a.test\x00\x01"s},
      // An empty password is still a password.
      {{"b", 2, UserInfo{"u", "", false}},
       "\x05\x02\x01\x00"s + kOkV4,
       "\x05\x02\x00\x02"s + "\x01\x01u\x00"s +
           "\x05\x01\x00\x03\x01"
           "b\x00\x02"s},
  };
  // Each expected string is the greeting, then the user name and password exchange if the proxy
  // picked it, then the connect request. The port is sent high byte first (443 as 0x01 0xbb, 8080
  // as 0x1f 0x90). A name goes behind its length byte, and an IP literal is sent as its address
  // bytes. An empty password still gets its length byte, 0.
  for (const auto& c : cases) {
    Outcome o = drive(c.target, c.replies);
    EXPECT_TRUE(o.done) << c.target.host << ": " << o.error;
    EXPECT_EQ(hex(o.sent), hex(c.sent)) << c.target.host;
  }
}

TEST(Socks5Handshake, ReadsEachFormOfTheBoundAddressAndNothingMore) {
  const std::string tunnel = "first bytes of the tunnel";
  // The replies cover a 4-byte address, a 16-byte address, a 4-byte name, an empty name, and a
  // nonzero reserved byte. consumed must stop right before the tunnel text, so the machine has to
  // size the bound address from its type and length byte.
  for (const std::string& reply :
       {kOkV4, "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x50"s,
        "\x05\x00\x00\x03\x04host\x00\x50"s, "\x05\x00\x00\x03\x00\x00\x50"s,
        "\x05\x00\x07\x01\x00\x00\x00\x00\x00\x00"s /* reserved byte ignored */}) {
    const std::string replies = kNoAuthChosen + reply + tunnel;
    Outcome o = drive({"a.test", 443, {}}, replies);
    EXPECT_TRUE(o.done) << hex(reply) << o.error;
    EXPECT_EQ(o.consumed, replies.size() - tunnel.size()) << hex(reply);
  }
}

TEST(Socks5Handshake, EveryRefusalAndBadReplyHasItsText) {
  struct Case {
    std::optional<UserInfo> user;
    std::string replies;
    std::string error;
  } cases[] = {
      {{}, "\x04\x00"s, "socks5: the proxy answered with version 4 instead of 5"},
      {{}, "\x05\xff"s, "socks5: the proxy requires authentication"},
      {UserInfo{"u", "p", true}, "\x05\xff"s,
       "socks5: the proxy accepts none of our authentication methods"},
      {{}, "\x05\x02"s, "socks5: the proxy chose authentication method 2, which we did not offer"},
      {{}, "\x05\x01"s, "socks5: the proxy chose authentication method 1, which we did not offer"},
      {UserInfo{"u", "p", true}, "\x05\x02\x01\x01"s,
       "socks5: user name and password rejected by the proxy"},
      {UserInfo{"u", "p", true}, "\x05\x02\x05\x00"s,
       "socks5: the proxy answered the user name and password with version 5 instead of 1"},
      {{},
       kNoAuthChosen + "\x04\x00\x00\x01"s,
       "socks5: the proxy replied with version 4 instead of 5"},
      {{}, kNoAuthChosen + "\x05\x01\x00\x01"s, "socks5: general SOCKS server failure"},
      {{}, kNoAuthChosen + "\x05\x02\x00\x01"s, "socks5: connection not allowed by ruleset"},
      {{}, kNoAuthChosen + "\x05\x03\x00\x01"s, "socks5: network unreachable"},
      {{}, kNoAuthChosen + "\x05\x04\x00\x01"s, "socks5: host unreachable"},
      {{}, kNoAuthChosen + "\x05\x05\x00\x01"s, "socks5: connection refused"},
      {{}, kNoAuthChosen + "\x05\x06\x00\x01"s, "socks5: TTL expired"},
      {{}, kNoAuthChosen + "\x05\x07\x00\x01"s, "socks5: command not supported"},
      {{}, kNoAuthChosen + "\x05\x08\x00\x01"s, "socks5: address type not supported"},
      {{}, kNoAuthChosen + "\x05\x09\x00\x01"s, "socks5: unknown reply code 9"},
      {{}, kNoAuthChosen + "\x05\xff\x00\x01"s, "socks5: unknown reply code 255"},
      {{},
       kNoAuthChosen + "\x05\x00\x00\x02"s,
       "socks5: unknown address type 2 in the proxy's reply"},
      {{},
       kNoAuthChosen + "\x05\x00\x00\x00"s,
       "socks5: unknown address type 0 in the proxy's reply"},
  };
  // The connect replies stop after their 4-byte header, so each refusal has to be reported from
  // the header alone. When no credentials are offered, method 0xff reads as "requires
  // authentication"; with credentials offered, it reads as "none of our methods". Reply codes 9
  // and 255 are reported by number.
  for (const auto& c : cases) {
    Outcome o = drive({"a.test", 443, c.user}, c.replies);
    EXPECT_FALSE(o.done) << hex(c.replies);
    EXPECT_EQ(o.error, c.error) << hex(c.replies);
  }
}

TEST(Socks5Handshake, RefusesWhatTheProtocolCannotCarry) {
  struct Case {
    Socks5Target target;
    std::string error;
  } cases[] = {
      {{std::string(256, 'a'), 1, {}}, "socks5: host name of 256 bytes; it must have 1 to 255"},
      {{"", 1, {}}, "socks5: host name of 0 bytes; it must have 1 to 255"},
      {{"a", 1, UserInfo{std::string(256, 'u'), "p", true}},
       "socks5: user name and password must have at most 255 bytes each"},
      {{"a", 1, UserInfo{"u", std::string(256, 'p'), true}},
       "socks5: user name and password must have at most 255 bytes each"},
  };
  // The limits are checked in the constructor. A handshake that breaks them has failed before any
  // exchange, with nothing to send and nothing wanted; an empty host fails the same way.
  for (const auto& c : cases) {
    Socks5Handshake h(c.target);
    EXPECT_TRUE(h.failed());
    EXPECT_EQ(h.error(), c.error);
    EXPECT_EQ(h.takeOutput(), "");
    EXPECT_EQ(h.wanted(), 0u);
  }
  // 255 is the most one length byte can carry, so a 255-byte host and user name still pass.
  Socks5Handshake longest({std::string(255, 'a'), 1, UserInfo{std::string(255, 'u'), "", true}});
  EXPECT_FALSE(longest.failed());
}

// The exchange over a stream against a scripted proxy, which reads what the
// handshake sends and answers with its script piece by piece.
struct Script {
  // Once the answers are out: ends its sending side and reads on, or
  // closes at once.
  enum class End { kStay, kShutdown, kClose };
  // kStay is the default: after its answers the proxy coroutine simply returns and leaves its end
  // open.
  Script(std::vector<std::string> answers, End end = End::kStay, net::StreamFaults faults = {})
      : answers(std::move(answers)), end(end), proxyFaults(faults) {}

  std::vector<std::string> answers;  // one after each read of the client's bytes
  End end;
  net::StreamFaults proxyFaults;  // on the client's end
};

struct Exchange {
  bool ok = false;
  std::string error;
  std::string received;     // what the proxy read
  std::string tunnelBytes;  // what the client read next through the stream
};

// Runs a proxy coroutine and a client coroutine over one in-memory stream pair until both finish.
// The proxy reads once per answer and writes that answer. afterHandshake is added to the last
// answer, so the tunnel's first bytes arrive in the same write as the final reply.
Exchange exchange(const Socks5Target& target, const Script& script,
                  const std::string& afterHandshake = "") {
  asio::io_context io;
  Exchange out;
  auto [client, proxy] = net::memoryStreamPair(io.get_executor());
  // The faults are set on the client's end, so they hit socks5Connect's own reads and writes.
  client->faults() = script.proxyFaults;
  asio::co_spawn(
      io,
      [&, proxy = proxy.get()]() -> asio::awaitable<void> {
        char buf[1024];
        for (const std::string& answer : script.answers) {
          net::IoResult r = co_await proxy->readSome(std::span<char>(buf));
          // A read error, such as the client having closed its end, ends the proxy early.
          if (r.ec) co_return;
          out.received.append(buf, r.n);
          std::string bytes = answer;
          // Comparing addresses finds the last answer even when two answers have the same text.
          if (&answer == &script.answers.back()) bytes += afterHandshake;
          // An empty answer writes nothing, so the proxy can read the greeting and stay silent.
          if (!bytes.empty()) co_await proxy->write(asio::buffer(bytes));
        }
        if (script.end == Script::End::kClose) proxy->close();
        if (script.end != Script::End::kShutdown) co_return;
        co_await proxy->shutdownSend();
        // After ending its sending side, the proxy keeps reading until an error comes. The
        // client's close produces that error, which lets io.run return.
        for (;;) {
          net::IoResult r = co_await proxy->readSome(std::span<char>(buf));
          if (r.ec) co_return;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, client = client.get()]() -> asio::awaitable<void> {
        auto r = co_await socks5Connect(*client, target);
        out.ok = r.ok();
        if (!r.ok()) out.error = r.error();
        // The client reads once, and only on success with tunnel bytes scripted. A single read of
        // 64 bytes holds the one status line used here.
        if (r.ok() && !afterHandshake.empty()) {
          char buf[64];
          net::IoResult rr = co_await client->readSome(std::span<char>(buf));
          out.tunnelBytes.assign(buf, rr.n);
        }
        client->close();
      },
      asio::detached);
  io.run();
  return out;
}

TEST(Socks5Connect, OverAStream) {
  const UserInfo user{"name", "secret", true};
  // Success; the target's first bytes, sent by the proxy at once behind its
  // reply, stay in the stream for the caller.
  Exchange ok = exchange({"a.test", 443, user}, Script({"\x05\x02"s, "\x01\x00"s, kOkV4}),
                         "HTTP/1.1 200 OK\r\n");
  // received holds the greeting, then the user name and password each behind its length byte (4
  // for name, 6 for secret), then the connect request.
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(hex(ok.received), hex("\x05\x02\x00\x02"s + "\x01\x04name\x06secret"s +
                                  "\x05\x01\x00\x03\x06"
                                  "a.test\x01\xbb"s));
  EXPECT_EQ(ok.tunnelBytes, "HTTP/1.1 200 OK\r\n");

  struct Case {
    std::string name;
    Script script;
    std::string error;
  } cases[] = {
      {"refused", Script({"\x05\x00"s, "\x05\x05\x00\x01"s}), "socks5: connection refused"},
      {"ends at once",
       {{""}, Script::End::kShutdown},
       "socks5: the proxy closed the connection during the handshake"},
      {"closes at once",
       {{}, Script::End::kClose},
       "write tcp memory:a->memory:b: write: broken pipe"},
      {"ends after the method",
       {{"\x05\x00"s}, Script::End::kShutdown},
       "socks5: the proxy closed the connection during the handshake"},
      {"ends inside the bound address",
       {{"\x05\x00"s, "\x05\x00\x00\x01\x7f\x00"s}, Script::End::kShutdown},
       "socks5: the proxy closed the connection during the handshake"},
      {"read fails",
       {{"\x05\x00"s}, Script::End::kStay, {1, net::StreamFaults::kNever}},
       "read tcp memory:a->memory:b: read: Connection reset by peer"},
      {"write fails",
       {{}, Script::End::kStay, {net::StreamFaults::kNever, 0}},
       "write tcp memory:a->memory:b: write: Connection reset by peer"},
  };
  // An end of stream anywhere in the handshake, even inside the bound address, gives the
  // handshake-closed text. A close or an injected fault gives the stream's own read or write error
  // instead. In the StreamFaults values the first field governs reads and the second writes, with
  // kNever turning one off.
  for (const auto& c : cases) {
    Exchange e = exchange({"a.test", 443, {}}, c.script);
    EXPECT_FALSE(e.ok) << c.name;
    EXPECT_EQ(e.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace http::client
