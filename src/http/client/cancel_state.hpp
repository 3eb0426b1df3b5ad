// What a send shares with the request's cancellation signal: once fired,
// whatever the send has under way (a connect, or the connection carrying
// it) is stopped, and every later step fails. The signal fires on the
// server connection's thread; the send attaches and detaches from its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

namespace http::client {

class CancelState {
 public:
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  void fire() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex_);
      if (fired_.load(std::memory_order_relaxed)) return;
      fired_.store(true, std::memory_order_release);
      stop = std::move(stop_);
      owner_ = nullptr;
    }
    if (stop) stop();
  }

  // `stop` posts the stop to the executor of what it stops; it runs at once
  // when the signal has fired already.
  void attach(const void* owner, std::function<void()> stop) {
    {
      std::lock_guard lock(mutex_);
      if (!fired_.load(std::memory_order_relaxed)) {
        owner_ = owner;
        stop_ = std::move(stop);
        return;
      }
    }
    stop();
  }
  // Only the owner that attached last detaches.
  void detach(const void* owner) {
    std::lock_guard lock(mutex_);
    if (owner_ != owner) return;
    owner_ = nullptr;
    stop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> fired_{false};
  const void* owner_ = nullptr;
  std::function<void()> stop_;
};

inline constexpr std::string_view kContextCanceled = "context canceled";

}  // namespace http::client
