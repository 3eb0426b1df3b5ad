// The stream of a TCP connection, accepted or dialled.
#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>

#include "net/stream.hpp"

namespace net {

class TcpStream final : public Stream {
 public:
  // The socket's own executor is the stream's.
  explicit TcpStream(asio::ip::tcp::socket socket);

  const asio::any_io_executor& executor() const override { return executor_; }
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  using Stream::write;
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> pieces) override;
  asio::awaitable<std::error_code> shutdownSend() override;
  void cancel() override;
  void close(bool reset = false) override;
  std::string addresses() const override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
};

}  // namespace net
