// An unbounded multi-producer, single-consumer queue for coroutines. Sending never waits; the
// receiver waits for the next item or drains what is queued without waiting. The queue closes
// when every sender is gone: the receiver still gets what was queued, then RecvError::closed.
// Senders see a dropped receiver in send() (false, the item is discarded) and in is_closed().
//
// Copies of a sender share the queue; every end may live on any thread. A receive may be
// cancelled through its cancellation slot; nothing is lost by that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

namespace detail {
template <class T>
struct QueueState {
  using Result = std::expected<T, RecvError>;
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::optional<Pending<Result>> waiter;
  std::uint64_t waiter_id = 0;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Queues the item; false (item discarded) when the receiver is gone or this sender is empty.
  bool send(T item) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    if (state_->receiver_gone) return false;
    if (state_->waiter) {
      detail::complete_waiter(*state_, lock, std::expected<T, RecvError>(std::move(item)));
      return true;
    }
    state_->items.push_back(std::move(item));
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

  // Drops this sender; the last one closes the queue.
  void reset() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::unique_lock lock(s->mu);
    if (--s->senders != 0) return;
    // A waiting receiver implies an empty queue: it ends now.
    detail::complete_waiter(*s, lock, std::expected<T, RecvError>(std::unexpect, RecvError::closed));
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {
    ++state_->senders;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::exchange(o.state_, nullptr);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { drop(); }

  // Completes with the oldest item, RecvError::closed when the queue is closed and empty, or
  // RecvError::cancelled. One receive at a time.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [state = state_](auto handler) {
          if (!state) {
            detail::Pending<Result>(std::move(handler)).complete(std::unexpected(RecvError::closed));
            return;
          }
          std::unique_lock lock(state->mu);
          if (!state->items.empty()) {
            Result r(std::move(state->items.front()));
            state->items.pop_front();
            lock.unlock();
            detail::Pending<Result>(std::move(handler)).complete(std::move(r));
            return;
          }
          if (state->senders == 0) {
            lock.unlock();
            detail::Pending<Result>(std::move(handler)).complete(std::unexpected(RecvError::closed));
            return;
          }
          detail::park_receiver<Result>(state, std::move(handler));
        },
        token);
  }

  // The oldest item without waiting; none when the queue is empty (closed or not).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  // Every sender is gone (items may still be queued).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->senders == 0;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::deque<T> discarded;
    std::optional<detail::Pending<Result>> waiter;
    {
      std::lock_guard lock(s->mu);
      s->receiver_gone = true;
      discarded.swap(s->items);
      waiter = std::exchange(s->waiter, std::nullopt);
    }
    if (waiter) std::move(*waiter).complete(std::unexpected(RecvError::cancelled));
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace quorv::async
