/*
 * Tests the listening side: how listen addresses are parsed and resolved, how listening sockets
 * are set up, and how accepted peers are printed. resolveListenAddress must return exact error
 * texts and, on success, the address text and whether it is unspecified. listenTcp must give a
 * close-on-exec socket without SO_REUSEADDR, so a second listen on a used port fails. An
 * unspecified address must yield a dual-stack IPv6 socket whose IPv4 peers print as plain IPv4.
 * The last two tests cover endpointText formatting and the sorting of accept errno values into
 * fault kinds.
 */
#include "net/listen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <cerrno>

namespace {

// An invalid port's text names only the port, and an unknown service is named as "tcp/NAME".
// Malformed splits quote the whole address.
TEST(ListenAddress, Errors) {
  struct Case {
    const char* addr;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"nosuchhost.invalid:80", "listen tcp: lookup nosuchhost.invalid: no such host"},
  };
  for (const Case& c : cases) {
    auto r = net::resolveListenAddress(c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error(), c.error) << c.addr;
  }
}

// An empty address means ":80", a missing port means 0, and a leading "+" is accepted. "localhost"
// takes its first IPv4 address.
TEST(ListenAddress, Forms) {
  struct Case {
    const char* addr;
    const char* text;
    bool unspecified;
  } cases[] = {
      {"", ":80", true},
      {":http", ":80", true},
      {":8080", ":8080", true},
      {"0.0.0.0:81", "0.0.0.0:81", true},
      {"[::]:82", "[::]:82", true},
      {"127.0.0.1:", "127.0.0.1:0", false},
      {"127.0.0.1:+83", "127.0.0.1:83", false},
      {"[::1]:84", "[::1]:84", false},
      {"localhost:85", "127.0.0.1:85", false},  // the first IPv4 address of the name
  };
  for (const Case& c : cases) {
    auto r = net::resolveListenAddress(c.addr);
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error();
    EXPECT_EQ(r->text, c.text) << c.addr;
    EXPECT_EQ(r->unspecified, c.unspecified) << c.addr;
  }
}

TEST(Listen, SocketIsNotInheritedAndPortInUseFails) {
  asio::io_context ioc;
  auto first = net::listenTcp(ioc, "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error();
  int flags = ::fcntl(first->native_handle(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  // Starts at 1, so a failed getsockopt also fails the check below.
  int reuse = 1;
  socklen_t len = sizeof reuse;
  ::getsockopt(first->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  // With SO_REUSEADDR off, the second listen on the same port below must fail at bind.
  EXPECT_EQ(reuse, 0);

  std::string port = std::to_string(first->local_endpoint().port());
  auto second = net::listenTcp(ioc, "127.0.0.1:" + port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

TEST(Listen, UnspecifiedAddressTakesBothFamilies) {
  asio::io_context ioc;
  auto acceptor = net::listenTcp(ioc, ":0");
  ASSERT_TRUE(acceptor.ok()) << acceptor.error();
  // The unspecified address may come back as IPv4 on a host without IPv6; the dual-stack checks
  // then do not apply.
  if (!acceptor->local_endpoint().address().is_v6()) GTEST_SKIP() << "no IPv6 on this system";
  // Starts at 1, so only a successful read of 0 passes.
  int v6only = 1;
  socklen_t len = sizeof v6only;
  ::getsockopt(acceptor->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
  EXPECT_EQ(v6only, 0);

  // An IPv4 client of the IPv6 socket shows as IPv4.
  asio::ip::tcp::socket client(ioc);
  // The blocking connect completes through the backlog before anything is accepted.
  client.connect({asio::ip::make_address("127.0.0.1"), acceptor->local_endpoint().port()});
  int fd = net::acceptOne(acceptor->native_handle());
  // A negative result with EAGAIN means the connection is not yet queued. The test waits once for
  // readability and retries.
  if (fd < 0 && errno == EAGAIN) {
    acceptor->wait(asio::socket_base::wait_read);
    fd = net::acceptOne(acceptor->native_handle());
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // Adopting the descriptor as an IPv6 socket makes the peer an IPv4-mapped address, which
  // endpointText must print as plain IPv4.
  asio::ip::tcp::socket accepted(ioc, asio::ip::tcp::v6(), fd);
  EXPECT_EQ(net::endpointText(accepted.remote_endpoint()),
            "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
}

TEST(Listen, EndpointTexts) {
  using asio::ip::make_address;
  EXPECT_EQ(net::endpointText({make_address("::1"), 80}), "[::1]:80");
  // Two zero runs of equal length: the first one is compressed.
  EXPECT_EQ(net::endpointText({make_address("2001:db8:0:0:1:0:0:1"), 1}), "[2001:db8::1:0:0:1]:1");
  EXPECT_EQ(net::endpointText({make_address("::ffff:10.0.0.1"), 2}), "10.0.0.1:2");
}

TEST(Listen, AcceptFaults) {
  // ECONNABORTED drops one connection. Resource and interruption errors are transient, EAGAIN
  // means wait, and a bad or invalid descriptor is fatal.
  EXPECT_EQ(net::classifyAcceptErrno(ECONNABORTED), net::AcceptFault::kDropped);
  for (int e : {EINTR, EMFILE, ENFILE, ETIMEDOUT, ECONNRESET}) {
    EXPECT_EQ(net::classifyAcceptErrno(e), net::AcceptFault::kTransient) << e;
  }
  EXPECT_EQ(net::classifyAcceptErrno(EAGAIN), net::AcceptFault::kWait);
  EXPECT_EQ(net::classifyAcceptErrno(EBADF), net::AcceptFault::kFatal);
  EXPECT_EQ(net::classifyAcceptErrno(EINVAL), net::AcceptFault::kFatal);
}

}  // namespace
