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
  const unsigned turn = turn_.fetch_add(1, std::memory_order_relaxed);
  if (n == 1 || t_pool != this) return executor(turn % n);
  // The others in turn, evenly.
  unsigned pick = turn % (n - 1);
  if (pick >= t_worker) ++pick;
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
