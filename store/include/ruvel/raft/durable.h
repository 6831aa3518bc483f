// The durable applied index: the highest log id known to be on disk in the store file. The log
// store never purges entries above it, so whatever a crash takes from the store file can be
// applied again from the log. Copies of a handle share one value, which only rises.
#pragma once

#include <memory>
#include <mutex>

#include "ruvel/raft/types.h"

namespace ruvel::raft {

class DurableApplied {
 public:
  explicit DurableApplied(OptLogId initial = std::nullopt)
      : shared_(std::make_shared<Shared>(initial)) {}

  OptLogId get() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
  }

  // Takes `candidate` when nothing is held yet or its index is above the held one (only indexes
  // are compared); none changes nothing.
  void advance_to(const OptLogId& candidate) {
    if (!candidate) return;
    std::lock_guard lock(shared_->mu);
    if (!shared_->value || shared_->value->index < candidate->index) shared_->value = candidate;
  }

 private:
  struct Shared {
    explicit Shared(OptLogId v) : value(v) {}
    std::mutex mu;
    OptLogId value;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace ruvel::raft
