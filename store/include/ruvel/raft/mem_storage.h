// In-memory log storage and state machine for tests and benchmarks: everything is "durable" the
// moment a call returns, and nothing survives the process. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ruvel/raft/storage.h"

namespace ruvel::raft {

class MemLogStore final : public RaftLogStorage {
 public:
  MemLogStore() : s_(std::make_shared<Shared>()) {}

  StorageResult<std::vector<Entry>> read_entries(std::uint64_t start, std::uint64_t end) override;
  StorageResult<LogState> log_state() override;
  StorageResult<std::optional<Vote>> read_vote() override;
  StorageResult<void> save_vote(const Vote& vote) override;
  StorageResult<OptLogId> read_committed() override;
  StorageResult<void> save_committed(const OptLogId& committed) override;
  StorageResult<void> append(std::vector<Entry> entries, LogFlushed flushed) override;
  StorageResult<void> truncate(const LogId& since) override;
  StorageResult<void> purge(const LogId& upto) override;
  std::unique_ptr<RaftLogReader> reader() override;

  std::size_t size() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::map<std::uint64_t, Entry> entries;
    std::optional<Vote> vote;
    OptLogId committed;
    OptLogId purged;
  };
  explicit MemLogStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// Keeps the payload of every applied normal entry; a snapshot is all of them.
class MemStateMachine final : public RaftStateMachine {
 public:
  MemStateMachine() : s_(std::make_shared<Shared>()) {}

  StorageResult<AppliedState> applied_state() override;
  StorageResult<std::vector<ApplyReply>> apply(std::span<const Entry> entries) override;
  std::unique_ptr<RaftSnapshotBuilder> snapshot_builder() override;
  StorageResult<void> install_snapshot(const SnapshotMeta& meta, SharedBytes data) override;
  StorageResult<std::optional<Snapshot>> current_snapshot() override;

  // The payloads applied so far, in order (those of an installed snapshot first).
  std::vector<SharedBytes> payloads() const;
  // Keep no payloads (benchmarks): applies only count.
  void set_keep_payloads(bool keep);

 private:
  struct Shared {
    mutable std::mutex mu;
    bool keep = true;
    OptLogId last_applied;
    StoredMembership membership;
    std::vector<SharedBytes> payloads;
    std::optional<Snapshot> snapshot;
    std::uint64_t counter = 0;
  };
  class Builder;
  std::shared_ptr<Shared> s_;
};

}  // namespace ruvel::raft
