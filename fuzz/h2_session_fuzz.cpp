// The HTTP/2 client connection fed whatever a server might send after a
// request went out: every input must end in an answer or a failure, with
// the answer's body read to its end or its error, and nothing left running.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/client/h2_connection.hpp"
#include "net/memory_stream.hpp"

namespace {

asio::awaitable<void> exchange(std::shared_ptr<http::client::H2Connection> conn) {
  static const http::Header kNoFields;
  http::client::H2Request request;
  request.head.method = "GET";
  request.head.scheme = "https";
  request.head.authority = "origin.test";
  request.head.path = "/";
  request.head.header = &kNoFields;
  request.head.addGzip = true;
  if (!conn->reserve()) co_return;
  http::client::H2Outcome out = co_await conn->roundTrip(std::move(request));
  if (out.answer) {
    char buf[4096];
    for (;;) {
      http::ReadResult r = co_await out.answer->body->read(buf);
      if (r.ec) break;
    }
    out.answer->body->close();
  }
  conn->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto pair = net::memoryStreamPair(io.get_executor());
  std::unique_ptr<net::MemoryStream> client = std::move(pair.first);
  net::MemoryStream* server = pair.second.get();
  http::client::H2Settings settings;
  settings.maxHeaderListBytes = 65536;
  auto conn = http::client::H2Connection::start(std::move(client), settings);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(io, exchange(conn), asio::detached);
  asio::co_spawn(
      io,
      [server, bytes]() -> asio::awaitable<void> {
        co_await server->write(asio::buffer(bytes));
        co_await server->shutdownSend();
      },
      asio::detached);
  io.run();
  return 0;
}
