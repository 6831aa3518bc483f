/*
 * Implements an in-memory Raft log store and state machine. Both keep their data in a shared block
 * behind a mutex, so the readers and snapshot builders handed out are further handles on the same
 * data, not copies. Log entries live in a map ordered by index, which makes range reads,
 * truncation and purging simple range operations. The state machine collects applied payloads,
 * writes them as a length-prefixed image when a snapshot is built, and decodes that same image
 * when one is installed.
 */
#include "ruvel/raft/mem_storage.h"

#include <cstring>
#include <string>

namespace ruvel::raft {

// Returns copies of the entries in the half-open range [start, end). Missing indexes are skipped
// without an error, so the result may be shorter than end - start.
StorageResult<std::vector<Entry>> MemLogStore::read_entries(std::uint64_t start,
                                                            std::uint64_t end) {
  std::lock_guard lock(s_->mu);
  std::vector<Entry> out;
  for (auto it = s_->entries.lower_bound(start); it != s_->entries.end() && it->first < end; ++it)
    out.push_back(it->second);
  return out;
}

StorageResult<LogState> MemLogStore::log_state() {
  std::lock_guard lock(s_->mu);
  // Both ids start at the purge point: a log whose entries have all been purged still reports the
  // purged id as its last one, not an empty log.
  LogState st{s_->purged, s_->purged};
  if (!s_->entries.empty()) st.last_log_id = s_->entries.rbegin()->second.log_id;
  return st;
}

StorageResult<std::optional<Vote>> MemLogStore::read_vote() {
  std::lock_guard lock(s_->mu);
  return s_->vote;
}

StorageResult<void> MemLogStore::save_vote(const Vote& vote) {
  std::lock_guard lock(s_->mu);
  s_->vote = vote;
  return {};
}

StorageResult<OptLogId> MemLogStore::read_committed() {
  std::lock_guard lock(s_->mu);
  return s_->committed;
}

StorageResult<void> MemLogStore::save_committed(const OptLogId& committed) {
  std::lock_guard lock(s_->mu);
  s_->committed = committed;
  return {};
}

StorageResult<void> MemLogStore::append(std::vector<Entry> entries, LogFlushed flushed) {
  {
    std::lock_guard lock(s_->mu);
    for (auto& e : entries) {
      // The index is read before the entry is moved from. An entry already stored at that index is
      // replaced.
      auto idx = e.log_id.index;
      s_->entries.insert_or_assign(idx, std::move(e));
    }
  }
  // Called after the inner scope has released the mutex, so the callback may call back into this
  // store without deadlocking.
  if (flushed) flushed(StorageResult<void>{});
  return {};
}

StorageResult<void> MemLogStore::truncate(const LogId& since) {
  std::lock_guard lock(s_->mu);
  s_->entries.erase(s_->entries.lower_bound(since.index), s_->entries.end());
  return {};
}

StorageResult<void> MemLogStore::purge(const LogId& upto) {
  std::lock_guard lock(s_->mu);
  // The purge point moves forward only; repeating an older purge changes nothing. The bound itself
  // goes too: with entries 3 to 7, purging up to 5 leaves 6 and 7.
  if (s_->purged && s_->purged->index >= upto.index) return {};
  s_->entries.erase(s_->entries.begin(), s_->entries.upper_bound(upto.index));
  s_->purged = upto;
  return {};
}

std::unique_ptr<RaftLogReader> MemLogStore::reader() {
  return std::unique_ptr<RaftLogReader>(new MemLogStore(s_));
}

std::size_t MemLogStore::size() const {
  std::lock_guard lock(s_->mu);
  return s_->entries.size();
}

// ---- state machine ----

namespace {

void put_u64(std::vector<std::byte>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xff));
}

// Needs pos <= in.size(), or the subtraction would wrap. `pos` moves on only after a successful
// read.
std::optional<std::uint64_t> get_u64(std::span<const std::byte> in, std::size_t& pos) {
  if (in.size() - pos < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(in[pos + i]) << (8 * i);
  pos += 8;
  return v;
}

}  // namespace

