// The request's cancellation signal: fired by the server when its client
// hangs up, when a write to the client fails and when the handler returns;
// observed by the HTTP client, which aborts a send still under way.
// Used from one connection's strand only, so it takes no lock.
#pragma once

#include <functional>
#include <list>

namespace http {

class CancelSignal {
 public:
  using Slot = std::function<void()>;
  using SlotId = std::list<Slot>::iterator;

  bool fired() const { return fired_; }

  // Calls every connected slot once; later fires do nothing.
  void fire() {
    if (fired_) return;
    fired_ = true;
    auto slots = std::move(slots_);
    for (auto& slot : slots) slot();
  }

  // A slot connected after the fire is called at once.
  SlotId connect(Slot slot) {
    if (fired_) {
      slot();
      return slots_.end();
    }
    return slots_.insert(slots_.end(), std::move(slot));
  }
  // After the fire the slots are gone, and so are the ids that named them.
  void disconnect(SlotId id) {
    if (!fired_ && id != slots_.end()) slots_.erase(id);
  }

 private:
  bool fired_ = false;
  std::list<Slot> slots_;
};

}  // namespace http
