// One upstream HTTP/1.1 connection, plain or TLS. Every operation on it runs
// on its strand, that of the task that dialled it or last took it over:
// callers elsewhere hop over with co_spawn and post their aborts there.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "http/body.hpp"
#include "http/chunked.hpp"
#include "http/client/answer_reader.hpp"
#include "net/dial.hpp"
#include "net/tls.hpp"

namespace http::client {

class Pool;

struct ConnectOutcome {
  std::string error;  // empty on success
};

struct WriteOutcome {
  std::error_code ec;
  std::size_t written = 0;
};

struct HeadOutcome {
  AnswerHead head;
  std::error_code ec;     // a read that failed (asio::error::eof for a close)
  std::string error;      // a malformed or oversized head
  bool sawBytes = false;  // some of the answer had arrived
  BodyFraming framing;    // how the body that follows is framed
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor strand, std::string key, Pool& pool);
  ~Conn();

  const asio::any_io_executor& strand() const { return strand_; }
  // The execution context (io_context) whose thread runs this connection.
  const void* home() const { return home_; }
  const std::string& key() const { return key_; }
  // Set once the connection has carried a request; read on the requester's side.
  bool reused = false;

  // The operations below run on strand().
  // Dials host and port; for TLS, host is also the server's name.
  asio::awaitable<ConnectOutcome> connect(std::string host, std::string port, bool tls);
  // Writes the pieces in order (empty ones are skipped); the bytes stay the
  // caller's and must live until the write has returned.
  using Pieces = std::array<asio::const_buffer, 3>;
  asio::awaitable<WriteOutcome> write(Pieces pieces);
  // Reads one head of the answer to `method` and prepares to read its body.
  asio::awaitable<HeadOutcome> readHead(std::string method);
  asio::awaitable<ReadResult> readBody(std::span<char> buf);
  // True once the body's framing has ended: its length read whole, or its
  // last chunk and trailer section parsed. Read it between operations.
  bool bodyComplete() const;
  // Waits until the idle watch has let go of the socket.
  asio::awaitable<void> prepareReuse();
  // Moves a plain connection that prepareReuse has made quiet onto another
  // strand, so that a task of another io_context drives it without waking
  // this one's thread for every completion. TLS connections stay where they
  // are: their state can't move. Call from the new strand's task.
  void moveTo(const asio::any_io_executor& strand);
  // Puts the connection into the pool and watches it while it lies idle.
  void startIdle();
  // Closes the connection; pending operations fail.
  void abort();
  // Closes it from any thread, on its strand.
  void abortLater();
  // "127.0.0.1:5000->127.0.0.1:80", for the texts of read and write errors.
  const std::string& addresses() const { return addresses_; }

 private:
  asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(std::span<char> buf);
  asio::awaitable<std::error_code> readMore();
  asio::awaitable<void> idleWatch();
  void logUnsolicited(std::string_view bytes);
  void setFraming(const BodyFraming& framing);
  void cancelReads();
  std::size_t takeBuffered(std::span<char> buf);

  asio::any_io_executor strand_;
  const void* home_;
  std::string key_;
  Pool& pool_;
  std::optional<asio::ip::tcp::socket> plain_;
  std::unique_ptr<net::SocketTlsStream> tls_;
  std::shared_ptr<net::DialControl> dialing_;
  std::string addresses_;
  std::string rbuf_;
  std::size_t rpos_ = 0;
  std::unique_ptr<char[]> scratch_;
  bool closed_ = false;
  bool broken_ = false;

  BodyFraming framing_;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;

  bool watching_ = false;
  asio::steady_timer watchDone_;
  asio::steady_timer idleTimer_;
};

}  // namespace http::client
