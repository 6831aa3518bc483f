// A one-shot channel: one value from one sender to one receiver, where each side learns that the
// other is gone. The receiver's wait ends with RecvError::closed when the sender is dropped
// without sending; the sender sees a dropped receiver in send() (false, the value is discarded)
// and in is_closed().
//
// Either end may live on any thread. The receive may be cancelled through its cancellation slot
// (for example by losing an awaitable `||`); the channel stays usable and a later receive still
// gets the value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "base/async/completion.h"

namespace quorv::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneshotState {
  using Result = std::expected<T, RecvError>;
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<Pending<Result>> waiter;
  std::uint64_t waiter_id = 0;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false when the receiver is gone (the value is discarded). Uses up the
  // sender either way.
  bool send(T value) {
    auto s = std::exchange(state_, nullptr);
    if (!s) return false;
    std::unique_lock lock(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone) return false;
    if (s->waiter) {
      detail::complete_waiter(*s, lock, std::expected<T, RecvError>(std::move(value)));
      return true;
    }
    s->value.emplace(std::move(value));
    return true;
  }

  // The receiver has been dropped (or this sender was used up).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::unique_lock lock(s->mu);
    s->sender_gone = true;
    detail::complete_waiter(*s, lock, std::expected<T, RecvError>(std::unexpect, RecvError::closed));
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Completes with the value, RecvError::closed once the sender is gone without sending (also
  // when the value was already taken), or RecvError::cancelled. One receive at a time.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [state = state_](auto handler) {
          if (!state) {
            detail::Pending<Result>(std::move(handler)).complete(std::unexpected(RecvError::closed));
            return;
          }
          std::unique_lock lock(state->mu);
          if (state->value) {
            Result r(std::move(*state->value));
            state->value.reset();
            lock.unlock();
            detail::Pending<Result>(std::move(handler)).complete(std::move(r));
            return;
          }
          if (state->sender_gone) {
            lock.unlock();
            detail::Pending<Result>(std::move(handler)).complete(std::unexpected(RecvError::closed));
            return;
          }
          detail::park_receiver<Result>(state, std::move(handler));
        },
        token);
  }

  // The value if it has arrived; none otherwise (check sender_gone() to tell the two apart).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->value, std::nullopt);
  }

  // The sender has been used or dropped.
  bool sender_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->sender_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::optional<T> discarded;
    std::optional<detail::Pending<Result>> waiter;
    {
      std::lock_guard lock(s->mu);
      s->receiver_gone = true;
      discarded = std::exchange(s->value, std::nullopt);
      waiter = std::exchange(s->waiter, std::nullopt);
    }
    if (waiter) std::move(*waiter).complete(std::unexpected(RecvError::cancelled));
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace quorv::async
