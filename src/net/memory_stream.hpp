// Two connected in-memory streams, for tests: what one end writes the other
// reads. Faults can be planned on either end (a read or a write that fails
// after so many bytes), so that tests drive every path of the code above a
// stream deterministically, without sockets or sleeps. Both ends belong to
// one executor.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/event.hpp"
#include "net/stream.hpp"

namespace net {

struct StreamFaults {
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  // Reads fail with `error` once this many bytes have been read.
  std::size_t readFailsAfter = kNever;
  // Writes fail with `error` once this many bytes have been taken.
  std::size_t writeFailsAfter = kNever;
  std::error_code error = std::make_error_code(std::errc::connection_reset);
};

class MemoryStream final : public Stream {
 public:
  struct Pipe;  // one direction: bytes in flight, its end, the reader's wake-up

  MemoryStream(asio::any_io_executor executor, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out,
               std::string name);
  ~MemoryStream() override;

  const asio::any_io_executor& executor() const override { return executor_; }
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  using Stream::write;
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> pieces) override;
  asio::awaitable<std::error_code> shutdownSend() override;
  void cancel() override;
  void close(bool reset = false) override;
  std::string addresses() const override { return name_; }

  StreamFaults& faults() { return faults_; }
  std::size_t bytesRead() const { return read_; }
  std::size_t bytesWritten() const { return written_; }
  // Bytes written by the peer and not read yet.
  std::size_t pending() const;
  // True once the peer has closed or shut down its sending side.
  bool peerEnded() const;
  // True once this end was closed with a reset by the peer.
  bool peerReset() const;
  bool closed() const { return closed_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  std::string name_;
  StreamFaults faults_;
  std::size_t read_ = 0;
  std::size_t written_ = 0;
  std::uint64_t cancels_ = 0;
  bool closed_ = false;
};

// The two ends: what `first` writes, `second` reads, and the other way.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryStreamPair(
    const asio::any_io_executor& executor);

}  // namespace net
