// The HTTP/1.x server: listens on a TCP address and calls the handler for
// every request that it does not answer by itself, each connection on a
// task of its own.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace http::server {

// Serves until listening or taking a connection fails; returns the error's
// text ("listen tcp 127.0.0.1:80: bind: address already in use").
std::string listenAndServe(std::string_view addr, Handler& handler);

// The pause after the n-th transient failure to take a connection in a
// row: 5ms, doubled each time, at most 1s.
std::chrono::milliseconds acceptRetryDelay(std::chrono::milliseconds previous);
// A pause as the log writes it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d);

// The server behind listenAndServe: one io_context per thread, each run by
// its thread alone. Every connection lives on one of them, taken in turn,
// so its completions never wake another thread; that halves the cost of
// every read and write compared with one context shared by all threads.
class Server {
 public:
  // threads == 0: the hardware's concurrency, at least 2.
  explicit Server(Handler& handler, unsigned threads = 0);

  // Where listening sockets for serve() are made (the first context).
  asio::io_context& context() { return *contexts_.front(); }

  // Takes connections from a listening socket of context() until that
  // fails for good, or stop() is called; returns the error's text ("" after
  // stop()).
  std::string serve(asio::ip::tcp::acceptor acceptor);

  // Ends serve() from any thread; open connections are dropped.
  void stop();

 private:
  void stopAll();
  class Connections;

  Handler& handler_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t nextContext_ = 0;
  // The accept loop and stop() meet here, never on two threads at once.
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  asio::ip::tcp::acceptor* acceptor_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Connections> connections_;
};

}  // namespace http::server
