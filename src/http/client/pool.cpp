/*
 * Holds idle upstream connections in per-key lists, newest at the back, with count_ as the total
 * across all keys. put appends and, past the overall limit, evicts the oldest in the whole pool.
 * take pops from the back, preferring a connection whose home matches. remove and isIdle find a
 * connection by pointer.
 */
#include "http/client/pool.hpp"

#include <asio/post.hpp>

#include "http/client/conn.hpp"

namespace http::client {

std::shared_ptr<Conn> Pool::take(const std::string& key, const void* home) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto& list = it->second;
  // The newest entry is the fallback; the scan from the back replaces it with the newest one whose
  // home matches.
  auto chosen = list.end() - 1;
  for (auto e = list.end(); e != list.begin();) {
    --e;
    if (e->conn->home() == home) {
      chosen = e;
      break;
    }
  }
  auto conn = std::move(chosen->conn);
  list.erase(chosen);
  if (it->second.empty()) idle_.erase(it);
  --count_;
  return conn;
}

bool Pool::put(const std::shared_ptr<Conn>& conn) {
  std::shared_ptr<Conn> evicted;
  {
    std::lock_guard lock(mutex_);
    auto& list = idle_[conn->key()];
    // The per-key cap is checked before inserting: with the default of 2, a third connection is
    // refused and count_ is left untouched.
    if (list.size() >= limits_.maxIdlePerKey) return false;
    list.push_back({conn, std::chrono::steady_clock::now()});
    ++count_;
    if (count_ > limits_.maxIdle) {
      auto oldestKey = idle_.end();
      // Each list is in insertion order, so its front is its oldest entry; comparing fronts across
      // keys finds the oldest entry in the pool, never the one just added.
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (!it->second.empty() && (oldestKey == idle_.end() ||
                                    it->second.front().since < oldestKey->second.front().since)) {
          oldestKey = it;
        }
      }
      evicted = std::move(oldestKey->second.front().conn);
      oldestKey->second.erase(oldestKey->second.begin());
      if (oldestKey->second.empty()) idle_.erase(oldestKey);
      --count_;
    }
  }
  // abortLater runs after the lock is released.
  if (evicted) evicted->abortLater();
  return true;
}

bool Pool::remove(const Conn* conn) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(conn->key());
  if (it == idle_.end()) return false;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->conn.get() == conn) {
      list.erase(e);
      if (list.empty()) idle_.erase(it);
      --count_;
      return true;
    }
  }
  return false;
}

bool Pool::isIdle(const Conn* conn) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(conn->key());
  if (it == idle_.end()) return false;
  for (const auto& e : it->second) {
    if (e.conn.get() == conn) return true;
  }
  return false;
}

std::size_t Pool::idleCount() {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace http::client
