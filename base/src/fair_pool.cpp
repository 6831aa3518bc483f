#include "base/async/fair_pool.h"

#include <algorithm>

namespace quorv::async {

FairPool::FairPool(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

void FairPool::stop() {
  std::map<std::string, std::deque<Job>, std::less<>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    turns_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // `dropped` goes last, outside the lock: dropping a job completes its asker's wait.
}

std::size_t FairPool::queued() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [client, jobs] : jobs_) n += jobs.size();
  return n;
}

void FairPool::submit(std::string client, Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // `job` is dropped below, outside the lock
    const auto it = jobs_.try_emplace(std::move(client)).first;
    if (it->second.empty()) turns_.push_back(it->first);
    it->second.push_back(std::move(job));
  }
  wake_.notify_one();
}

void FairPool::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
      if (stopping_) return;
      const auto it = jobs_.find(turns_.front());
      turns_.pop_front();
      job = std::move(it->second.front());
      it->second.pop_front();
      // Its next job, if any, waits for every other address's turn.
      if (it->second.empty()) {
        jobs_.erase(it);
      } else {
        turns_.push_back(it->first);
      }
    }
    try {
      job();
    } catch (...) {
      // Dropping the job's sender tells its asker it failed.
    }
  }
}

}  // namespace quorv::async
