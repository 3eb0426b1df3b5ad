// The one way a task waits for another: an event that tasks await and that
// some other task sets. It belongs to one executor (a connection's strand or
// its io_context's thread): set it, reset it and wait on it only there; a
// task elsewhere posts to that executor first.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace base {

class Event {
 public:
  explicit Event(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Waiters still waiting are woken, so that no task is left suspended.
  ~Event() { wakeAll(); }

  bool isSet() const { return set_; }

  // Wakes every waiter; the event stays set (later waits return at once)
  // until reset.
  void set() {
    set_ = true;
    wakeAll();
  }
  void reset() { set_ = false; }

  // Wakes the waiters without setting the event: for a state that they test
  // themselves after every wake-up.
  void notify() { wakeAll(); }

  // Completes once the event is set or notified; at once when it is set.
  template <class Token = asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          if (set_) {
            auto ex = asio::get_associated_executor(handler, executor_);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(
              std::make_unique<Waiter<decltype(handler)>>(std::move(handler), executor_));
        },
        token);
  }

  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void wake() = 0;
  };
  template <class Handler>
  struct Waiter final : WaiterBase {
    Waiter(Handler h, const asio::any_io_executor& fallback)
        : handler(std::move(h)), executor(asio::get_associated_executor(handler, fallback)) {}
    void wake() override { asio::post(executor, std::move(handler)); }
    Handler handler;
    asio::associated_executor_t<Handler, asio::any_io_executor> executor;
  };

  void wakeAll() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w->wake();
  }

  asio::any_io_executor executor_;
  bool set_ = false;
  std::vector<std::unique_ptr<WaiterBase>> waiters_;
};

}  // namespace base
