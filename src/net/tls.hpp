// TLS on dialed connections: the process's one client context (system trust
// store, ALPN "h2" then "http/1.1"), the handshake with the server name, the
// host name check and a time limit, and readable texts for its failures.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace net {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TlsResult {
  enum class Failure { kNone, kTimeout, kPlainHttp, kOther };
  Failure failure = Failure::kNone;
  std::string error;  // for kOther: "x509: certificate signed by unknown authority", ...
  std::string alpn;   // the protocol the server selected, "" when none
};

// The client context, made on first use from the default verify paths (so
// SSL_CERT_FILE and SSL_CERT_DIR apply).
asio::ssl::context& clientTlsContext();

// Runs the client handshake on `stream` for `serverName` (a host name or an IP
// address). The stream's socket is closed when the limit passes first.
asio::awaitable<TlsResult> tlsHandshake(TlsStream& stream, std::string serverName,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace net
