// The in-memory stream pair that the connection tests run over, and the
// TCP stream over a loopback socket pair.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "net/memory_stream.hpp"
#include "net/tcp_stream.hpp"

namespace {

using net::IoResult;

// Reads until the stream ends or fails; the error that ended it goes to *end.
asio::awaitable<std::string> readAll(net::Stream& s, std::error_code* end) {
  std::string out;
  // A 7-byte buffer forces longer streams through several reads.
  char buf[7];
  for (;;) {
    IoResult r = co_await s.readSome(buf);
    // Bytes are appended before the error check, so data delivered together with the ending error
    // is kept.
    out.append(buf, r.n);
    if (r.ec) {
      *end = r.ec;
      co_return out;
    }
  }
}

// Runs body on a fresh context until no work is left. If body stays suspended forever, for example
// on a read no one satisfies, run returns with done still false and the test fails.
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        done = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(done) << "the test's task never finished";
}

TEST(MemoryStream, CarriesBytesBothWaysAndEndsCleanly) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = net::memoryStreamPair(ex);
    std::error_code endB;
    std::string gotB;
    bool readerDone = false;
    // The reader waits before anything was written: the writes wake it.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // Runs until b's read side ends, which here is a's shutdownSend.
          gotB = co_await readAll(*b, &endB);
          readerDone = true;
        },
        asio::detached);
    co_await a->write(asio::buffer(std::string_view("hello, ")));
    std::string_view pieces[] = {"wor", "", "ld"};
    asio::const_buffer bufs[] = {asio::buffer(pieces[0]), asio::buffer(pieces[1]),
                                 asio::buffer(pieces[2])};
    // A gathered write of "wor", "" and "ld" counts 3 + 0 + 2 = 5 bytes; the empty piece adds
    // nothing.
    IoResult w = co_await a->write(bufs);
    EXPECT_EQ(w.n, 5u);
    co_await b->write(asio::buffer(std::string_view("back")));
    // Ends only a's sending direction: b's reader then gets eof, while a can still read "back"
    // from b.
    co_await a->shutdownSend();
    char buf[16];
    IoResult r = co_await a->readSome(buf);
    EXPECT_EQ(std::string(buf, r.n), "back");
    // Yields to the reader up to 100 times rather than waiting without bound.
    for (int i = 0; i < 100 && !readerDone; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(gotB, "hello, world");
    EXPECT_EQ(endB, asio::error::eof);
  });
}

TEST(MemoryStream, PlannedFaultsAndResets) {
  struct Case {
    const char* name;
    // Each limit counts bytes on one end: reads on b, writes on a. kNever turns that fault off.
    std::size_t readFailsAfter, writeFailsAfter;
    bool resetClose;
    std::string wantRead;     // what the reader gets before its end
    std::error_code wantEnd;  // how its read ends
    std::size_t wantWritten;  // what the writer's one write took
  };
  const std::error_code reset = std::make_error_code(std::errc::connection_reset);
  // Read fails after 4: the writer takes all 10 bytes, and the reader gets "0123" then a reset.
  // Write fails after 6: 6 bytes are taken, and the graceful close ends the reader with eof. Reset
  // close: all 10 bytes arrive, then connection_reset.
  const Case cases[] = {
      {"read fails after 4", 4, net::StreamFaults::kNever, false, "0123", reset, 10},
      {"write fails after 6", net::StreamFaults::kNever, 6, false, "012345", asio::error::eof, 6},
      {"reset after the bytes", net::StreamFaults::kNever, net::StreamFaults::kNever, true,
       "0123456789", asio::error::connection_reset, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = net::memoryStreamPair(ex);
      b->faults().readFailsAfter = c.readFailsAfter;
      a->faults().writeFailsAfter = c.writeFailsAfter;
      IoResult w = co_await a->write(asio::buffer(std::string_view("0123456789")));
      EXPECT_EQ(w.n, c.wantWritten);
      // true closes with a reset, false closes gracefully.
      a->close(c.resetClose);
      std::error_code end;
      std::string got = co_await readAll(*b, &end);
      EXPECT_EQ(got, c.wantRead);
      EXPECT_EQ(end, c.wantEnd);
      // Writing to an end whose peer has gone fails.
      IoResult late = co_await b->write(asio::buffer(std::string_view("x")));
      EXPECT_TRUE(late.ec);
    });
  }
}

TEST(MemoryStream, CancelFailsTheReadUnderWayOnly) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = net::memoryStreamPair(ex);
    std::error_code first;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          char buf[4];
          IoResult r = co_await b->readSome(buf);
          first = r.ec;
        },
        asio::detached);
    // Lets the spawned reader start and suspend in readSome before the cancel.
    co_await asio::post(ex, asio::use_awaitable);
    b->cancel();
    // Two more turns let the aborted read complete and the reader record its error.
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(first, asio::error::operation_aborted);
    // The stream stays usable after a cancel: only the read that was waiting failed.
    co_await a->write(asio::buffer(std::string_view("ok")));
    char buf[4];
    IoResult r = co_await b->readSome(buf);
    EXPECT_EQ(std::string(buf, r.n), "ok");
  });
}

TEST(TcpStream, ResetCloseIsSeenAsAnErrorNotAnEnd) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "graceful");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
      asio::ip::tcp::socket client(ex);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      // The server end is wrapped from the accepted socket, and the client end from the connected
      // one.
      net::TcpStream server(co_await acceptor.async_accept(asio::use_awaitable));
      net::TcpStream peer(std::move(client));
      // The address text must name the loopback peer after "->".
      EXPECT_NE(server.addresses().find("->127.0.0.1:"), std::string::npos);
      co_await server.write(asio::buffer(std::string_view("body")));
      server.close(reset);
      std::error_code end;
      std::string got = co_await readAll(peer, &end);
      // A reset may discard unread data, so only the ending error is checked; the graceful case
      // must deliver "body" and then eof.
      if (reset) {
        EXPECT_EQ(end, asio::error::connection_reset);
      } else {
        EXPECT_EQ(got, "body");
        EXPECT_EQ(end, asio::error::eof);
      }
    });
  }
}

}  // namespace
