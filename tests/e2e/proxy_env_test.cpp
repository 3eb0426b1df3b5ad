// The upstream route end to end: the program under the environment's proxy
// settings, going through real proxies (tinyproxy for HTTP and CONNECT,
// microsocks for SOCKS5) and scripted ones on loopback, and straight to
// loopback targets whatever the settings say.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/peers.hpp"
#include "e2e/proxy_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::PeerProcess;
using e2e::ProxyRun;
using e2e::readReply;
using e2e::ScriptedServer;
using e2e::Socket;
using e2e::TempDir;
using Env = std::vector<e2e::WrapperRun::Env>;

// The variables that choose the route, all unset but the given ones, so
// that the tests do not depend on the environment they run in.
Env routeEnv(const Env& set) {
  Env env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD"}) {
    env.push_back({name, std::nullopt});
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

std::string readRequestHead(Socket& s) {
  return s.readHead();
}

// An origin that answers one request with a short body naming itself.
ScriptedServer::Script origin(const std::string& body) {
  return [body](Socket& s) {
    if (readRequestHead(s).empty()) return;
    s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
}

e2e::Reply get(ProxyRun& proxy, const std::string& url) {
  Socket s = proxy.connect();
  EXPECT_TRUE(s.send("GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  return readReply(s);
}

std::string status(const e2e::Reply& r) {
  return r.head.substr(0, r.head.find("\r\n"));
}

// tinyproxy on a loopback port, with Basic credentials when given.
struct Tinyproxy {
  Tinyproxy(const TempDir& dir, const std::string& credentials) : port(e2e::freePort()) {
    std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nPidFile \"" +
                       dir.file("tinyproxy.pid") + "\"\nLogFile \"" + dir.file("tinyproxy.log") +
                       "\"\nLogLevel Info\nMaxClients 20\nTimeout 30\n";
    if (!credentials.empty()) conf += "BasicAuth " + credentials + "\n";
    dir.write("tinyproxy.conf", conf);
    process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, dir.path(),
        "tinyproxy");
    EXPECT_TRUE(process->waitListening(port)) << process->output();
  }
  std::string log(const TempDir& dir) const {
    std::ifstream in(dir.file("tinyproxy.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  uint16_t port;
  std::unique_ptr<PeerProcess> process;
};

// microsocks on a loopback port, with a user name and password when given.
struct Microsocks {
  Microsocks(const TempDir& dir, const std::string& user, const std::string& password)
      : port(e2e::freePort()) {
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    process = std::make_unique<PeerProcess>(argv, dir.path(), "microsocks");
    EXPECT_TRUE(process->waitListening(port)) << process->output();
  }
  uint16_t port;
  std::unique_ptr<PeerProcess> process;
};

// An HTTPS origin for `name` with a test CA: serves the files of its
// directory, one request per connection.
struct TlsOrigin {
  TlsOrigin(const TempDir& dir, const std::string& name) : port(e2e::freePort()) {
    ok = e2e::makeCertificates(dir.path(), name);
    dir.write("hello.txt", "hello over TLS\n");
    process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept",
                                 "127.0.0.1:" + std::to_string(port), "-cert",
                                 dir.file("server.pem"), "-key", dir.file("server.key"), "-WWW"},
        dir.path(), "s_server");
    ok = ok && process->waitListening(port);
    EXPECT_TRUE(ok) << process->output();
  }
  bool ok = false;
  uint16_t port;
  std::unique_ptr<PeerProcess> process;
};

// TLS in front of a proxy, with the certificate that TlsOrigin made: the
// pair is an "https" proxy.
struct TlsFront {
  TlsFront(const TempDir& dir, uint16_t to) : port(e2e::freePort()) {
    process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"socat",
                                 "OPENSSL-LISTEN:" + std::to_string(port) +
                                     ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                     dir.file("server.pem") + ",key=" + dir.file("server.key"),
                                 "TCP:127.0.0.1:" + std::to_string(to)},
        dir.path(), "socat");
    EXPECT_TRUE(process->waitListening(port)) << process->output();
  }
  uint16_t port;
  std::unique_ptr<PeerProcess> process;
};

class E2eProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    name = e2e::loopbackName();
    if (name.empty()) {
      GTEST_SKIP() << "this machine's name does not resolve to loopback addresses only";
    }
  }
  std::string name;  // a target that the program does not reach directly by itself
  TempDir dir;
};

