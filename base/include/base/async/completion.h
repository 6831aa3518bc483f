// Shared plumbing of the async primitives: a pending operation's completion handler, held with
// work tracked on its executor and always completed through post, so a waiter never runs inside
// the caller that wakes it (which may hold a lock or be a foreign thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace quorv::async {

// Why a receive ended without a value.
enum class RecvError : std::uint8_t {
  closed,     // every sender is gone (and, for a queue, nothing is left)
  cancelled,  // the operation was cancelled through its cancellation slot
};

namespace detail {

namespace asio = boost::asio;

template <class... Args>
class Pending {
 public:
  template <class Handler>
  explicit Pending(Handler&& h)
      : executor_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h)),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(h)) {}

  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;

  void complete(Args... args) && {
    auto ex = std::move(executor_);
    asio::post(ex, [h = std::move(handler_), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }

 private:
  asio::any_io_executor executor_;
  asio::any_completion_handler<void(Args...)> handler_;
};

// Completes the state's waiting receive with `result`, unlocking first; false when none waits.
// REQUIRES: `lock` holds state.mu.
template <class State, class Result>
bool complete_waiter(State& state, std::unique_lock<std::mutex>& lock, Result&& result) {
  if (!state.waiter) return false;
  auto w = std::move(*state.waiter);
  state.waiter.reset();
  lock.unlock();
  std::move(w).complete(std::forward<Result>(result));
  return true;
}

// Stores `handler` as the state's one waiting receive (fields `mu`, `waiter`, `waiter_id`); a
// cancellation through the handler's slot completes it with RecvError::cancelled, unless a value
// reached it first. REQUIRES: the caller holds state->mu.
template <class Result, class State, class Handler>
void park_receiver(const std::shared_ptr<State>& state, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = ++state->waiter_id;
  // Assigned once the handler is stored: an assignment made before the move is lost.
  state->waiter.emplace(std::move(handler));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock l(s->mu);
      if (s->waiter_id != id) return;
      complete_waiter(*s, l, Result(std::unexpect, RecvError::cancelled));
    });
  }
}

}  // namespace detail
}  // namespace quorv::async
