// One client connection: the thin driver around ConnectionMachine. It does
// the reads, writes, pauses and closes that the machine asks for over a
// net::Stream, runs the handler, and reports every outcome back to the
// machine, which decides what comes next.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/event.hpp"
#include "http/body.hpp"
#include "http/handler.hpp"
#include "http/server/buffer_pool.hpp"
#include "http/server/connection_machine.hpp"
#include "http/server/reply.hpp"
#include "net/stream.hpp"

namespace http::server {

struct BodyLink;

class Connection final : public std::enable_shared_from_this<Connection>, public ReplySink {
 public:
  // The stream's executor is the connection's own strand: every step of
  // the connection runs there.
  Connection(std::unique_ptr<net::Stream> stream, std::string remoteAddr, Handler& handler);
  ~Connection() override;

  // Serves the connection until it closes; run it on executor().
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self);
  const asio::any_io_executor& executor() const { return stream_->executor(); }

  // The request body's read, for the body the handler gets; on the strand.
  asio::awaitable<ReadResult> readBody(std::span<char> buf);

  // Once its context has stopped for good: hands the tasks that wait for
  // one another back to the context, which destroys them with itself. They
  // hold the connection, and it holds what they wait on.
  void abandon();

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> serveRequest(const ConnActions& start);
  // Calls the handler; a failure that escapes it sets `panicked` and comes
  // back as its text.
  asio::awaitable<std::string> callHandler(Reply& reply, bool& panicked);

  // Does what the machine asked for, reporting each outcome, until nothing
  // is left that the driver can do by itself; returns the last actions.
  asio::awaitable<ConnActions> perform(ConnActions a);
  // What needs no waiting: the cancellation signal, stopping the read under
  // way, starting the watch.
  void applyAtOnce(ConnActions& a);
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self, std::size_t offset,
                                     std::size_t max);
  // Writes bytes once no other write is under way, and reports the outcome.
  asio::awaitable<ConnActions> writeBytes(std::string_view bytes, std::error_code& ec);
  void fireCancel();
  void takeTrailer();

  asio::awaitable<std::error_code> writeOut(std::string_view bytes) override;
  asio::awaitable<UnreadBody> settleBody() override;

  std::unique_ptr<net::Stream> stream_;
  Handler& handler_;
  std::string remoteAddr_;
  PooledBuffer rbuf_;
  PooledBuffer wbuf_;
  ConnectionMachine machine_;

  std::optional<base::Event> changed_;  // a write, a body read or the watch has ended
  bool writing_ = false;
  int bodyReaders_ = 0;  // body reads under way in readBody

  // The request being served.
  Request request_;
  std::shared_ptr<BodyLink> link_;
  std::shared_ptr<CancelSignal> cancel_;
  std::unique_ptr<Reply> reply_;
};

}  // namespace http::server