TEST_F(E2eProxyEnv, HttpTargetsThroughTinyproxyWithAndWithoutCredentials) {
  ScriptedServer upstream(origin("from the origin"));
  const std::string url = "http://" + name + ":" + std::to_string(upstream.port()) + "/page";
  {
    Tinyproxy tinyproxy(dir, "");
    ProxyRun proxy(routeEnv({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(tinyproxy.port)}}));
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(status(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "from the origin");
    ASSERT_TRUE(upstream.waitForFinished(1));
    // tinyproxy marks what it forwards.
    EXPECT_NE(upstream.received().at(0).find(" (tinyproxy/"), std::string::npos)
        << upstream.received().at(0);
  }
  Tinyproxy guarded(dir, "alice s3cret");
  {
    ProxyRun proxy(routeEnv(
        {{"http_proxy", "http://alice:s3cret@127.0.0.1:" + std::to_string(guarded.port)}}));
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(status(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "from the origin");
  }
  {
    // Without credentials the proxy's own refusal is the answer.
    ProxyRun proxy(routeEnv({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(guarded.port)}}));
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(status(r).substr(0, 12), "HTTP/1.1 407");
    EXPECT_TRUE(proxy.waitForLog("   407 Proxy Authentication Required\n")) << proxy.messages();
  }
}

