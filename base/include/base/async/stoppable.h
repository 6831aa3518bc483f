// A coroutine run on its own that its owner can end: dropping the handle (or stop()) cancels
// whatever the coroutine awaits at that moment, from the coroutine's own executor. The coroutine
// runs with throw_if_cancelled off, so a cancelled wait returns its error like any other (an
// operation_aborted code, RecvError::cancelled); it tells the two apart with stop_requested()
// and must check it before it waits again, since waits begun after the stop are not cancelled.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorv::async {

class StoppableTask {
 public:
  StoppableTask() = default;
  StoppableTask(StoppableTask&&) noexcept = default;
  StoppableTask& operator=(StoppableTask&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
      executor_ = std::move(other.executor_);
    }
    return *this;
  }
  ~StoppableTask() { stop(); }

  // Asks the coroutine to end; without effect once it has. Any thread.
  void stop() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    boost::asio::post(executor_, [state] {
      if (!state->done) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Lets the coroutine run on by itself: nothing stops it any more.
  void detach() { state_.reset(); }

  // Shared by the handle and the coroutine's completion; touched only on the coroutine's executor.
  struct State {
    boost::asio::cancellation_signal signal;
    bool done = false;
  };

 private:
  friend StoppableTask spawn_stoppable(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
  StoppableTask(std::shared_ptr<State> state, boost::asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}

  std::shared_ptr<State> state_;
  boost::asio::any_io_executor executor_;
};

namespace detail {
// Holds the state too: the coroutine's cancellation state lives in the signal's slot and must
// outlive the coroutine.
inline boost::asio::awaitable<void> run_stoppable([[maybe_unused]] std::shared_ptr<StoppableTask::State> state,
                                                  boost::asio::awaitable<void> task) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}
}  // namespace detail

// Starts `task` on `executor`, which must run one handler at a time (a strand, or a worker of the
// runtime). An exception leaving the task is dropped, as with a detached spawn.
inline StoppableTask spawn_stoppable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  auto state = std::make_shared<StoppableTask::State>();
  boost::asio::co_spawn(executor, detail::run_stoppable(state, std::move(task)),
                        boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                            [state](std::exception_ptr) { state->done = true; }));
  return StoppableTask(std::move(state), executor);
}

// True once the calling coroutine (one started by spawn_stoppable) has been asked to stop.
inline boost::asio::awaitable<bool> stop_requested() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace quorv::async
