/*
 * Keeps the shared HTTP/2 connections for each destination key and coordinates dials to one
 * destination. take and add prune connections that are no longer usable. beginDial and endDial
 * bracket a dial: the first caller dials, while later callers queue a wake-up that endDial fires
 * once the outcome is known, and they then call take again.
 */
#include "http/client/h2_pool.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "base/event.hpp"

namespace http::client {

std::shared_ptr<H2Connection> H2Pool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = conns_.find(key);
  if (it == conns_.end()) return nullptr;
  auto& list = it->second;
  // Pruning runs before the search, so a list left empty is erased below even when nothing was
  // reserved.
  std::erase_if(list, [](const std::shared_ptr<H2Connection>& c) { return !c->usable(); });
  std::shared_ptr<H2Connection> found;
  for (const auto& c : list) {
    if (c->reserve()) {
      found = c;
      break;
    }
  }
  if (list.empty()) conns_.erase(it);
  return found;
}

void H2Pool::add(const std::string& key, std::shared_ptr<H2Connection> conn) {
  std::lock_guard lock(mutex_);
  auto& list = conns_[key];
  // Those that went away since the last look go now, so that a destination
  // that is no longer asked for keeps no closed connection.
  std::erase_if(list, [](const std::shared_ptr<H2Connection>& c) { return !c->usable(); });
  list.push_back(std::move(conn));
}

asio::awaitable<bool> H2Pool::beginDial(const std::string& key) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<base::Event>(ex);
  {
    std::lock_guard lock(mutex_);
    // A destination known to speak HTTP/1.1 registers no dial, so concurrent callers all dial at
    // once; endDial then finds no entry and only updates the set.
    if (http11_.count(key)) co_return true;
    auto it = dialing_.find(key);
    if (it == dialing_.end()) {
      dialing_.emplace(key, std::vector<std::function<void()>>());
      co_return true;
    }
    // The event is set on its own executor, whatever thread ends the dial.
    it->second.push_back([ex, wake] { asio::post(ex, [wake] { wake->set(); }); });
  }
  co_await wake->wait();
  co_return false;
}

void H2Pool::endDial(const std::string& key, Dialed dialed) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    // kFailed leaves the set unchanged, so a failed dial neither learns nor forgets the protocol.
    if (dialed == Dialed::kHttp2) http11_.erase(key);
    if (dialed == Dialed::kHttp11) http11_.insert(key);
    auto it = dialing_.find(key);
    if (it == dialing_.end()) return;
    waiters = std::move(it->second);
    dialing_.erase(it);
  }
  // Waiters run after the lock is released, and each one only posts to its own executor.
  for (auto& w : waiters) w();
}

std::size_t H2Pool::size() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, list] : conns_) n += list.size();
  return n;
}

}  // namespace http::client
