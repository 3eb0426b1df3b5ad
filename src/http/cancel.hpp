// The request's cancellation signal: fired by the server when its client
// hangs up, when a write to the client fails and when the handler returns;
// observed by the HTTP client, which aborts a send still under way.
// Fired on the server connection's thread; slots may be connected and
// disconnected from the threads of upstream connections, hence the lock,
// which is never held while a slot runs.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace http {

class CancelSignal {
 public:
  using Slot = std::function<void()>;
  // Empty for a slot that was called at once.
  using SlotId = std::optional<std::list<Slot>::iterator>;

  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Calls every connected slot once; later fires do nothing.
  void fire() {
    std::list<Slot> slots;
    {
      std::lock_guard lock(mutex_);
      if (fired_.load(std::memory_order_relaxed)) return;
      fired_.store(true, std::memory_order_release);
      slots = std::move(slots_);
      slots_.clear();
    }
    for (auto& slot : slots) slot();
  }

  // A slot connected after the fire is called at once.
  SlotId connect(Slot slot) {
    {
      std::lock_guard lock(mutex_);
      if (!fired_.load(std::memory_order_relaxed))
        return slots_.insert(slots_.end(), std::move(slot));
    }
    slot();
    return {};
  }
  // After the fire the slots are gone, and so are the ids that named them.
  void disconnect(SlotId id) {
    std::lock_guard lock(mutex_);
    if (!fired_.load(std::memory_order_relaxed) && id) slots_.erase(*id);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> fired_{false};
  std::list<Slot> slots_;
};

}  // namespace http
