// An asynchronous mutual-exclusion lock for coroutines, fair in arrival order: an unlock hands
// the lock straight to the oldest waiter, so nobody barges ahead of a queued task. Guards no data.
//
// Copies of an AsyncMutex share one lock. Safe to use from any thread. A lock request cannot be
// cancelled; it completes once every earlier request has been granted and released.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "base/async/completion.h"

namespace quorv::async {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; releases it when destroyed (or at unlock()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::exchange(o.state_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock() {
      if (auto s = std::exchange(state_, nullptr)) release(std::move(s));
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Completes with a Guard once the lock is this caller's.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(Guard)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mu);
          if (!state->locked) {
            state->locked = true;
            lock.unlock();
            detail::Pending<Guard>(std::move(handler)).complete(Guard(state));
            return;
          }
          state->waiters.emplace_back(std::move(handler));
        },
        token);
  }

  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mu);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mu);
    return state_->locked;
  }

 private:
  struct State {
    std::mutex mu;
    bool locked = false;
    std::deque<detail::Pending<Guard>> waiters;
  };

  static void release(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    if (s->waiters.empty()) {
      s->locked = false;
      return;
    }
    auto next = std::move(s->waiters.front());
    s->waiters.pop_front();
    lock.unlock();
    // Stays locked: ownership passes to the waiter.
    std::move(next).complete(Guard(std::move(s)));
  }

  std::shared_ptr<State> state_;
};

}  // namespace quorv::async
