// A byte stream, whatever carries it: a TCP connection, TLS over another
// stream, a tunnel through a proxy, or an in-memory pair in tests. The HTTP
// code on both sides speaks only to this interface.
//
// A stream belongs to one executor, that of the task that made it: every
// operation is started there, and at most one read and one write are under
// way at a time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <system_error>

namespace net {

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;

  virtual const asio::any_io_executor& executor() const = 0;

  // Reads at least one byte, or fails: asio::error::eof at a clean end of
  // the peer's sending side, operation_aborted after cancel() or close().
  virtual asio::awaitable<IoResult> readSome(std::span<char> buf) = 0;

  // Writes every byte of the pieces, in order, or fails; n counts what the
  // stream took before the failure.
  virtual asio::awaitable<IoResult> write(std::span<const asio::const_buffer> pieces) = 0;
  // One piece; a coroutine itself, so that the piece lives in its frame.
  asio::awaitable<IoResult> write(asio::const_buffer bytes) {
    co_return co_await write(std::span<const asio::const_buffer>(&bytes, 1));
  }

  // Ends the sending side; reading goes on.
  virtual asio::awaitable<std::error_code> shutdownSend() = 0;

  // Makes the read and the write under way fail with operation_aborted;
  // the stream stays open.
  virtual void cancel() = 0;

  // Closes the stream at once: operations under way fail. With `reset`,
  // the peer sees an error rather than a clean end (a TCP reset), so that
  // a body cut short never looks complete. Closing twice is harmless.
  virtual void close(bool reset = false) = 0;

  // "127.0.0.1:5000->127.0.0.1:80", for the texts of read and write errors.
  virtual std::string addresses() const = 0;
};

}  // namespace net
