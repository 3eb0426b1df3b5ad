// The pool of idle upstream connections that all requests of the process
// share: at most 2 per destination, 100 in all, each for 90 seconds.
// Safe for concurrent use; the lock is never held across an await.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http::client {

class Conn;

struct PoolLimits {
  std::size_t maxIdle = 100;
  std::size_t maxIdlePerKey = 2;
  std::chrono::seconds idleTimeout{90};
};

class Pool {
 public:
  explicit Pool(PoolLimits limits = {}) : limits_(limits) {}

  const PoolLimits& limits() const { return limits_; }

  // The connection to the destination that went idle last, or nullptr.
  // One whose I/O runs on `home` (the caller's io_context) is preferred:
  // using a connection of another context makes every one of its
  // completions wake that context's thread.
  std::shared_ptr<Conn> take(const std::string& key, const void* home = nullptr);
  // False when the destination holds its share already: the caller closes
  // the connection. Beyond the limit in all, the one idle longest is closed.
  bool put(const std::shared_ptr<Conn>& conn);
  // True when the connection was idle here and is now removed.
  bool remove(const Conn* conn);
  bool isIdle(const Conn* conn);
  std::size_t idleCount();

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  PoolLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Entry>> idle_;
  std::size_t count_ = 0;
};

}  // namespace http::client
