// The Raft state machine: the store file itself. A normal entry's write set is applied together
// with the "applied" and "membership" meta rows in one transaction committed without durability;
// blank and membership entries and snapshot installs write their meta rows durably. Snapshots are
// consistent dumps of the store; building one first takes a durable checkpoint and raises the
// durable applied index that bounds the log purge.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ruvel/error.h"
#include "ruvel/raft/durable.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/storage.h"
#include "ruvel/raft/types.h"
#include "ruvel/serial.h"
#include "ruvel/store.h"

namespace ruvel::raft {

inline constexpr std::string_view kAppliedKey = "applied";
inline constexpr std::string_view kMembershipKey = "membership";
inline constexpr std::string_view kStateMachineTarget = "ruvel::raft::state_machine";

// The applied log id of the store file; none when absent; Serialization for bad bytes.
std::expected<OptLogId, RuvelError> read_applied(const Store& store);
// The stored membership of the store file; the empty one when absent.
std::expected<StoredMembership, RuvelError> read_membership(const Store& store);
// A durable checkpoint of the store, returning the applied log id that is now on disk.
std::expected<OptLogId, RuvelError> checkpointed_applied(const Store& store);
// ("applied", log id) then ("membership", stored membership).
std::vector<MetaRow> meta_for(const LogId& applied, const StoredMembership& membership);

// Storage errors of the state machine (always the verb write), with the failure's display text.
StorageError sm_err(const RuvelError& e);
StorageError sm_err(const SerialError& e);

// Wall-clock time of the last snapshot build, nanoseconds since the epoch; shared with the node.
using SnapshotClock = std::shared_ptr<std::atomic<std::uint64_t>>;

class SnapshotBuilder;

class StateMachine final : public RaftStateMachine {
 public:
  // Reads the applied log id and membership back from the store file (what it says it applied
  // is on disk: the store forces itself to disk at open) and raises `durable` to the applied id.
  static std::expected<StateMachine, RuvelError> create(Store store, SnapshotClock last_snapshot_ns,
                                                        DurableApplied durable, LogStore log_store);

  StorageResult<AppliedState> applied_state() override;
  StorageResult<std::vector<ApplyReply>> apply(std::span<const Entry> entries) override;
  std::unique_ptr<RaftSnapshotBuilder> snapshot_builder() override;
  StorageResult<void> install_snapshot(const SnapshotMeta& meta, SharedBytes data) override;
  StorageResult<std::optional<Snapshot>> current_snapshot() override;

  // The builder as a concrete type, for callers outside the engine.
  SnapshotBuilder builder() const;

  struct Inner {
    std::mutex mu;
    OptLogId last_applied;
    StoredMembership last_membership;
    std::optional<Snapshot> current_snapshot;
    std::uint64_t snapshot_counter = 0;
  };

 private:
  StateMachine(Store store, std::shared_ptr<Inner> inner, SnapshotClock clock,
               DurableApplied durable, LogStore log_store)
      : store_(std::move(store)),
        inner_(std::move(inner)),
        last_snapshot_ns_(std::move(clock)),
        durable_(std::move(durable)),
        log_store_(std::move(log_store)) {}

  Store store_;
  std::shared_ptr<Inner> inner_;
  SnapshotClock last_snapshot_ns_;
  DurableApplied durable_;
  LogStore log_store_;
};

// A second handle on the state machine's store and state; builds run beside apply.
class SnapshotBuilder final : public RaftSnapshotBuilder {
 public:
  StorageResult<Snapshot> build_snapshot() override;

 private:
  friend class StateMachine;
  SnapshotBuilder(Store store, std::shared_ptr<StateMachine::Inner> inner, SnapshotClock clock,
                  DurableApplied durable)
      : store_(std::move(store)),
        inner_(std::move(inner)),
        last_snapshot_ns_(std::move(clock)),
        durable_(std::move(durable)) {}

  Store store_;
  std::shared_ptr<StateMachine::Inner> inner_;
  SnapshotClock last_snapshot_ns_;
  DurableApplied durable_;
};

}  // namespace ruvel::raft
