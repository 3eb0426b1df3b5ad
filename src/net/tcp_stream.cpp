/*
 * Adapts an asio TCP socket to the Stream interface, returning errors as values through as_tuple
 * rather than as exceptions, and keeping the socket's executor for callers.
 */
#include "net/tcp_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/host_port.hpp"

namespace net {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()) {}

asio::awaitable<IoResult> TcpStream::readSome(std::span<char> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  // Bytes that arrived together with an error are reported alone, so the caller gets its data now
  // and the error, such as eof, on the next read.
  if (n > 0) ec = {};
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::write(std::span<const asio::const_buffer> pieces) {
  auto [ec, n] = co_await asio::async_write(socket_, pieces, kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<std::error_code> TcpStream::shutdownSend() {
  std::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return ec;
}

void TcpStream::cancel() {
  std::error_code ignored;
  socket_.cancel(ignored);
}

void TcpStream::close(bool reset) {
  std::error_code ignored;
  if (!socket_.is_open()) return;
  // Linger on with a zero timeout makes the close send a TCP reset instead of a clean end.
  if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

std::string TcpStream::addresses() const {
  std::error_code e1, e2;
  auto local = socket_.local_endpoint(e1);
  auto remote = socket_.remote_endpoint(e2);
  // Either endpoint failing, as on a closed socket, yields an empty text.
  if (e1 || e2) return {};
  return joinHostPort(local.address().to_string(), std::to_string(local.port())) + "->" +
         joinHostPort(remote.address().to_string(), std::to_string(remote.port()));
}

}  // namespace net