TEST_F(E2eProxyEnv, HttpsTargetsThroughATinyproxyTunnel) {
  TlsOrigin tls(dir, name);
  ASSERT_TRUE(tls.ok);
  Tinyproxy guarded(dir, "alice s3cret");
  const std::string url = "https://" + name + ":" + std::to_string(tls.port) + "/hello.txt";
  const std::string proxyAt = "127.0.0.1:" + std::to_string(guarded.port);
  {
    ProxyRun proxy(routeEnv({{"HTTPS_PROXY", "http://alice:s3cret@" + proxyAt},
                             {"HTTP_PROXY", "http://127.0.0.1:1"},
                             {"SSL_CERT_FILE", dir.file("ca.pem")}}));
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(status(r), "HTTP/1.1 200 OK") << r.body;
    EXPECT_EQ(r.body, "hello over TLS\n");
    EXPECT_NE(guarded.log(dir).find("CONNECT " + name + ":" + std::to_string(tls.port)),
              std::string::npos)
        << guarded.log(dir);
  }
  {
    // https_proxy, and HTTP_PROXY when both HTTPS ones are empty, serve
    // https targets too.
    ProxyRun proxy(routeEnv({{"HTTPS_PROXY", ""},
                             {"https_proxy", ""},
                             {"HTTP_PROXY", "http://alice:s3cret@" + proxyAt},
                             {"SSL_CERT_FILE", dir.file("ca.pem")}}));
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(r.body, "hello over TLS\n");
  }
  {
    // A refused CONNECT fails the send with the proxy's status text.
    ProxyRun proxy(routeEnv({{"https_proxy", proxyAt}, {"SSL_CERT_FILE", dir.file("ca.pem")}}));
    e2e::Reply r = get(proxy, url);
    const std::string error = "Get " + url + ": Proxy Authentication Required";
    EXPECT_EQ(status(r), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(r.body, error + "\n");
    EXPECT_TRUE(proxy.waitForLog("\nServeHTTP:" + error + "\n")) << proxy.messages();
  }
}

TEST_F(E2eProxyEnv, ThroughAnHttpsProxy) {
  ScriptedServer upstream(origin("from the origin"));
  TlsOrigin tls(dir, name);
  ASSERT_TRUE(tls.ok);
  Tinyproxy guarded(dir, "alice s3cret");
  TlsFront front(dir, guarded.port);
  // The proxy's certificate is checked like an origin's: for its name.
  const std::string value = "https://alice:s3cret@" + name + ":" + std::to_string(front.port);
  ProxyRun proxy(routeEnv(
      {{"HTTP_PROXY", value}, {"HTTPS_PROXY", value}, {"SSL_CERT_FILE", dir.file("ca.pem")}}));
  e2e::Reply r = get(proxy, "http://" + name + ":" + std::to_string(upstream.port()) + "/");
  EXPECT_EQ(status(r), "HTTP/1.1 200 OK") << r.body;
  EXPECT_EQ(r.body, "from the origin");
  // TLS to the origin inside TLS to the proxy.
  r = get(proxy, "https://" + name + ":" + std::to_string(tls.port) + "/hello.txt");
  EXPECT_EQ(status(r), "HTTP/1.1 200 OK") << r.body;
  EXPECT_EQ(r.body, "hello over TLS\n");

  // Without the test CA the proxy itself is not trusted.
  ProxyRun untrusting(routeEnv({{"HTTP_PROXY", value}, {"SSL_CERT_FILE", dir.file("none.pem")}}));
  r = get(untrusting, "http://" + name + ":" + std::to_string(upstream.port()) + "/");
  EXPECT_EQ(status(r), "HTTP/1.1 502 Bad Gateway");
  EXPECT_NE(r.body.find(": proxyconnect tcp: x509: "), std::string::npos) << r.body;
}

TEST_F(E2eProxyEnv, ThroughMicrosocksWithAndWithoutCredentials) {
  ScriptedServer upstream(origin("via socks"));
  TlsOrigin tls(dir, name);
  ASSERT_TRUE(tls.ok);
  const std::string httpUrl = "http://" + name + ":" + std::to_string(upstream.port()) + "/";
  const std::string httpsUrl = "https://" + name + ":" + std::to_string(tls.port) + "/hello.txt";
  {
    Microsocks socks(dir, "", "");
    const std::string value = "socks5://127.0.0.1:" + std::to_string(socks.port);
    ProxyRun proxy(routeEnv(
        {{"HTTP_PROXY", value}, {"HTTPS_PROXY", value}, {"SSL_CERT_FILE", dir.file("ca.pem")}}));
    e2e::Reply r = get(proxy, httpUrl);
    EXPECT_EQ(status(r), "HTTP/1.1 200 OK") << r.body;
    EXPECT_EQ(r.body, "via socks");
    r = get(proxy, httpsUrl);
    EXPECT_EQ(status(r), "HTTP/1.1 200 OK") << r.body;
    EXPECT_EQ(r.body, "hello over TLS\n");
  }
  Microsocks guarded(dir, "bob", "pw");
  {
    ProxyRun proxy(
        routeEnv({{"HTTPS_PROXY", "socks5://bob:pw@127.0.0.1:" + std::to_string(guarded.port)},
                  {"SSL_CERT_FILE", dir.file("ca.pem")}}));
    e2e::Reply r = get(proxy, httpsUrl);
    EXPECT_EQ(status(r), "HTTP/1.1 200 OK") << r.body;
    EXPECT_EQ(r.body, "hello over TLS\n");
  }
  struct Case {
    std::string value;
    std::string cause;
  } cases[] = {
      {"socks5://bob:wrong@127.0.0.1:" + std::to_string(guarded.port),
       "socks5: user name and password rejected by the proxy"},
      {"socks5://127.0.0.1:" + std::to_string(guarded.port),
       "socks5: the proxy requires authentication"},
  };
  for (const auto& c : cases) {
    ProxyRun proxy(routeEnv({{"HTTP_PROXY", c.value}}));
    e2e::Reply r = get(proxy, httpUrl);
    EXPECT_EQ(status(r), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(r.body, "Get " + httpUrl + ": " + c.cause + "\n");
    EXPECT_TRUE(proxy.waitForLog("\nServeHTTP:Get " + httpUrl + ": " + c.cause + "\n"));
  }
}

// Scripted proxies show the exact bytes the program sends them, and answer
// what no well-behaved proxy would.
TEST(E2eProxyEnvScripted, RequestsToAnHttpProxyAndItsTunnels) {
  ScriptedServer httpProxy([](Socket& s) {
    if (s.readHead().empty()) return;
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ScriptedServer refusing([](Socket& s) {
    if (s.readHead().empty()) return;
    s.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  ScriptedServer closing([](Socket& s) { s.readHead(); });

  ProxyRun proxy(routeEnv({{"HTTP_PROXY", "http://alice:s3cret@" + httpProxy.hostPort()}}));
  e2e::Reply r = get(proxy, "http://origin.test:81/p?q=1");
  EXPECT_EQ(r.body, "ok");
  ASSERT_TRUE(httpProxy.waitForFinished(1));
  EXPECT_EQ(httpProxy.received().at(0),
            "GET http://origin.test:81/p?q=1 HTTP/1.1\r\nHost: origin.test:81\r\n"
            "User-Agent: Quarnfell/1.0\r\nConnection: close\r\nX-Forwarded-For: 127.0.0.1\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\nAccept-Encoding: gzip\r\n\r\n");

  struct Case {
    const ScriptedServer& server;
    std::string cause;
    std::string connect;
  } cases[] = {
      {refusing, "Forbidden",
       "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n"
       "User-Agent: Quarnfell/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
      {closing, "proxy closed the connection before its answer to CONNECT",
       "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n"
       "User-Agent: Quarnfell/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ProxyRun tunnelling(routeEnv({{"HTTPS_PROXY", "http://alice:s3cret@" + c.server.hostPort()}}));
    e2e::Reply refused = get(tunnelling, "https://origin.test/");
    const std::string error = "Get https://origin.test/: " + c.cause;
    EXPECT_EQ(status(refused), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(refused.body, error + "\n");
    EXPECT_TRUE(tunnelling.waitForLog("\nServeHTTP:" + error + "\n")) << tunnelling.messages();
    ASSERT_TRUE(c.server.waitForFinished(1));
    EXPECT_EQ(c.server.received().at(0), c.connect);
  }
}

TEST(E2eProxyEnvScripted, LoopbackTargetsAndTheProxysOwnAddressGoDirect) {
  ScriptedServer upstream([](Socket& s) {
    while (!s.readHead().empty()) s.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  const uint16_t closed = e2e::freePort();
  const std::string failing = "127.0.0.1:" + std::to_string(closed);
  ProxyRun proxy(routeEnv({{"HTTP_PROXY", failing}, {"HTTPS_PROXY", failing}}));
  const std::string port = std::to_string(upstream.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
                                 "http://LOCALHOST:" + port + "/"}) {
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(r.body, "direct") << url;
  }
  // The program's own address: it answers the forwarded request itself,
  // refusing its path-only target.
  e2e::Reply self = get(proxy, proxy.url() + "/");
  EXPECT_EQ(status(self), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(self.body, "unsupported protocal scheme \n");

  // Any other target goes to the proxy that can't be reached.
  e2e::Reply r = get(proxy, "http://origin.test/");
  const std::string error = "Get http://origin.test/: proxyconnect tcp: dial tcp " + failing +
                            ": connect: connection refused";
  EXPECT_EQ(r.body, error + "\n");
  EXPECT_TRUE(proxy.waitForLog("\nServeHTTP:" + error + "\n"));
}

TEST(E2eProxyEnvScripted, NoProxyAndCgiSettings) {
  ScriptedServer upstream([](Socket& s) {
    while (!s.readHead().empty()) s.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  const std::string name = e2e::loopbackName();
  if (name.empty()) GTEST_SKIP() << "this machine's name does not resolve to loopback only";
  const std::string failing = "127.0.0.1:" + std::to_string(e2e::freePort());
  const std::string url = "http://" + name + ":" + std::to_string(upstream.port()) + "/";
  {
    ProxyRun proxy(routeEnv({{"HTTP_PROXY", failing}, {"no_proxy", " other.test, " + name}}));
    EXPECT_EQ(get(proxy, url).body, "direct");
  }
  {
    ProxyRun proxy(routeEnv({{"HTTP_PROXY", failing}, {"NO_PROXY", "*"}}));
    EXPECT_EQ(get(proxy, url).body, "direct");
  }
  {
    ProxyRun proxy(routeEnv({{"HTTP_PROXY", failing}, {"REQUEST_METHOD", "GET"}}));
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(status(r), "HTTP/1.1 502 Bad Gateway");
    EXPECT_NE(r.body.find("refusing the HTTP proxy variable of the environment"), std::string::npos)
        << r.body;
  }
  {
    ProxyRun proxy(routeEnv({{"HTTP_PROXY", "h.test:port"}}));
    e2e::Reply r = get(proxy, url);
    EXPECT_EQ(r.body, "Get " + url +
                          ": invalid proxy address \"h.test:port\": invalid port \":port\" after "
                          "host\n");
  }
}

}  // namespace
