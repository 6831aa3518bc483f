// Threads of their own for work too long to run on a connection's worker (building a listing of
// megabytes): a worker that computes for a tenth of a second stalls every connection it serves.
// Jobs queue per client address and the threads take them from the addresses in turn, so many jobs
// from a few addresses never keep another address's job waiting behind them all. A job whose asker
// has gone (its wait cancelled, its frame destroyed) is dropped unrun when its turn comes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "base/async/oneshot.h"
#include "base/async/task.h"

namespace quorv::async {

class FairPool {
 public:
  explicit FairPool(unsigned threads);
  // Jobs not begun are dropped (their askers see RecvError::closed); running ones are waited for.
  ~FairPool() { stop(); }
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // Runs `fn` on one of the pool's threads, in `client`'s turn, and resumes the caller on its own
  // executor with the result. `fn` must own what it uses: the caller may be gone when it runs.
  // RecvError::closed when the job was dropped or threw; RecvError::cancelled when the wait was
  // cancelled (the job is then dropped unrun, or its result discarded).
  template <class F>
  Task<std::expected<std::invoke_result_t<F&>, RecvError>> run(std::string client, F fn) {
    // Not a coroutine itself: the job is queued at once, and GCC 12 mishandles a coroutine's
    // parameters moved into a lambda.
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = make_oneshot<R>();
    submit(std::move(client), Job(Sending<F, R>{std::move(tx), std::move(fn)}));
    return receive(std::move(rx));
  }

  // Jobs queued and not yet begun.
  std::size_t queued() const;

  // As the destructor, at once: a job asked for later is dropped. Call it while the askers'
  // executors still run (a waiting asker holds its pool alive), never from a job.
  void stop();

 private:
  using Job = std::move_only_function<void()>;

  template <class F, class R>
  struct Sending {
    OneshotSender<R> tx;
    F fn;
    void operator()() {
      if (tx.is_closed()) return;
      tx.send(fn());
    }
  };

  template <class R>
  static Task<std::expected<R, RecvError>> receive(OneshotReceiver<R> rx) {
    co_return co_await rx.async_receive(boost::asio::use_awaitable);
  }

  void submit(std::string client, Job job);
  void serve();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::deque<Job>, std::less<>> jobs_;  // per address, oldest first
  std::deque<std::string> turns_;  // the addresses with jobs, the next to be served first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorv::async
