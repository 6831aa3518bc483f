#include "base/async/workers.h"

#include <algorithm>

namespace quorv::async {

namespace {
thread_local Workers* t_pool = nullptr;
thread_local unsigned t_worker = 0;
}  // namespace

Workers::Workers(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per loop (other threads still post to it safely).
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

Workers::~Workers() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

boost::asio::any_io_executor Workers::executor(unsigned worker) const {
  return contexts_[worker % contexts_.size()]->get_executor();
}

boost::asio::any_io_executor Workers::next() {
  const unsigned n = size();
  if (n == 1) return executor(0);
  // With three or more workers, worker 0 is left to start-up's long-lived tasks (the index's
  // consensus core among them), so a burst of hashing cannot delay its timers.
  const unsigned first = n >= 3 ? 1 : 0;
  const bool on_worker = t_pool == this;
  const unsigned turn = turn_.fetch_add(1, std::memory_order_relaxed);
  // The candidates are [first, n) without the calling worker, taken in turn.
  const unsigned skip = on_worker && t_worker >= first ? 1 : 0;
  const unsigned count = n - first - skip;
  unsigned pick = first + turn % count;
  if (skip && pick >= t_worker) ++pick;
  return executor(pick);
}

void Workers::run() {
  const auto body = [this](unsigned i) {
    t_pool = this;
    t_worker = i;
    contexts_[i]->run();
    t_pool = nullptr;
  };
  for (unsigned i = 1; i < size(); ++i) threads_.emplace_back(body, i);
  body(0);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Workers::stop() {
  for (auto& g : guards_) g.reset();
  for (auto& c : contexts_) c->stop();
}

Workers* Workers::current() { return t_pool; }

}  // namespace quorv::async
