/*
 * Two maps under one mutex back the registry: a count of registrations per active id, and the
 * passes left per lingering id. A Write remembers the ids it added and hands them back in one
 * batch, which lowers the counts and, for an uncertain end, starts the linger. A snapshot merges
 * both maps and ages the second.
 */
#include "gateway/blob/inflight.h"

namespace quorv::gw {

InflightBlobs::Write::Write(Write&& other) noexcept
    : owner_(std::move(other.owner_)), ids_(std::move(other.ids_)) {
  other.owner_.reset();
  other.ids_.clear();
}

InflightBlobs::Write& InflightBlobs::Write::operator=(Write&& other) noexcept {
  if (this != &other) {
    settle_uncertain();
    owner_ = std::move(other.owner_);
    ids_ = std::move(other.ids_);
    other.owner_.reset();
    other.ids_.clear();
  }
  return *this;
}

InflightBlobs::Write::~Write() { settle_uncertain(); }

void InflightBlobs::Write::add(const Uuid& blob) {
  if (!owner_) return;
  owner_->add(blob);
  ids_.push_back(blob);
}

void InflightBlobs::Write::settle() {
  // Clearing the ids afterwards leaves the destructor an empty list, so a settled write does not
  // linger.
  if (owner_) owner_->remove(ids_, false);
  ids_.clear();
}

void InflightBlobs::Write::settle_uncertain() {
  if (owner_) owner_->remove(ids_, true);
  ids_.clear();
}

InflightBlobs::Write InflightBlobs::begin() { return Write(shared_from_this()); }

void InflightBlobs::add(const Uuid& id) {
  std::lock_guard lock(mutex_);
  ++active_[id];
}

void InflightBlobs::remove(const std::vector<Uuid>& ids, bool linger) {
  if (ids.empty()) return;
  std::lock_guard lock(mutex_);
  for (const Uuid& id : ids) {
    auto it = active_.find(id);
    // An id registered twice drops from 2 to 1 here and stays active.
    if (it != active_.end() && --it->second == 0) active_.erase(it);
    if (linger) lingering_[id] = kLingerPasses;
  }
}

InflightBlobs::IdSet InflightBlobs::snapshot_for_pass() {
  std::lock_guard lock(mutex_);
  IdSet out;
  for (const auto& [id, count] : active_) out.insert(id);
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    out.insert(it->first);
    // With kLingerPasses at 2, the first pass leaves 1 and the second erases the entry, having
    // already returned it.
    it = --it->second == 0 ? lingering_.erase(it) : std::next(it);
  }
  return out;
}

std::size_t InflightBlobs::active_count() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

std::size_t InflightBlobs::lingering_count() const {
  std::lock_guard lock(mutex_);
  return lingering_.size();
}

}  // namespace quorv::gw
