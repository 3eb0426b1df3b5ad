// The proxy end to end, on the side of its clients: what it refuses, what
// the server answers by itself, connection handling and the log.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace {

using e2e::ProxyRun;
using e2e::readReply;
using e2e::withoutDate;

// The expected 400 for a refused scheme, with the date value as "D" to match withoutDate.
// connection, when given, is a header line placed before the blank line. The length is computed
// from the body: for "ftp" the body is 32 bytes.
std::string refusal(const std::string& scheme, const std::string& version = "HTTP/1.1",
                    const std::string& connection = "") {
  std::string body = "unsupported protocal scheme " + scheme + "\n";
  return version + " 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n" +
         "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + connection + "\r\n" + body;
}

// Every case runs on one connection, so each refusal must leave it open for the next.
TEST(E2eProxyServer, RefusesEveryTargetThatIsNotAnHttpUrlAndKeepsTheConnection) {
  ProxyRun proxy;
  e2e::Socket s = proxy.connect();
  struct Case {
    std::string request;
    std::string scheme;
    std::string logged;  // the URL's text in the request's log line
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", "GET   /"},
      {"CONNECT example.test:443 HTTP/1.1\r\n\r\n", "", "CONNECT   //example.test:443"},
      {"GET ftp://files.test/a HTTP/1.1\r\nHost: x\r\n\r\n", "ftp", "GET   ftp://files.test/a"},
      {"GET httpx://a.test/ HTTP/1.1\r\nHost: x\r\n\r\n", "httpx", "GET   httpx://a.test/"},
      {"GET example.test:80 HTTP/1.1\r\nHost: x\r\n\r\n", "example.test", "GET   example.test:80"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "", "GET   *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(s.send(c.request));
    e2e::Reply r = readReply(s);
    // withoutDate replaces the Date value with "D" so that the whole reply can be compared.
    EXPECT_EQ(withoutDate(r.head) + r.body, refusal(c.scheme));
    EXPECT_TRUE(proxy.waitForLog("   " + c.logged + "\n"));
  }
  std::string messages = proxy.messages();
  // The refusals also reach the proxy's messages, along with a line that starts with the client's
  // address.
  EXPECT_NE(messages.find("\nunsupported protocal scheme \n"), std::string::npos) << messages;
  EXPECT_NE(messages.find("\nunsupported protocal scheme ftp\n"), std::string::npos);
  EXPECT_NE(messages.find("\n127.0.0.1:"), std::string::npos);
}

TEST(E2eProxyServer, AnswersOfTheServerItselfAreNotLogged) {
  ProxyRun proxy;
  struct Case {
    std::string request;
    std::string head;  // with the date replaced
    bool closes;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n", false},
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: "
       "0\r\n\r\n",
       true},
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header",
       true},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: unsupported protocol version\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: unsupported protocol version",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    e2e::Socket s = proxy.connect();
    ASSERT_TRUE(s.send(c.request));
    // Answers that close the connection are read to the end; the OPTIONS answer leaves the
    // connection open, so only its head is read.
    std::string got = c.closes ? s.readUntilClose() : s.readHead();
    EXPECT_EQ(withoutDate(got), c.head);
  }

  e2e::Socket big = proxy.connect();
  // 1 MiB plus 4 KiB of header field, which the proxy answers with 431.
  std::string huge =
      "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Big: " + std::string(1048576 + 4096, 'a') +
      "\r\n\r\n";
  // The result is not checked: the proxy may answer and close before all of it is sent.
  big.send(huge);
  EXPECT_EQ(big.readUntilClose(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");

  // None of these reached the handler: the log holds the announcement only.
  std::string messages = proxy.messages();
  // No line starting with a client address means no request got as far as the log.
  EXPECT_EQ(messages.find("\n127.0.0.1:"), std::string::npos) << messages;
}

TEST(E2eProxyServer, PipelinedRequestsAreAnsweredInOrder) {
  ProxyRun proxy;
  e2e::Socket s = proxy.connect();
  // Two requests in one send: the answers must come back in request order.
  ASSERT_TRUE(
      s.send("GET ftp://a/ HTTP/1.1\r\nHost: a\r\n\r\nGET gopher://b/ HTTP/1.1\r\nHost: "
             "b\r\n\r\n"));
  e2e::Reply first = readReply(s);
  e2e::Reply second = readReply(s);
  EXPECT_EQ(first.body, "unsupported protocal scheme ftp\n");
  EXPECT_EQ(second.body, "unsupported protocal scheme gopher\n");
}

TEST(E2eProxyServer, Http10KeepsTheConnectionOnlyWhenAsked) {
  ProxyRun proxy;
  {
    e2e::Socket s = proxy.connect();
    ASSERT_TRUE(s.send("GET / HTTP/1.0\r\n\r\n"));
    // Without keep-alive, HTTP/1.0 gets the refusal and then end of stream, which readUntilClose
    // waits for.
    EXPECT_EQ(withoutDate(s.readUntilClose()), refusal("", "HTTP/1.0"));
  }
  {
    e2e::Socket s = proxy.connect();
    ASSERT_TRUE(s.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    e2e::Reply r = readReply(s);
    // The proxy echoes "Connection: keep-alive" in its answer to an HTTP/1.0 client that asked for
    // it.
    EXPECT_EQ(withoutDate(r.head) + r.body, refusal("", "HTTP/1.0", "Connection: keep-alive\r\n"));
    ASSERT_TRUE(s.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    // A second request on the same connection proves that it stayed open.
    EXPECT_TRUE(readReply(s).complete);
  }
}

TEST(E2eProxyServer, AnIpv6ClientIsLoggedInBrackets) {
  e2e::WrapperRun run;
  run.writeScript("tembrosk.exe", "exec sleep 600");
  uint16_t port = e2e::freePort();
  ASSERT_TRUE(run.start({"-addr=[::1]:" + std::to_string(port)}));
  ASSERT_TRUE(run.waitForLog("Starting proxy server on [::1]:"));

  int fd = -1;
  // Up to 500 tries, 10 ms apart; the proxy logs its start a moment before it listens.
  for (int i = 0; i < 500; ++i) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    ::close(fd);
    fd = -1;
    usleep(10000);
  }
  ASSERT_GE(fd, 0);
  e2e::Socket s(fd);
  ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(readReply(s).complete);
  EXPECT_TRUE(run.waitForLog("[::1]:"));
  std::string messages = run.logMessages();
  EXPECT_NE(messages.find("\n[::1]:"), std::string::npos) << messages;
  EXPECT_NE(messages.find("   GET   /\n"), std::string::npos) << messages;
}

TEST(E2eProxyServer, APortAlreadyTakenEndsTheProgramWithStatusOne) {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back; the
  // socket keeps listening so that the proxy's bind fails.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  e2e::WrapperRun run;
  run.writeScript("tembrosk.exe", "exec sleep 600");
  ASSERT_TRUE(run.start({"-addr", addr}));
  EXPECT_EQ(run.waitExit(), e2e::exitCode(1));
  std::string messages = run.logMessages();
  // The start message, then the listen failure, as consecutive lines.
  EXPECT_NE(messages.find("Starting proxy server on " + addr + "\nListenAndServe:listen tcp " +
                          addr + ": bind: address already in use\n"),
            std::string::npos)
      << messages;
  ::close(taken);
}

// The descriptors a process holds.
int openDescriptors(int pid) {
  int n = 0;
  // Every entry in /proc/PID/fd except "." and ".." is one descriptor; 0 when the directory cannot
  // be read.
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(E2eProxyServer, RunningOutOfDescriptorsIsTransient) {
  // Once the proxy serves, its limit is set a few descriptors above what
  // it holds: clients then take the rest, and taking one more fails. That
  // is a pause and a retry, never the end of the proxy, whichever thread
  // the next client would have gone to.
  ProxyRun proxy;
  e2e::Socket first = proxy.connect();
  // One full request first, so the proxy has opened what it needs before its descriptors are
  // counted.
  ASSERT_TRUE(first.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(readReply(first).head.substr(0, 15), "HTTP/1.1 200 OK");
  const int pid = proxy.run().pid();
  const int held = openDescriptors(pid);
  ASSERT_GT(held, 3);
  rlimit before{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  // The soft limit is six above the count, with the hard limit unchanged, so the twelve idle
  // clients below run the proxy out.
  rlimit limit{rlim_t(held + 6), before.rlim_max};  // the hard limit stays
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<e2e::Socket> idle;
  for (int i = 0; i < 12; ++i) {
    e2e::Socket s;
    ASSERT_TRUE(s.connect(proxy.port()));
    idle.push_back(std::move(s));
  }
  EXPECT_TRUE(proxy.waitForLog("too many open files; retrying in ")) << proxy.messages();
  // The old limit back before the clients leave: the sanitizers' own checks
  // need a descriptor now and then, and would fail for want of one.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  // waitExit with zero time reports whether the proxy has already exited; it must not have.
  EXPECT_FALSE(proxy.run().waitExit(std::chrono::milliseconds(0))) << proxy.messages();
  // Closing the idle clients and the first one frees descriptors, so the next accept can succeed.
  idle.clear();
  first.close();

  e2e::Socket again = proxy.connect();
  ASSERT_TRUE(again.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(readReply(again).head.substr(0, 15), "HTTP/1.1 200 OK") << proxy.messages();
  EXPECT_FALSE(proxy.run().waitExit(std::chrono::milliseconds(50))) << proxy.messages();
  // "ListenAndServe:" starts the message of a fatal listen error, as the port-taken test shows.
  EXPECT_EQ(proxy.messages().find("ListenAndServe:"), std::string::npos) << proxy.messages();
}

}  // namespace
