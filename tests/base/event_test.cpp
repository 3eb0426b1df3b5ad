#include "base/event.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace {

// Runs what is ready; the context stops whenever it runs out of work.
void pump(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Event, WakesEveryWaiterAndStaysSetUntilReset) {
  asio::io_context io;
  base::Event event(io.get_executor());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  pump(io);
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(event.waiting(), 2u);
  event.set();
  pump(io);
  EXPECT_EQ(woken, 2);
  // Set: a wait returns at once.
  asio::co_spawn(io, waiter(), asio::detached);
  pump(io);
  EXPECT_EQ(woken, 3);
  // Reset: waits again; notify wakes without setting.
  event.reset();
  asio::co_spawn(io, waiter(), asio::detached);
  pump(io);
  EXPECT_EQ(woken, 3);
  event.notify();
  pump(io);
  EXPECT_EQ(woken, 4);
  EXPECT_FALSE(event.isSet());
}

TEST(Event, DestroyedEventWakesItsWaiters) {
  asio::io_context io;
  auto event = std::make_unique<base::Event>(io.get_executor());
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await event->wait();
        woken = true;
      },
      asio::detached);
  pump(io);
  event.reset();
  pump(io);
  EXPECT_TRUE(woken);
}

}  // namespace
