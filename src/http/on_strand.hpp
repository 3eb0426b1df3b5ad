// Running an operation on a strand from a task that may or may not be on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace http {

// Runs op on strand: directly when the caller is on it already, else by a
// hop there and back, which costs a post each way.
template <class T>
asio::awaitable<T> onStrand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  // g++ 12 miscompiles a co_await inside a condition: keep it a statement.
  if (here == strand) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace http
