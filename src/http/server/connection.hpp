// One client connection: reads its requests one after another, answers the
// ones the server answers by itself, calls the handler for the others, and
// writes each reply before reading the next request.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "http/body.hpp"
#include "http/chunked.hpp"
#include "http/handler.hpp"
#include "http/server/buffer_pool.hpp"
#include "http/server/reply.hpp"
#include "http/server/request_reader.hpp"

namespace http::server {

using Strand = asio::strand<asio::io_context::executor_type>;

class Connection final : public std::enable_shared_from_this<Connection>, public ReplySink {
 public:
  // The socket's executor is the connection's own strand.
  Connection(asio::basic_stream_socket<asio::ip::tcp, Strand> socket, Handler& handler);

  // Serves the connection until it closes; run it on the socket's strand.
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self);

  // The request body's read, for the body object the handler gets; runs on
  // the strand whatever the caller's executor.
  asio::awaitable<ReadResult> readBody(std::uint64_t generation, std::span<char> buf);
  const Strand& strand() const { return strand_; }

 private:
  struct BodyState {
    bool present = false;
    bool chunked = false;
    std::int64_t remaining = 0;  // of a body with a length
    ChunkedDecoder decoder;
    bool done = false;
    bool failed = false;
    bool reading = false;  // a read is under way
    std::error_code error;
    bool expectContinue = false;
    bool continueSent = false;
    std::shared_ptr<Header> trailer;  // shared with the body the handler gets
  };

  asio::awaitable<void> run();
  asio::awaitable<bool> readHead();
  // Answers the request just read; false when the connection has closed.
  asio::awaitable<bool> serveRequest();
  // Calls the handler; a failure that escapes it sets `panicked` and comes
  // back as its text.
  asio::awaitable<std::string> callHandler(Reply& reply, bool& panicked);
  asio::awaitable<void> rawReply(std::string_view text);
  asio::awaitable<void> lingerAndClose();
  void closeSocket();

  asio::awaitable<std::error_code> fill();
  // Takes up to `max` bytes of body data, copied to `dst` (dropped when
  // null); 0 with done or failed set at the end.
  asio::awaitable<std::size_t> bodyStep(char* dst, std::size_t max);
  asio::awaitable<bool> drainBody(std::uint64_t limit);  // true when it ended within
  // Before a close: reads a small rest of the body; true when too much is
  // left and the close should wait for a moment.
  asio::awaitable<bool> settleBeforeClose();
  void bodyEnded();
  void startWatch();
  asio::awaitable<void> watch();
  static asio::awaitable<void> watchTask(std::shared_ptr<Connection> self);
  asio::awaitable<void> waitWake();
  void fireCancel();

  asio::awaitable<std::error_code> writeOut(std::string_view bytes) override;
  asio::awaitable<UnreadBody> settleBody() override;

  asio::basic_stream_socket<asio::ip::tcp, Strand> socket_;
  Strand strand_;
  Handler& handler_;
  std::string remoteAddr_;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Strand>
      wake_;

  PooledBuffer rbuf_;
  std::size_t rstart_ = 0;
  std::size_t rend_ = 0;
  PooledBuffer wbuf_;

  RequestReader reader_;
  Request request_;
  BodyState body_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<CancelSignal> cancel_;
  Reply* reply_ = nullptr;

  bool handlerRunning_ = false;
  bool watching_ = false;
  bool watchStopped_ = false;  // the watch was cancelled on purpose
  bool writing_ = false;
  bool readFailed_ = false;
  bool writeFailed_ = false;
};

}  // namespace http::server
