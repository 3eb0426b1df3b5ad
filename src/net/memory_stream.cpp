/*
 * Implements each end of an in-memory stream pair: an end reads from one shared Pipe and appends
 * to the other, so its out_ is its peer's in_. Readers wait on the pipe's readable event, which
 * writes, shutdowns, closes and cancels notify, and each wake-up checks the whole state again.
 * Planned faults cut reads and writes off at a byte count and return the configured error.
 */
#include "net/memory_stream.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <cstring>

namespace net {

struct MemoryStream::Pipe {
  explicit Pipe(const asio::any_io_executor& ex) : readable(ex) {}
  std::string bytes;
  std::size_t pos = 0;
  bool ended = false;     // the writer shut down or closed
  bool reset = false;     // the writer closed with a reset
  bool noReader = false;  // the reader closed: writes fail
  base::Event readable;   // notified on every change
};

MemoryStream::MemoryStream(asio::any_io_executor executor, std::shared_ptr<Pipe> in,
                           std::shared_ptr<Pipe> out, std::string name)
    : executor_(std::move(executor)),
      in_(std::move(in)),
      out_(std::move(out)),
      name_(std::move(name)) {}

MemoryStream::~MemoryStream() {
  close();
}

std::size_t MemoryStream::pending() const {
  return in_->bytes.size() - in_->pos;
}
bool MemoryStream::peerEnded() const {
  return in_->ended;
}
bool MemoryStream::peerReset() const {
  return in_->reset;
}

asio::awaitable<IoResult> MemoryStream::readSome(std::span<char> buf) {
  // The cancel count is taken at the start: a cancel() during the wait raises cancels_, so this
  // read returns operation_aborted while later reads go on as usual.
  const std::uint64_t cancels = cancels_;
  for (;;) {
    if (closed_ || cancels != cancels_) co_return IoResult{asio::error::operation_aborted, 0};
    // Once the read budget is spent every read fails; n below is capped as well, so with a limit
    // of 5 and 3 bytes read a read returns at most 2.
    if (read_ >= faults_.readFailsAfter) co_return IoResult{faults_.error, 0};
    std::size_t avail = in_->bytes.size() - in_->pos;
    if (avail > 0 && !buf.empty()) {
      std::size_t n = std::min({buf.size(), avail, faults_.readFailsAfter - read_});
      std::memcpy(buf.data(), in_->bytes.data() + in_->pos, n);
      in_->pos += n;
      // Bytes read to the end are dropped, so the buffer does not grow for as long as the stream
      // lives.
      if (in_->pos == in_->bytes.size()) {
        in_->bytes.clear();
        in_->pos = 0;
      }
      read_ += n;
      co_return IoResult{{}, n};
    }
    // Buffered bytes are handed out before a reset or an end is reported.
    if (in_->reset) co_return IoResult{asio::error::connection_reset, 0};
    if (in_->ended) co_return IoResult{asio::error::eof, 0};
    co_await in_->readable.wait();
  }
}

asio::awaitable<IoResult> MemoryStream::write(std::span<const asio::const_buffer> pieces) {
  IoResult result;
  if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
  for (const asio::const_buffer& piece : pieces) {
    // Once the peer has closed or this end has ended its sending side, the remaining pieces fail
    // with broken_pipe; bytes already taken stay counted in n.
    if (out_->noReader || out_->ended) {
      result.ec = asio::error::broken_pipe;
      break;
    }
    std::size_t n = piece.size();
    bool fails = false;
    // Writing stops at the fault limit: with 10 bytes written and a limit of 12, a 5-byte piece is
    // cut to 2 bytes, and the error comes back with n counting those 2.
    if (faults_.writeFailsAfter - written_ < n) {
      n = faults_.writeFailsAfter - written_;
      fails = true;
    }
    out_->bytes.append(static_cast<const char*>(piece.data()), n);
    written_ += n;
    result.n += n;
    if (n > 0) out_->readable.notify();
    if (fails) {
      result.ec = faults_.error;
      break;
    }
  }
  co_return result;
}

asio::awaitable<std::error_code> MemoryStream::shutdownSend() {
  if (closed_) co_return asio::error::operation_aborted;
  out_->ended = true;
  out_->readable.notify();
  co_return std::error_code();
}

void MemoryStream::cancel() {
  ++cancels_;
  in_->readable.notify();
}

void MemoryStream::close(bool reset) {
  if (closed_) return;
  closed_ = true;
  // Closing ends the outgoing direction, with a reset if asked, and marks the incoming one as
  // having no reader, so the peer's reads see eof or a reset and its writes fail.
  out_->ended = true;
  out_->reset = reset;
  out_->readable.notify();
  in_->noReader = true;
  in_->readable.notify();
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryStreamPair(
    const asio::any_io_executor& executor) {
  auto ab = std::make_shared<MemoryStream::Pipe>(executor);
  auto ba = std::make_shared<MemoryStream::Pipe>(executor);
  // The first end reads ba and writes ab, and the second the other way round, so each reads what
  // the other writes.
  return {std::make_unique<MemoryStream>(executor, ba, ab, "memory:a->memory:b"),
          std::make_unique<MemoryStream>(executor, ab, ba, "memory:b->memory:a")};
}

}  // namespace net
