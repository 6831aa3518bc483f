// What the Raft engine needs of its surroundings: the log storage, the state machine with its
// snapshot builder, and the peer network. Small abstract classes without any I/O framework, so
// the real stores, the gRPC transport and in-memory fakes all fit behind them.
//
// Storage calls are synchronous and may block (the driver runs them off its I/O threads); every
// write must be durable when it returns. Network calls are asynchronous and answer through a
// callback exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ruvel/raft/types.h"

namespace ruvel::raft {

template <class T>
using StorageResult = std::expected<T, StorageError>;

// ---- log storage ----

struct LogState {
  OptLogId last_purged;  // the purge marker; entries at or below it are gone
  OptLogId last_log_id;  // the last entry, or `last_purged` when the log holds none
  friend bool operator==(const LogState&, const LogState&) = default;
};

// Reads entries; a copy handed to replication may read while the owner writes.
class RaftLogReader {
 public:
  virtual ~RaftLogReader() = default;
  // Entries with index in [start, end), ascending. Rows that are missing (purged, never
  // written) are simply absent: the caller must not assume the result is contiguous.
  virtual StorageResult<std::vector<Entry>> read_entries(std::uint64_t start,
                                                         std::uint64_t end) = 0;
};

// Signalled once the appended entries are durable; dropped unsignalled when the append failed.
using LogFlushed = std::function<void(StorageResult<void>)>;

class RaftLogStorage : public RaftLogReader {
 public:
  virtual StorageResult<LogState> log_state() = 0;
  virtual StorageResult<std::optional<Vote>> read_vote() = 0;
  virtual StorageResult<void> save_vote(const Vote& vote) = 0;
  virtual StorageResult<OptLogId> read_committed() = 0;
  virtual StorageResult<void> save_committed(const OptLogId& committed) = 0;
  // Writes the entries (consecutive, ascending), replacing rows at the same indexes, then
  // signals `flushed`.
  virtual StorageResult<void> append(std::vector<Entry> entries, LogFlushed flushed) = 0;
  // Removes every entry at or above `since.index`.
  virtual StorageResult<void> truncate(const LogId& since) = 0;
  // Removes entries up to and including `upto`. The store may purge less than asked (clamp it
  // to what it can recover) or nothing at all; the engine copes with entries that stay.
  virtual StorageResult<void> purge(const LogId& upto) = 0;
  // A reader sharing this log, for use beside the owner.
  virtual std::unique_ptr<RaftLogReader> reader() = 0;
};

// ---- state machine and snapshots ----

// What applying one entry answered: for a normal entry the number of operations of its write
// set, 0 for blank and membership entries.
using ApplyReply = std::uint64_t;

struct Snapshot {
  SnapshotMeta meta;
  SharedBytes data;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class RaftSnapshotBuilder {
 public:
  virtual ~RaftSnapshotBuilder() = default;
  // Builds a snapshot of what has been applied so far. Runs beside `apply`.
  virtual StorageResult<Snapshot> build_snapshot() = 0;
};

struct AppliedState {
  OptLogId last_applied;
  StoredMembership last_membership;
  friend bool operator==(const AppliedState&, const AppliedState&) = default;
};

class RaftStateMachine {
 public:
  virtual ~RaftStateMachine() = default;
  virtual StorageResult<AppliedState> applied_state() = 0;
  // Applies committed entries in log order; one reply per entry. On failure the entries before
  // the failing one stay applied.
  virtual StorageResult<std::vector<ApplyReply>> apply(std::span<const Entry> entries) = 0;
  virtual std::unique_ptr<RaftSnapshotBuilder> snapshot_builder() = 0;
  // Replaces the whole state with a received snapshot.
  virtual StorageResult<void> install_snapshot(const SnapshotMeta& meta, SharedBytes data) = 0;
  // The snapshot last built or installed by this process, if any.
  virtual StorageResult<std::optional<Snapshot>> current_snapshot() = 0;
};

// ---- network ----

// Why an RPC failed. The engine treats `unreachable` with a back-off before the next attempt.
struct RpcUnreachable {
  ErrorRecord error;
};
struct RpcNetworkFailure {
  ErrorRecord error;
};
struct RpcRemoteError {
  NodeId target = 0;
  RaftError error;
};
struct RpcTimeout {};
using RpcError = std::variant<RpcUnreachable, RpcNetworkFailure, RpcRemoteError, RpcTimeout>;

template <class T>
using RpcCallback = std::function<void(std::expected<T, RpcError>)>;

// How long the engine waits for one call. Once it has passed the engine has recorded a time-out
// and ignores the answer, so a client may give the call up and free what it holds.
using CallBound = std::chrono::milliseconds;

// A client bound to one target node. The engine uses one client from one task at a time; each
// call answers through its callback exactly once (the driver bounds the time it waits).
class RaftNetwork {
 public:
  virtual ~RaftNetwork() = default;
  virtual void vote(VoteRequest request, RpcCallback<VoteResponse> done) = 0;
  virtual void append_entries(AppendEntriesRequest request,
                              RpcCallback<AppendEntriesResponse> done) = 0;
  // Results of install-snapshot carry the receiver's API refusals (snapshot mismatch) as
  // RpcRemoteError.
  virtual void install_snapshot(InstallSnapshotRequest request,
                                RpcCallback<InstallSnapshotResponse> done) = 0;

  // The calls as the engine makes them, with its bound; by default the bound is not used.
  virtual void vote(VoteRequest request, CallBound, RpcCallback<VoteResponse> done) {
    vote(std::move(request), std::move(done));
  }
  virtual void append_entries(AppendEntriesRequest request, CallBound,
                              RpcCallback<AppendEntriesResponse> done) {
    append_entries(std::move(request), std::move(done));
  }
  virtual void install_snapshot(InstallSnapshotRequest request, CallBound,
                                RpcCallback<InstallSnapshotResponse> done) {
    install_snapshot(std::move(request), std::move(done));
  }
};

class RaftNetworkFactory {
 public:
  virtual ~RaftNetworkFactory() = default;
  // Creates a client for `target`; no I/O, cannot fail.
  virtual std::unique_ptr<RaftNetwork> new_client(NodeId target, const AddressRecord& node) = 0;
};

}  // namespace ruvel::raft
