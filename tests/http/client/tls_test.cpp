// The client over TLS against an in-process TLS server on loopback, with a
// test CA made at start-up and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using qftest::fetch;
using qftest::makeRequest;
using qftest::Peer;
using qftest::run;
using qftest::ScriptServer;

// SetUp sets this once, and the server scripts read their PEM files from it. TearDown removes the
// whole directory.
std::filesystem::path certDir;

// Makes the CA, a server certificate for "localhost" signed by it, and a
// self-signed one, then trusts the CA for the whole test program. It runs
// before any test, so before the client's TLS context reads the variable.
class TlsEnvironment : public testing::Environment {
 public:
  // If mkdtemp or any openssl command fails, the ASSERTs stop the setup. The commands' output is
  // thrown away, so the failing command printed with the assertion is the only clue.
  void SetUp() override {
    // The test servers write with OpenSSL, which sends without MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X's in place, so the template must be a writable array, not a string
    // literal.
    char dirTemplate[] = "/tmp/qf-client-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    certDir = dirTemplate;
    // The extension file is applied when the CA signs server.pem. It gives that certificate the
    // DNS name localhost, which the name checks below depend on.
    std::ofstream(certDir / "san.ext") << "subjectAltName=DNS:localhost\n";
    const std::string d = certDir.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the CA pair first, then the server key and request, then the CA signing
    // that request. An independent self-signed pair follows for the unknown-authority case.
    const std::string commands[] = {
        "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=QfTestCA -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign",
        "openssl req" + key + " -keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=localhost",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/san.ext",
        "openssl req -x509" + key + " -keyout " + d + "/self.key -out " + d +
            "/self.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost",
    };
    for (const auto& command : commands) {
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    // The overwrite flag is 1, so any SSL_CERT_FILE already in the environment is replaced.
    setenv("SSL_CERT_FILE", (certDir / "ca.pem").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(certDir); }
};

// The initializer registers the environment while the program starts, before RUN_ALL_TESTS. gtest
// then owns the pointer.
[[maybe_unused]] testing::Environment* const kTlsEnvironment =
    testing::AddGlobalTestEnvironment(new TlsEnvironment);

// ALPN callback that accepts only h2. The server's list is in wire format, a length byte and then
// the name, hence 3 bytes. If the client offered no h2, the extension is not acknowledged.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  static const unsigned char kH2[] = "\x02h2";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kH2, 3, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A TLS server answering each request with "secure".
ScriptServer::Script tlsServer(std::string certName, bool offerH2 = false) {
  // Each connection gets its own SSL_CTX and SSL, both freed before the socket is closed. The
  // 5-second receive timeout stops SSL_accept and SSL_read from waiting forever. Only the request
  // head is read, and a failed handshake goes straight to cleanup.
  return [certName, offerH2](Peer& peer, int) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, (certDir / (certName + ".pem")).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (certDir / (certName + ".key")).c_str(), SSL_FILETYPE_PEM);
    if (offerH2) SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, peer.fd());
    timeval limit{5, 0};
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    peer.close();
  };
}

// A TLS server that answers the first request with `answer`, then ends the
// connection with close_notify or cuts it without.
ScriptServer::Script tlsAnswering(std::string answer, bool closeNotify) {
  return [answer, closeNotify](Peer& peer, int) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, (certDir / "server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (certDir / "server.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, peer.fd());
    timeval limit{5, 0};
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      // Without SSL_shutdown, the socket is closed with no close_notify sent.
      if (closeNotify) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    peer.close();
  };
}

TEST(ClientTls, ABodyCutWithoutCloseNotifyIsBroken) {
  // Without close_notify an attacker may have cut the connection: a body
  // framed by the end, or one still owed bytes, is not whole.
  struct Case {
    std::string answer;
    bool closeNotify;
    bool clean;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nsecure", true, true},
      {"HTTP/1.1 200 OK\r\n\r\nsecure", false, false},
      {"HTTP/1.0 200 OK\r\n\r\nsecure", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsecure", false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecure\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure", false, true},
  };
  // Without close_notify, only a Content-Length body that arrived in full stays clean. A body
  // ended by the connection, one still short of its length, or one missing its last chunk gets a
  // body error, yet the bytes read are still returned.
  for (const auto& c : cases) {
    ScriptServer server(tlsAnswering(c.answer, c.closeNotify));
    auto request = makeRequest("GET", "https://localhost:" + std::to_string(server.port()) + "/");
    auto got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.body, "secure") << c.answer;
    EXPECT_EQ(got.bodyError.empty(), c.clean) << c.answer << " -> " << got.bodyError;
  }
}

TEST(ClientTls, SucceedsAgainstATrustedServer) {
  ScriptServer server(tlsServer("server"));
  auto request = makeRequest("GET", "https://localhost:" + std::to_string(server.port()) + "/");
  auto got = run(fetch(request));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "secure");
  EXPECT_EQ(got.bodyError, "");
}

TEST(ClientTls, HandshakeFailures) {
  struct Case {
    std::string cert;
    std::string host;
    bool h2;
    std::string cause;
  } cases[] = {
      {"self", "localhost", false, "x509: certificate signed by unknown authority"},
      {"server", "127.0.0.1", false, "x509: certificate is valid for localhost, not 127.0.0.1"},
      // Selects "h2", then speaks HTTP/1.1 and closes.
      {"server", "localhost", true, "http2: server closed the connection"},
  };
  // Each error is "Get", the URL, then the cause: an unknown issuer, an IP literal that a DNS-only
  // certificate does not cover, and a server that selects h2 but answers in HTTP/1.1.
  for (const auto& c : cases) {
    ScriptServer server(tlsServer(c.cert, c.h2));
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    auto request = makeRequest("GET", url);
    auto got = run(fetch(request));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "Get " + url + ": " + c.cause);
  }
}

TEST(ClientTls, AnAddressWithAZoneIsCheckedAsTheAddress) {
  // The zone is written as %25 in the URL and shows decoded as %lo in the error. The host is
  // checked as an address, so the localhost certificate does not match it.
  ScriptServer server(tlsServer("server"), /*ipv6=*/true);
  if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string url = "https://[::1%25lo]:" + std::to_string(server.port()) + "/";
  auto request = makeRequest("GET", url);
  auto got = run(fetch(request));
  EXPECT_FALSE(got.ok) << "a certificate for localhost must not pass for ::1";
  EXPECT_EQ(got.error, "Get " + url + ": x509: certificate is valid for localhost, not ::1%lo");
}

TEST(ClientTls, PlainHttpBehindAnHttpsUrl) {
  // A plain TCP server that reads whatever arrives for up to 3 seconds, answers in plain HTTP, and
  // waits for the client to close. The client has to recognize an HTTP answer where it expected a
  // TLS record.
  ScriptServer server([](Peer& peer, int) {
    peer.readSome(3000ms);
    peer.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    peer.waitClosed();
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto request = makeRequest("GET", url);
  EXPECT_EQ(run(fetch(request)).error,
            "Get " + url + ": http: server gave HTTP response to HTTPS client");
}

}  // namespace
