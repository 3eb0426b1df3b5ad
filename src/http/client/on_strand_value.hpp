// Hopping to a connection's strand for an operation whose result has no
// default value (co_spawn needs one to report an exception).
#pragma once

#include <optional>
#include <utility>

#include "http/on_strand.hpp"

namespace http::client {

template <class T>
asio::awaitable<T> onStrandValue(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  std::optional<T> result = co_await onStrand(strand, wrapped(std::move(op)));
  co_return std::move(*result);
}

}  // namespace http::client
