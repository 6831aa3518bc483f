/*
 * Keeps one mutex-guarded byte count: a successful take returns a Hold carrying its charge, and
 * releasing that Hold subtracts the same amount.
 */
#include "gateway/blob/background_budget.h"

#include <algorithm>
#include <utility>

namespace quorv::gw {

BackgroundBudget::Hold& BackgroundBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Gives back the room already held, whose charge would be lost once bytes_ is overwritten.
    release();
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BackgroundBudget::Hold::release() {
  if (owner_) owner_->give_back(bytes_);
  owner_.reset();
  bytes_ = 0;
}

std::optional<BackgroundBudget::Hold> BackgroundBudget::try_take(std::uint64_t blob_bytes, std::size_t sends) {
  const std::uint64_t bytes = charge(blob_bytes, sends);
  std::lock_guard lock(mutex_);
  // Subtracting avoids a sum that could wrap: with limit 100 and 70 in use, 30 fits and 31 is
  // refused.
  if (bytes > stats_.limit - std::min(stats_.limit, stats_.in_use)) {
    ++stats_.dropped;
    stats_.dropped_sends += sends;
    return std::nullopt;
  }
  stats_.in_use += bytes;
  stats_.peak = std::max(stats_.peak, stats_.in_use);
  ++stats_.kept;
  // Shared ownership keeps the budget alive until this charge is returned.
  return Hold(shared_from_this(), bytes);
}

BackgroundBudget::Stats BackgroundBudget::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void BackgroundBudget::give_back(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped so the unsigned count stops at zero.
  stats_.in_use -= std::min(bytes, stats_.in_use);
}

}  // namespace quorv::gw
