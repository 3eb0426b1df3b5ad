// TLS over our own streams: here over the in-memory pair, with a TLS server
// on the other end and certificates made when the test starts.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/memory_stream.hpp"
#include "net/tls.hpp"

namespace {

namespace fs = std::filesystem;
// Completion tokens that return errors in a tuple instead of throwing, so the server coroutine can
// stop quietly on a failure.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Makes a throwaway CA and a localhost server certificate in a temporary directory using the
// openssl command line. The first command makes a self-signed P-256 CA, the second a server key
// and request, and the third has the CA sign the request with the SAN file. ok is set only when
// all three commands succeed.
class Certificates {
 public:
  Certificates() {
    char dirTemplate[] = "/tmp/qf-tls-stream-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure dir stays empty, ok stays false, and the
    // destructor removes nothing.
    if (!mkdtemp(dirTemplate)) return;
    dir = dirTemplate;
    std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost\n";
    const std::string d = dir.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands[] = {
        "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=QfTestCA -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign",
        "openssl req" + key + " -keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=localhost",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/san.ext",
    };
    for (const auto& command : commands) {
      // Output is discarded, and the first non-zero exit stops the rest with ok still false.
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return;
    }
    ok = true;
  }
  ~Certificates() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  fs::path dir;
  bool ok = false;
};

// A function-local static is made once, on first use, and shared by every test in the process. Its
// directory is removed at exit.
const Certificates& certificates() {
  static Certificates certs;
  return certs;
}

// How the server end finishes after it has answered.
enum class ServerEnd { kCloseNotify, kCut };

struct Outcome {
  net::TlsResult handshake;
  std::string received;
  std::error_code end;
};

Outcome exchange(bool trustCa, std::string serverName, ServerEnd serverEnd) {
  const Certificates& certs = certificates();
  asio::io_context io;
  auto [a, b] = net::memoryStreamPair(io.get_executor());

  asio::ssl::context clientContext(asio::ssl::context::tls_client);
  // Without the CA loaded, the client has nothing to verify the server's chain against.
  if (trustCa) clientContext.load_verify_file((certs.dir / "ca.pem").string());
  asio::ssl::context serverContext(asio::ssl::context::tls_server);
  serverContext.use_certificate_chain_file((certs.dir / "server.pem").string());
  serverContext.use_private_key_file((certs.dir / "server.key").string(), asio::ssl::context::pem);

  Outcome out;
  // The shared_ptr copy captured by the server coroutine keeps the stream alive while it runs
  // detached.
  auto server = std::make_shared<asio::ssl::stream<net::StreamLayer>>(
      net::StreamLayer(std::move(b)), serverContext);
  asio::co_spawn(
      io,
      [server, serverEnd]() -> asio::awaitable<void> {
        auto [ec] = co_await server->async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        char buf[64];
        auto [rec, n] = co_await server->async_read_some(asio::buffer(buf), kTuple);
        if (rec) co_return;
        std::string reply = "echo:" + std::string(buf, n);
        co_await asio::async_write(*server, asio::buffer(reply), kTuple);
        if (serverEnd == ServerEnd::kCloseNotify) {
          co_await server->async_shutdown(kTuple);
        } else {
          // Closes the memory stream under the TLS layer without sending close_notify, which the
          // client sees as a cut.
          server->next_layer().inner().close();
        }
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        net::TlsStream tls(std::move(a), clientContext);
        out.handshake = co_await tls.handshake(serverName);
        if (out.handshake.failure != net::TlsResult::Failure::kNone) co_return;
        co_await tls.write(asio::buffer(std::string_view("ping")));
        char buf[64];
        for (;;) {
          net::IoResult r = co_await tls.readSome(buf);
          out.received.append(buf, r.n);
          if (r.ec) {
            out.end = r.ec;
            break;
          }
        }
        tls.close();
      },
      asio::detached);
  io.run();
  return out;
}

TEST(TlsStream, RunsOverAnyStreamAndTellsACutFromACloseNotify) {
  ASSERT_TRUE(certificates().ok) << "could not make the test certificates";
  Outcome whole = exchange(true, "localhost", ServerEnd::kCloseNotify);
  ASSERT_EQ(whole.handshake.failure, net::TlsResult::Failure::kNone) << whole.handshake.error;
  EXPECT_EQ(whole.received, "echo:ping");
  EXPECT_EQ(whole.end, asio::error::eof);

  Outcome cut = exchange(true, "localhost", ServerEnd::kCut);
  ASSERT_EQ(cut.handshake.failure, net::TlsResult::Failure::kNone) << cut.handshake.error;
  EXPECT_EQ(cut.received, "echo:ping");
  // A cut after the reply must read as stream_truncated, not eof, even though all of the data
  // arrived.
  EXPECT_EQ(cut.end, asio::ssl::error::stream_truncated) << cut.end.message();
}

TEST(TlsStream, VerificationFailuresReadAsTheirTexts) {
  ASSERT_TRUE(certificates().ok) << "could not make the test certificates";
  struct Case {
    bool trustCa;
    const char* serverName;
    const char* error;
  };
  // The first case trusts no CA. The second trusts the CA but asks for a name the certificate's
  // SAN does not cover.
  const Case cases[] = {
      {false, "localhost", "x509: certificate signed by unknown authority"},
      {true, "other.test", "x509: certificate is valid for localhost, not other.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    Outcome o = exchange(c.trustCa, c.serverName, ServerEnd::kCloseNotify);
    EXPECT_EQ(o.handshake.failure, net::TlsResult::Failure::kOther);
    EXPECT_EQ(o.handshake.error, c.error);
  }
}

}  // namespace
