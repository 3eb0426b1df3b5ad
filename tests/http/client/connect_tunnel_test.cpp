// Tunnels through an HTTP proxy: the CONNECT request's bytes, the reading of
// the proxy's answer in any split, and the exchange over a stream against a
// scripted proxy, including bytes of the tunnel that arrive with the answer.
#include "http/client/connect_tunnel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "http/client/answer_reader.hpp"
#include "http/client/request_writer.hpp"
#include "net/memory_stream.hpp"
#include "net/prefixed_stream.hpp"

namespace http::client {
namespace {

// connectRequest copies the target unchanged into both the request line and Host, even a bracketed
// IPv6 one, adds the default User-Agent, and adds Proxy-Authorization only when a credential is
// given. The head always ends with the blank line that CONNECT needs.
TEST(ConnectTunnel, RequestBytes) {
  EXPECT_EQ(connectRequest("a.test:443", ""),
            "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nUser-Agent: " +
                std::string(kDefaultUserAgent) + "\r\n\r\n");
  EXPECT_EQ(connectRequest("[::1]:8443", "Basic dTpw"),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: " +
                std::string(kDefaultUserAgent) + "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

// In these cases only a 200 opens the tunnel: 201 and even 100 fail with their reason phrase as
// the error. A bare "\n" ends lines as well as "\r\n". A status with no reason, or with only a
// trailing space, gives "unknown status code". A head that never ends stays kNeedMore.
TEST(ConnectReplyReader, OutcomesInEverySplit) {
  using State = ConnectReplyReader::State;
  // errorOrLeftover holds the error text for kFailed, the tunnel bytes that follow the head for
  // kOpen, and is unused for kNeedMore.
  struct Case {
    std::string bytes;
    State state;
    std::string errorOrLeftover;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", State::kOpen, ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n\x16\x03\x01", State::kOpen, "\x16\x03\x01"},
      {"HTTP/1.1 200 OK\n\nrest", State::kOpen, "rest"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", State::kFailed, "Forbidden"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", State::kFailed,
       "Proxy Authentication Required"},
      {"HTTP/1.1 502\r\n\r\n", State::kFailed, "unknown status code"},
      {"HTTP/1.1 502 \r\n\r\n", State::kFailed, "unknown status code"},
      {"HTTP/1.1 201 Created\r\n\r\n", State::kFailed, "Created"},
      {"HTTP/1.1 100 Continue\r\n\r\n", State::kFailed, "Continue"},
      {"SSH-2.0-OpenSSH\r\n\r\n", State::kFailed,
       "proxy's answer to CONNECT: malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", State::kFailed,
       "proxy's answer to CONNECT: malformed MIME header line: Bad Name: x"},
      {"HTTP/1.1 200 OK\r\n", State::kNeedMore, ""},
  };
  for (const auto& c : cases) {
    // Whole, byte by byte, and cut at each point: the outcome is the same.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      // A step of 1 feeds the rest byte by byte. A step of size+1 exceeds anything left, so min()
      // hands over the whole remainder in one feed.
      for (std::size_t step : {std::size_t{1}, c.bytes.size() + 1}) {
        ConnectReplyReader reader(kMaxAnswerHeadBytes);
        std::string_view rest(c.bytes);
        // The cut runs from 0 to the full size, so cut 0 first feeds an empty view, which the
        // reader must accept without changing state.
        const std::size_t first = std::min(cut, rest.size());
        reader.feed(rest.substr(0, first));
        rest.remove_prefix(first);
        // Feeding stops once the reader leaves kNeedMore, so bytes after the head may remain unfed
        // in rest.
        while (!rest.empty() && reader.state() == State::kNeedMore) {
          const std::size_t n = std::min(step, rest.size());
          reader.feed(rest.substr(0, n));
          rest.remove_prefix(n);
        }
        ASSERT_EQ(reader.state(), c.state) << c.bytes << " cut " << cut;
        if (c.state == State::kFailed) {
          EXPECT_EQ(reader.error(), c.errorOrLeftover) << c.bytes;
        }
        if (c.state == State::kOpen) {
          // The tunnel's bytes are whatever the reader kept past the head plus whatever was never
          // fed. For "HTTP/1.1 200 OK\n\nrest" fed whole, the reader holds "rest". Fed byte by
          // byte, it opens at the second "\n" with the leftover empty and rest still "rest". Both
          // give "rest".
          EXPECT_EQ(reader.takeLeftover() + std::string(rest), c.errorOrLeftover)
              << c.bytes << " cut " << cut;
        }
      }
    }
  }
}

// The first feed is 17 + 3 + 40 + 2 = 62 bytes, still under the limit of 64 and without a blank
// line, so the reader waits. The next 30 bytes take it to 92, past 64, and it fails.
TEST(ConnectReplyReader, OversizedHeadFailsOnceTheLimitIsPassed) {
  ConnectReplyReader reader(64);
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(40, 'a') + "\r\n";
  EXPECT_EQ(reader.feed(head), ConnectReplyReader::State::kNeedMore);
  EXPECT_EQ(reader.feed(std::string(30, 'b')), ConnectReplyReader::State::kFailed);
  EXPECT_EQ(reader.error(), "proxy's answer to CONNECT: head exceeded 64 bytes; aborted");
  // A whole head just over the limit fails as well, not only one that
  // never ends.
  ConnectReplyReader whole(16);
  // The complete head is 19 bytes, so it fails against the limit of 16 even though its blank line
  // arrived.
  EXPECT_EQ(whole.feed("HTTP/1.1 200 OK\r\n\r\n"), ConnectReplyReader::State::kFailed);
}

// A scripted proxy: reads the request head, then sends its answer, then
// ends as told.
struct Script {
  // Bytes the proxy writes once it has read the request head; empty writes nothing.
  std::string answer;
  // kStay writes " and more" and then shuts down sending. kShutdown shuts down sending at once.
  // kClose closes the proxy's end with a reset.
  enum class End { kStay, kShutdown, kClose } end = End::kStay;
  // Copied into the client stream before the exchange. The "read fails" case sets the first field
  // and "write fails" the second.
  net::StreamFaults clientFaults;
};

struct Exchange {
  bool ok = false;
  std::string error;
  // Holds the whole request, because the client sends only the head and the loop stops at its
  // blank line.
  std::string request;  // what the proxy read
  std::string tunnel;   // what the client read through the tunnel afterwards
};

// Accumulates reads until the blank line that ends the head has arrived. On a read error it
// returns without answering, as the "write fails" case needs.
asio::awaitable<void> proxySide(net::MemoryStream& proxy, const Script& script, Exchange& out) {
  char buf[1024];
  while (out.request.find("\r\n\r\n") == std::string::npos) {
    net::IoResult r = co_await proxy.readSome(std::span<char>(buf));
    if (r.ec) co_return;
    out.request.append(buf, r.n);
  }
  if (!script.answer.empty()) co_await proxy.write(asio::buffer(script.answer));
  if (script.end == Script::End::kClose) proxy.close(/*reset=*/true);
  if (script.end == Script::End::kShutdown) co_await proxy.shutdownSend();
  if (script.end == Script::End::kStay) {
    const std::string more = " and more";
    co_await proxy.write(asio::buffer(more));
    co_await proxy.shutdownSend();
  }
}

// On success the result holds the bytes that came after the proxy's head. They are put in front of
// the stream so that reads return them before the stream's own bytes.
asio::awaitable<void> clientSide(std::unique_ptr<net::Stream> stream, Exchange& out) {
  auto r = co_await connectTunnel(*stream, "a.test:443", "Basic dTpw");
  out.ok = r.ok();
  if (!r.ok()) {
    out.error = r.error();
    co_return;
  }
  // Reading on through the stream with the leftover in front gives the
  // tunnel's bytes in order.
  auto tunnel = net::withPrefix(std::move(stream), std::move(*r));
  // A 3-byte buffer makes the reads cross from the leftover into the stream, so the test sees that
  // the order holds across that seam.
  char buf[3];
  for (;;) {
    net::IoResult rr = co_await tunnel->readSome(std::span<char>(buf));
    // The bytes are appended before the error check, so bytes delivered together with the final
    // error (eof after the proxy's shutdown) are kept.
    out.tunnel.append(buf, rr.n);
    if (rr.ec) break;
  }
}

// Both coroutines run on one thread of a private io_context and write into the same Exchange.
// run() returns once both have ended.
Exchange exchange(const Script& script) {
  asio::io_context io;
  Exchange out;
  auto [client, proxy] = net::memoryStreamPair(io.get_executor());
  client->faults() = script.clientFaults;
  asio::co_spawn(io, proxySide(*proxy, script, out), asio::detached);
  asio::co_spawn(io, clientSide(std::move(client), out), asio::detached);
  io.run();
  return out;
}

TEST(ConnectTunnel, OverAStream) {
  // "first" arrives in the same write as the 200 head, so it comes from the leftover, and " and
  // more" then comes from the stream.
  Exchange ok = exchange({"HTTP/1.1 200 OK\r\n\r\nfirst", Script::End::kStay, {}});
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.request, connectRequest("a.test:443", "Basic dTpw"));
  EXPECT_EQ(ok.tunnel, "first and more");

