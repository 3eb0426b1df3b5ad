// Connecting through a proxy over loopback TCP: a scripted proxy that
// answers CONNECT and sends the target's first bytes in the same segment,
// a SOCKS5 proxy, and a proxy that can't be reached.
#include "http/client/proxy_connect.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "http/client/connect_tunnel.hpp"

namespace http::client {
namespace {

using asio::ip::tcp;
using namespace std::string_literals;

// Both coroutines fill this: the client sets error when connecting fails and tunnel from its
// reads, and the proxy sets request.
struct Outcome {
  std::string error;
  std::string request;  // what the proxy read before it answered
  std::string tunnel;   // what the client then read through the stream
};

// One proxy connection: for each step, reads so many bytes and answers;
// then ends its sending side.
struct Step {
  std::size_t read;
  std::string answer;
};

// Accepts one connection. For each step it waits until exactly step.read bytes have arrived,
// because async_read completes only when the buffer is full, and then writes the answer. Shutting
// down the sending side at the end is what makes the client's read loop stop with an error code.
asio::awaitable<void> scriptedProxy(tcp::acceptor& acceptor, std::vector<Step> steps,
                                    Outcome& out) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  for (const Step& step : steps) {
    const std::string& answer = step.answer;
    std::string got(step.read, '\0');
    std::size_t n = co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
    out.request.append(got.data(), n);
    co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
  }
  s.shutdown(tcp::socket::shutdown_send);
}

// Connects through the proxy to port 443 of a.test and reads until the first error. Bytes that
// come with that error are appended before the loop breaks, so tunnel holds everything the proxy
// sent after its reply.
asio::awaitable<void> client(UpstreamProxy proxy, bool https, Outcome& out) {
  auto stream = co_await connectThroughProxy(
      proxy, https, "a.test", "443", std::make_shared<net::DialControl>(), [](net::Stream*) {});
  if (!stream) {
    out.error = stream.error();
    co_return;
  }
  char buf[64];
  for (;;) {
    net::IoResult r = co_await (*stream)->readSome(std::span<char>(buf));
    out.tunnel.append(buf, r.n);
    if (r.ec) break;
  }
}

UpstreamProxy proxyAt(UpstreamProxy::Kind kind, uint16_t port) {
  UpstreamProxy p;
  p.kind = kind;
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  return p;
}

// Port 0 lets the system choose a free loopback port. Both coroutines run on one io_context for at
// most 20 seconds, and the test fails if the client has not finished by then. The proxy's
// exception is dropped by its completion handler.
Outcome run(UpstreamProxy::Kind kind, std::vector<Step> steps, bool https = true) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Outcome out;
  asio::co_spawn(io, scriptedProxy(acceptor, std::move(steps), out), [](std::exception_ptr) {});
  auto done = asio::co_spawn(
      io, client(proxyAt(kind, acceptor.local_endpoint().port()), https, out), asio::use_future);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return out;
}

TEST(ProxyConnect, TunnelBytesThatCameWithTheAnswerComeFirst) {
  // The proxy reads exactly the length of the expected CONNECT request. Only then does it send the
  // status line and the tunnel bytes, in one write.
  const std::string connect = connectRequest("a.test:443", "");
  Outcome o = run(UpstreamProxy::Kind::kHttp,
                  {{connect.size(), "HTTP/1.1 200 Connection established\r\n\r\nfirst bytes"}});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.request, connect);
  EXPECT_EQ(o.tunnel, "first bytes");

  Outcome refused =
      run(UpstreamProxy::Kind::kHttp, {{connect.size(), "HTTP/1.1 403 Forbidden\r\n\r\n"}});
  // The refusal's error text is the reason phrase from the status line.
  EXPECT_EQ(refused.error, "Forbidden");
}

TEST(ProxyConnect, SocksTunnelToTheTargetsName) {
  // https is false here. The proxy first reads the 3-byte greeting, then the 13-byte connect
  // request: 4 header bytes, a length byte of 6, the six bytes of a.test, and the port 443 as 0x01
  // 0xbb (1*256+187).
  Outcome o =
      run(UpstreamProxy::Kind::kSocks5,
          {{3, "\x05\x00"s}, {13, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s + "target speaks"}},
          false);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.request, "\x05\x01\x00"s +
                           "\x05\x01\x00\x03\x06"
                           "a.test\x01\xbb"s);
  EXPECT_EQ(o.tunnel, "target speaks");
}

TEST(ProxyConnect, AProxyThatCannotBeReached) {
  asio::io_context io;
  uint16_t port;
  {
    // The acceptor is destroyed at the end of this block, so nothing listens on the port it was
    // given when the client dials it.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = closed.local_endpoint().port();
  }
  Outcome out;
  auto done = asio::co_spawn(io, client(proxyAt(UpstreamProxy::Kind::kHttp, port), true, out),
                             asio::use_future);
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(out.error, "proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(port) +
                           ": connect: connection refused");
}

}  // namespace
}  // namespace http::client