StorageResult<AppliedState> MemStateMachine::applied_state() {
  std::lock_guard lock(s_->mu);
  return AppliedState{s_->last_applied, s_->membership};
}

StorageResult<std::vector<ApplyReply>> MemStateMachine::apply(std::span<const Entry> entries) {
  std::lock_guard lock(s_->mu);
  std::vector<ApplyReply> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (const auto* n = std::get_if<NormalPayload>(&e.payload)) {
      // With `keep` off the payload is dropped, but the entry still counts as applied and still
      // gets its reply.
      if (s_->keep) s_->payloads.push_back(n->write_set);
      out.push_back(1);
    } else {
      if (const Membership* m = e.membership()) s_->membership = StoredMembership{e.log_id, *m};
      out.push_back(0);
    }
    s_->last_applied = e.log_id;
  }
  return out;
}

class MemStateMachine::Builder final : public RaftSnapshotBuilder {
 public:
  explicit Builder(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  StorageResult<Snapshot> build_snapshot() override {
    std::lock_guard lock(s_->mu);
    std::vector<std::byte> data;
    // Layout: the number of payloads, then for each its length and its bytes, with numbers as
    // eight bytes, lowest first. The lock is held throughout so that the image matches the applied
    // id and membership stored with it.
    put_u64(data, s_->payloads.size());
    for (const auto& p : s_->payloads) {
      put_u64(data, p.size());
      auto v = p.view();
      data.insert(data.end(), v.begin(), v.end());
    }
    // The counter keeps ids distinct when two snapshots are built at the same applied index: index
    // 12 and counter 3 give "12-3".
    ++s_->counter;
    SnapshotMeta meta{s_->last_applied, s_->membership,
                      std::to_string(index_of(s_->last_applied)) + "-" +
                          std::to_string(s_->counter)};
    s_->snapshot = Snapshot{meta, SharedBytes(std::move(data))};
    return *s_->snapshot;
  }

 private:
  std::shared_ptr<Shared> s_;
};

std::unique_ptr<RaftSnapshotBuilder> MemStateMachine::snapshot_builder() {
  return std::make_unique<Builder>(s_);
}

StorageResult<void> MemStateMachine::install_snapshot(const SnapshotMeta& meta, SharedBytes data) {
  auto bad = [] {
    return std::unexpected(StorageError::io(subject::StateMachine{}, ErrorVerb::write,
                                            "snapshot data does not decode"));
  };
  auto in = data.view();
  std::size_t pos = 0;
  auto n = get_u64(in, pos);
  if (!n) return bad();
  std::vector<SharedBytes> payloads;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto len = get_u64(in, pos);
    // Comparing with the bytes left, rather than adding the length to `pos`, cannot overflow on a
    // huge length.
    if (!len || in.size() - pos < *len) return bad();
    payloads.emplace_back(std::vector<std::byte>(in.begin() + pos, in.begin() + pos + *len));
    pos += *len;
  }
  // The whole image has been decoded by now, so malformed data returns an error with the old state
  // untouched.
  std::lock_guard lock(s_->mu);
  s_->payloads = std::move(payloads);
  s_->last_applied = meta.last_log_id;
  s_->membership = meta.last_membership;
  s_->snapshot = Snapshot{meta, std::move(data)};
  return {};
}

StorageResult<std::optional<Snapshot>> MemStateMachine::current_snapshot() {
  std::lock_guard lock(s_->mu);
  return s_->snapshot;
}

std::vector<SharedBytes> MemStateMachine::payloads() const {
  std::lock_guard lock(s_->mu);
  return s_->payloads;
}

void MemStateMachine::set_keep_payloads(bool keep) {
  std::lock_guard lock(s_->mu);
  s_->keep = keep;
}

}  // namespace ruvel::raft
