/*
 * Tests the TCP dialer by dialing for real and checking what comes back. dialOnce runs one dial on
 * a private io_context, driven by a runner thread for at most 20 seconds. It then reads the
 * socket's options into a Dialed record, or records the error text if the dial failed. The tests
 * check the default options on a connection, the wording of errors for refused and unresolvable
 * targets, and that ports above 65535 never reach a connect. They also check, through
 * dialAddresses, that a failed first endpoint starts the other family at once instead of after
 * fallbackDelay.
 */
#include "net/dial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

namespace net {
namespace {

using asio::ip::tcp;

// Outcome of one dial: error stays empty on success, and the option fields are only filled when a
// socket came back.
struct Dialed {
  std::string error;
  // Stays -1 when the dial failed.
  int fd = -1;
  bool noDelay = false, keepAlive = false, cloexec = false;
  int keepIdle = 0, keepInterval = 0;
};

// Dials on a private io_context and reports what the socket looks like.
Dialed dialOnce(std::string host, std::string port, DialSettings settings = {}) {
  asio::io_context io;
  // Captures host, port and settings by reference; this is sound because io runs to its end before
  // dialOnce returns.
  auto task = [&]() -> asio::awaitable<Dialed> {
    Dialed out;
    auto socket = co_await dial(host, port, std::make_shared<DialControl>(), settings);
    if (!socket) {
      out.error = socket.error();
      co_return out;
    }
    int fd = socket->native_handle();
    int value = 0;
    // One length serves every getsockopt below, since each option read here is int-sized.
    socklen_t len = sizeof value;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len);
    out.noDelay = value != 0;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    out.keepAlive = value != 0;
    // Read straight into the int fields, in the unit the kernel reports.
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &out.keepIdle, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &out.keepInterval, &len);
    // Close-on-exec is a descriptor flag, so it comes from fcntl(F_GETFD) rather than getsockopt.
    out.cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    out.fd = fd;
    co_return out;
  };
  // use_future lets this thread take the coroutine's result after the context has stopped.
  auto future = asio::co_spawn(io, task(), asio::use_future);
  // run_for caps a hanging dial at 20 seconds; after join the context has either finished the task
  // or given up.
  std::thread runner([&io] { io.run_for(std::chrono::seconds(20)); });
  runner.join();
  // The future is set just after the task's end, off the context's thread.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    Dialed out;
    out.error = "dial did not finish";
    return out;
  }
  return future.get();
}

TEST(Dial, ConnectionCarriesItsOptions) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor binds port 0 so the kernel picks a free one. The dial's connect completes through
  // the listen backlog, so no accept is needed.
  Dialed got = dialOnce("127.0.0.1", std::to_string(acceptor.local_endpoint().port()));
  ASSERT_EQ(got.error, "");
  EXPECT_TRUE(got.noDelay);
  EXPECT_TRUE(got.keepAlive);
  // Both keepalive timings are expected at 30 with a default DialSettings.
  EXPECT_EQ(got.keepIdle, 30);
  EXPECT_EQ(got.keepInterval, 30);
  EXPECT_TRUE(got.cloexec) << "connections must not leak into a started program";
}

TEST(Dial, ErrorTexts) {
  // Refusals name the address tried, with IPv6 in brackets. A failed lookup has no address, so the
  // text names only the host.
  EXPECT_EQ(dialOnce("127.0.0.1", "1").error, "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(dialOnce("::1", "1").error, "dial tcp [::1]:1: connect: connection refused");
  // Names under .invalid are reserved and never resolve, so the lookup error is certain.
  EXPECT_EQ(dialOnce("h.invalid", "80").error, "dial tcp: lookup h.invalid: no such host");
}

TEST(Dial, APortBeyondSixteenBitsIsNeverDialled) {
  // A port of 65536 and more must not wrap around to one that fits (here the
  // listener's own), whether the host is an address or a name.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Non-blocking, so the accept in the loop reports would_block instead of hanging when no
  // connection arrived.
  acceptor.non_blocking(true);
  const int port = acceptor.local_endpoint().port();
  // For example, a listener on 40000 gives "105536" and "171072". Both fall back to 40000 if cut
  // to 16 bits, so a wrongly accepted port would hit this very listener.
  const std::string wrapped = std::to_string(port + 65536);
  const std::string wrappedTwice = std::to_string(port + 2 * 65536);
  struct Case {
    std::string host, port, error;
  } cases[] = {
      {"127.0.0.1", wrapped, "dial tcp: address " + wrapped + ": invalid port"},
      {"localhost", wrapped, "dial tcp: address " + wrapped + ": invalid port"},
      {"127.0.0.1", wrappedTwice, "dial tcp: address " + wrappedTwice + ": invalid port"},
      {"127.0.0.1", "99999999999999999999", "dial tcp: address 99999999999999999999: invalid port"},
      // Leading zeros leave the number as it is.
      {"127.0.0.1", "000" + std::to_string(port), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialOnce(c.host, c.port).error, c.error) << c.host << " " << c.port;
    tcp::socket accepted(io);
    std::error_code ec;
    // Drains at most one connection per case. Rejected ports must leave nothing queued
    // (would_block); the leading-zero case must have connected, so its accept succeeds.
    acceptor.accept(accepted, ec);
    EXPECT_EQ(ec == asio::error::would_block, !c.error.empty())
        << "a refused port reached the listener: " << c.port;
  }
}

TEST(Dial, OtherFamilyStartsAtOnceWhenTheFirstFails) {
  // The first family is refused, and the other must not wait for its (here
  // very long) head start: the dial would outlast the test's limit.
  asio::io_context io;
  std::error_code ec;
  tcp::acceptor v6(io);
  v6.open(tcp::v6(), ec);
  // Each step runs only if the one before it succeeded, so any failure in opening, binding or
  // listening leaves ec set and skips the test.
  if (!ec) v6.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (!ec) v6.listen(16, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  tcp::acceptor v4(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto refusedV4 = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1);
  const auto openV6 = v6.local_endpoint();
  const auto openV4 = v4.local_endpoint();

  // The cases are: a refused IPv4 endpoint then an open IPv6 one; two refused IPv4 endpoints tried
  // in turn before IPv6; an open first endpoint that wins outright; and both families refused,
  // where the expected text is the IPv4 refusal.
  struct Case {
    std::vector<tcp::endpoint> endpoints;
    std::string error;
  } cases[] = {
      {{refusedV4, openV6}, ""},
      {{refusedV4, refusedV4, openV6}, ""},
      {{openV6, openV4}, ""},
      {{refusedV4, tcp::endpoint(asio::ip::make_address("::1"), 1)},
       "dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  for (const auto& c : cases) {
    asio::io_context dialIo;
    DialSettings settings;
    // A 60-second head start against a 10-second run: the future is ready only if the other family
    // started as soon as the first one failed.
    settings.fallbackDelay = std::chrono::milliseconds(60000);
    auto errorOf = [](std::vector<tcp::endpoint> endpoints,
                      DialSettings settings) -> asio::awaitable<std::string> {
      auto socket =
          co_await dialAddresses(std::move(endpoints), std::make_shared<DialControl>(), settings);
      co_return socket ? std::string() : socket.error();
    };
    auto future = asio::co_spawn(dialIo, errorOf(c.endpoints, settings), asio::use_future);
    dialIo.run_for(std::chrono::seconds(10));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the other family waited: case " << (&c - cases);
    EXPECT_EQ(future.get(), c.error);
  }
}

}  // namespace
}  // namespace net