  // With nothing after the head the leftover is empty, and every tunnel byte comes from the
  // stream.
  Exchange exact = exchange({"HTTP/1.1 200 OK\r\n\r\n", Script::End::kStay, {}});
  EXPECT_TRUE(exact.ok) << exact.error;
  EXPECT_EQ(exact.tunnel, " and more");

  struct Case {
    std::string name;
    Script script;
    std::string error;
  } cases[] = {
      {"refused", {"HTTP/1.1 403 Forbidden\r\n\r\n", Script::End::kStay, {}}, "Forbidden"},
      {"no reason", {"HTTP/1.1 403\r\n\r\n", Script::End::kStay, {}}, "unknown status code"},
      {"ends at once",
       {"", Script::End::kShutdown, {}},
       "proxy closed the connection before its answer to CONNECT"},
      {"ends inside the head",
       {"HTTP/1.1 200 OK\r\nVia: x", Script::End::kShutdown, {}},
       "proxy closed the connection before its answer to CONNECT"},
      {"resets",
       {"HTTP/1.1 200", Script::End::kClose, {}},
       "read tcp memory:a->memory:b: read: connection reset by peer"},
      {"read fails",
       {"HTTP/1.1 200 OK\r\n\r\n", Script::End::kStay, {5, net::StreamFaults::kNever}},
       "read tcp memory:a->memory:b: read: Connection reset by peer"},
      {"write fails",
       {"", Script::End::kStay, {net::StreamFaults::kNever, 10}},
       "write tcp memory:a->memory:b: write: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    Exchange e = exchange(c.script);
    EXPECT_FALSE(e.ok) << c.name;
    EXPECT_EQ(e.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace http::client
