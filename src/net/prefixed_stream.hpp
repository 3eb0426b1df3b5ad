// A stream with bytes already read from it in front: what a handshake read
// past its own end is handed out first, then the stream's own bytes follow.
#pragma once

#include <memory>
#include <string>

#include "net/stream.hpp"

namespace net {

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> inner, std::string prefix);

  const asio::any_io_executor& executor() const override { return inner_->executor(); }
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  using Stream::write;
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> pieces) override {
    return inner_->write(pieces);
  }
  asio::awaitable<std::error_code> shutdownSend() override { return inner_->shutdownSend(); }
  void cancel() override { inner_->cancel(); }
  void close(bool reset = false) override { inner_->close(reset); }
  std::string addresses() const override { return inner_->addresses(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

// The stream itself when there is nothing in front of it.
std::unique_ptr<Stream> withPrefix(std::unique_ptr<Stream> inner, std::string prefix);

}  // namespace net
