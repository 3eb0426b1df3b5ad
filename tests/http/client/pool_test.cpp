/*
 * Checks the idle-connection pool: how many idle connections it keeps for each destination key and
 * in total, which one it closes when a put goes over the total, and that take hands back the
 * connection that went idle last for its key. Every connection sits on an in-memory stream whose
 * strand comes from one io_context. That context is run only at the end, so the close of the
 * evicted connection can finish.
 */
#include "http/client/pool.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "http/client/conn.hpp"
#include "net/memory_stream.hpp"

namespace http::client {
namespace {

TEST(Pool, KeepsTwoPerDestinationAndClosesTheLongestIdleBeyondTheTotal) {
  asio::io_context io;
  // The first two limits act as the total of 3 and the per-destination 2, as the checks below
  // show: the third "a" is refused, and the fourth accepted put closes one connection.
  Pool pool(PoolLimits{3, 2, std::chrono::seconds(90)});
  auto make = [&](std::string key) {
    return std::make_shared<Conn>(net::memoryStreamPair(asio::make_strand(io)).first,
                                  std::move(key), pool);
  };
  auto a1 = make("a"), a2 = make("a"), a3 = make("a"), b1 = make("b"), c1 = make("c");

  EXPECT_TRUE(pool.put(a1));
  EXPECT_TRUE(pool.put(a2));
  EXPECT_FALSE(pool.put(a3)) << "a third idle connection to one destination is refused";
  EXPECT_TRUE(pool.put(b1));
  EXPECT_EQ(pool.idleCount(), 3u);
  EXPECT_TRUE(pool.put(c1));
  EXPECT_EQ(pool.idleCount(), 3u) << "beyond the total, one is closed";
  EXPECT_FALSE(pool.isIdle(a1.get())) << "the one idle longest goes";
  EXPECT_TRUE(pool.isIdle(a2.get()));

  EXPECT_EQ(pool.take("a"), a2);
  EXPECT_EQ(pool.take("a"), nullptr);
  EXPECT_TRUE(pool.remove(b1.get()));
  EXPECT_FALSE(pool.remove(b1.get()));
  EXPECT_EQ(pool.take("c"), c1);
  EXPECT_EQ(pool.idleCount(), 0u);
  io.run();  // the evicted connection's close
}

TEST(Pool, TakesTheConnectionThatWentIdleLast) {
  asio::io_context io;
  Pool pool;
  auto stream = [&] { return net::memoryStreamPair(asio::make_strand(io)).first; };
  auto first = std::make_shared<Conn>(stream(), "k", pool);
  auto second = std::make_shared<Conn>(stream(), "k", pool);
  ASSERT_TRUE(pool.put(first));
  ASSERT_TRUE(pool.put(second));
  EXPECT_EQ(pool.take("k"), second);
  EXPECT_EQ(pool.take("k"), first);
}

}  // namespace
}  // namespace http::client
