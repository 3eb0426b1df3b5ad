// One upstream HTTP/1.1 connection over a net::Stream: the thin I/O driver
// around ConnMachine. It lives on the executor (strand) of the task that
// dialled it for its whole life; every operation on it runs there, and
// callers elsewhere hop over and back.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "base/event.hpp"
#include "http/client/conn_machine.hpp"
#include "http/client/round_tripper.hpp"
#include "net/stream.hpp"

namespace http::client {

class Pool;

class Conn final : public RoundTripper, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::unique_ptr<net::Stream> stream, std::string key, Pool& pool);
  ~Conn() override;

  const asio::any_io_executor& strand() const { return strand_; }
  // The execution context (io_context) whose thread runs this connection.
  const void* home() const { return home_; }
  const std::string& key() const { return key_; }

  // From any executor: one request on this connection, up to the answer's
  // head. The answer's body reads from the connection; reading it to its
  // end gives the connection back to the pool, closing it early closes it.
  asio::awaitable<base::Expected<Answer>> roundTrip(std::shared_ptr<const RequestPlan> plan,
                                                    std::shared_ptr<Body> body,
                                                    std::shared_ptr<CancelState> cancel) override;
  // Of the last exchange, once roundTrip has failed.
  const ExchangeFacts& facts() const { return machine_.facts(); }

  // On strand(): puts the connection into the pool and watches it while
  // it lies idle.
  void startIdle();
  // From any thread: closes the connection on its strand.
  void abortLater();

  // What the body's reader and writer ask of the connection, from their
  // own executor (they hop to strand()).
  struct BodyRead {
    ReadResult result;
    bool ended = false;  // the connection is no longer this body's
  };
  asio::awaitable<BodyRead> readBody(std::uint64_t exchange, std::span<char> buf);
  void releaseLater(std::uint64_t exchange);

 private:
  using Pieces = std::array<asio::const_buffer, 3>;

  asio::awaitable<base::Expected<Answer>> exchange(std::shared_ptr<const RequestPlan> plan,
                                                   std::shared_ptr<Body> body,
                                                   std::shared_ptr<CancelState> cancel,
                                                   asio::any_io_executor requestExecutor);
  asio::awaitable<BodyRead> readBodyHere(std::uint64_t exchange, std::span<char> buf);
  // The request body's writer: reads the body on the request's executor,
  // and hops to strand() for the rest.
  static asio::awaitable<void> writeBody(std::shared_ptr<Conn> conn,
                                         std::shared_ptr<const RequestPlan> plan,
                                         std::shared_ptr<Body> body,
                                         std::shared_ptr<CancelState> cancel);
  asio::awaitable<bool> awaitContinue();
  asio::awaitable<bool> writeBodyPiece(Pieces pieces);
  asio::awaitable<void> bodyEvent(ConnMachine::Input input, std::error_code ec);

  asio::awaitable<void> idleWatch();
  // Waits until the idle watch has let go of the stream.
  asio::awaitable<void> prepareReuse();
  void apply(const ConnMachine::Actions& a);
  void finishBody();
  void abort();
  std::span<char> scratch();

  std::unique_ptr<net::Stream> stream_;
  asio::any_io_executor strand_;
  const void* home_;
  std::string key_;
  Pool& pool_;
  ConnMachine machine_;
  std::uint64_t exchange_ = 0;  // counts the requests carried; stale calls are ignored
  std::shared_ptr<CancelState> cancel_;
  std::unique_ptr<char[]> scratch_;
  bool closed_ = false;
  base::Event continue_;   // set when the body may stop waiting for "100 Continue"
  bool watching_ = false;  // the idle watch has a read under way
  base::Event watchDone_;
  asio::steady_timer idleTimer_;
};

}  // namespace http::client
