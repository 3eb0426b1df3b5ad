// The shared HTTP/2 connections: a stream reserved per request up to the
// server's limit, gone connections dropped, and the first dials to a
// destination waiting for one another until its protocol is known.
#include "http/client/h2_pool.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "net/memory_stream.hpp"

namespace {

// Runs what is ready, without waiting: suspended tasks keep the context's
// work count up, so run() would not return.
void settle(asio::io_context& io) {
  do {
    io.restart();
  } while (io.poll() > 0);
}

using http::client::H2Connection;
using http::client::H2Pool;

TEST(H2Pool, TakesAStreamOnALiveConnectionOnly) {
  asio::io_context io;
  H2Pool pool;
  auto [a, b] = net::memoryStreamPair(io.get_executor());
  auto conn = H2Connection::start(std::move(a));
  EXPECT_EQ(pool.take("k"), nullptr);
  pool.add("k", conn);
  EXPECT_EQ(pool.take("k"), conn);
  EXPECT_EQ(pool.take("other"), nullptr);
  EXPECT_EQ(conn->activeStreams(), 1);
  conn->close();
  io.run_for(std::chrono::seconds(5));  // the connection's tasks end
  EXPECT_FALSE(conn->usable());
  EXPECT_EQ(pool.take("k"), nullptr);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(H2Pool, DialsToADestinationOfUnknownProtocolWaitForTheFirst) {
  struct Case {
    H2Pool::Dialed first;
    bool laterDialsWait;  // whether a later dial waits again
  };
  const std::vector<Case> cases = {
      {H2Pool::Dialed::kHttp2, true},
      {H2Pool::Dialed::kFailed, true},
      {H2Pool::Dialed::kHttp11, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    H2Pool pool;
    std::vector<std::string> events;
    auto dialer = [&](std::string name) -> asio::awaitable<void> {
      bool first = co_await pool.beginDial("k");
      events.push_back(name + (first ? " dials" : " woke"));
    };
    asio::co_spawn(io, dialer("a"), asio::detached);
    asio::co_spawn(io, dialer("b"), asio::detached);
    settle(io);
    EXPECT_EQ(events, (std::vector<std::string>{"a dials"}));
    pool.endDial("k", c.first);
    settle(io);
    EXPECT_EQ(events, (std::vector<std::string>{"a dials", "b woke"}));
    // The next one dials at once; whether a further one waits for it
    // depends on what the first dial found.
    asio::co_spawn(io, dialer("c"), asio::detached);
    asio::co_spawn(io, dialer("d"), asio::detached);
    settle(io);
    if (c.laterDialsWait) {
      EXPECT_EQ(events.size(), 3u);
      pool.endDial("k", H2Pool::Dialed::kHttp2);
      settle(io);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"a dials", "b woke", "c dials",
                                                c.laterDialsWait ? "d woke" : "d dials"}));
  }
}

}  // namespace
