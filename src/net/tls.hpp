// TLS on dialed connections: the process's one client context (system trust
// store, ALPN "h2" then "http/1.1", or "http/1.1" alone when HTTP/2 is
// off), the handshake with the server name, the host name check and a time
// limit, and readable texts for its failures.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.hpp"

namespace net {

struct TlsResult {
  enum class Failure { kNone, kTimeout, kPlainHttp, kOther };
  Failure failure = Failure::kNone;
  std::string error;  // for kOther: "x509: certificate signed by unknown authority", ...
  std::string alpn;   // the protocol the server selected, "" when none
};

// The environment variable that turns the HTTP/2 attempt off when it holds
// exactly "0": then TLS offers only "http/1.1". Read once, on first use.
inline constexpr const char* kHttp2Variable = "QUARNFELL_HTTP2";
inline constexpr std::string_view kHttp2Off = "0";
bool http2Offered();

// The client context, made on first use from the default verify paths (so
// SSL_CERT_FILE and SSL_CERT_DIR apply).
asio::ssl::context& clientTlsContext();

// Lets TLS run over any of our streams: the shape of stream that the TLS
// engine reads and writes through.
class StreamLayer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamLayer;

  explicit StreamLayer(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  executor_type get_executor() const { return inner_->executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  Stream& inner() { return *inner_; }
  const Stream& inner() const { return *inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) {
          start(inner_->readSome(std::span<char>(static_cast<char*>(buf.data()), buf.size())),
                std::move(handler));
        },
        token, firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buf) {
          start(inner_->write(buf), std::move(handler));
        },
        token, firstBuffer<asio::const_buffer>(buffers));
  }

 private:
  // The engine hands over one buffer at a time; the first non-empty one.
  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  template <class Handler>
  void start(asio::awaitable<IoResult> op, Handler handler);

  std::unique_ptr<Stream> inner_;
};

// TLS over another stream: a TCP connection, or a tunnel through a proxy.
// A peer that ends the connection without close_notify makes reads fail
// with asio::ssl::error::stream_truncated rather than end, so that a body
// delimited by the close can tell a cut from a whole one.
class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, asio::ssl::context& context);

  // The client handshake for `serverName` (a host name or an IP address),
  // within `limit`; the inner stream is closed when the limit passes first.
  asio::awaitable<TlsResult> handshake(std::string serverName,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

  const asio::any_io_executor& executor() const override { return executor_; }
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  using Stream::write;
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> pieces) override;
  // Ends the inner stream's sending side, without close_notify.
  asio::awaitable<std::error_code> shutdownSend() override;
  void cancel() override { tls_.next_layer().inner().cancel(); }
  void close(bool reset = false) override { tls_.next_layer().inner().close(reset); }
  std::string addresses() const override { return tls_.next_layer().inner().addresses(); }

  SSL* native() { return tls_.native_handle(); }

 private:
  asio::any_io_executor executor_;
  asio::ssl::stream<StreamLayer> tls_;
};

template <class Handler>
void StreamLayer::start(asio::awaitable<IoResult> op, Handler handler) {
  asio::co_spawn(inner_->executor(), std::move(op),
                 [handler = std::move(handler)](std::exception_ptr, IoResult r) mutable {
                   std::move(handler)(r.ec, r.n);
                 });
}

}  // namespace net
