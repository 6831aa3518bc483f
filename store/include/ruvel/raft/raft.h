// The Raft engine: a deterministic consensus core driven on an Asio executor. It keeps the log in
// a RaftLogStorage, applies committed entries to a RaftStateMachine and reaches its peers through
// a RaftNetworkFactory (storage.h). `Raft` is a cheap shared handle; every copy drives the same
// instance.
//
// Blocking storage calls run on the engine's own worker threads, never on the executor. A storage
// failure stops the engine for good: every waiting and later call fails with the fatal error.
//
// Bind arguments to named locals before `co_await raft.call(...)` (GCC 12).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ruvel/raft/messages.h"
#include "ruvel/raft/storage.h"
#include "ruvel/raft/types.h"

namespace ruvel::raft {

// ---- settings ----

struct Config {
  std::string cluster_name = "ruvel";
  std::uint64_t heartbeat_ms = 100;
  std::uint64_t election_min_ms = 300;
  std::uint64_t election_max_ms = 600;
  // Build a snapshot once this many entries were applied since the last one.
  std::uint64_t snapshot_logs_since_last = 1000;
  // Entries already in a snapshot that stay in the log.
  std::uint64_t max_in_snapshot_log_to_keep = 1000;
  // A follower lagging more than this is considered behind (learner admission waits for less).
  std::uint64_t replication_lag_threshold = 2000;
  // At most this many entries, and about this many bytes, in one append request: keeps every
  // request well under the peers' 4 MiB receive limit.
  std::uint64_t max_payload_entries = 300;
  std::uint64_t max_payload_bytes = 3 * 1024 * 1024;
  std::uint64_t snapshot_max_chunk_size = 3 * 1024 * 1024;
  std::uint64_t install_snapshot_timeout_ms = 200;
  std::uint64_t purge_batch_size = 1;
  // Pause before a new attempt to a peer that was unreachable.
  std::uint64_t unreachable_backoff_ms = 500;
  bool enable_tick = true;
  bool enable_heartbeat = true;
  bool enable_elect = true;

  // Twice `snapshot_logs`, saturating, at least 1000.
  static std::uint64_t lag_threshold_for(std::uint64_t snapshot_logs);
};

// What an entry counts beyond its write set against `max_payload_bytes`. An entry whose write
// set exceeds `max_payload_bytes` minus this fits no append request: followers that need it get
// a snapshot instead, so writers keep their entries within the bound.
inline constexpr std::uint64_t kEntryOverheadBytes = 32;

enum class ConfigErrorKind : std::uint8_t {
  ElectionTimeout,               // min >= max
  ElectionTimeoutLtHeartbeat,    // min <= heartbeat
  MaxPayloadIs0,
  ChunkSizeIs0,
};

struct ConfigError {
  ConfigErrorKind kind;
  std::string text;  // e.g. "election timeout: min(300) must be < max(300)"
};

std::expected<void, ConfigError> validate(const Config& config);

// ---- errors of the client operations ----

// This node is not the leader; the leader's id and record when this node knows them.
struct ForwardToLeader {
  std::optional<NodeId> leader_id;
  std::optional<AddressRecord> leader_node;
  friend bool operator==(const ForwardToLeader&, const ForwardToLeader&) = default;
};

// A membership change that cannot be made now.
struct ChangeMembershipError {
  enum class Kind : std::uint8_t {
    InProgress,      // an earlier change is not committed yet
    EmptyMembership, // no voters left
    LearnerNotFound, // a new voter is not a member (add it as a learner first)
  };
  Kind kind;
  OptLogId committed;      // InProgress: the committed log id
  OptLogId membership_log_id;  // InProgress: the uncommitted membership entry
  NodeId node_id = 0;      // LearnerNotFound
  friend bool operator==(const ChangeMembershipError&, const ChangeMembershipError&) = default;
};

// Leadership could not be confirmed by a quorum.
struct QuorumNotEnough {
  std::string cluster;     // the membership, in its text form
  std::set<NodeId> got;    // who confirmed
  friend bool operator==(const QuorumNotEnough&, const QuorumNotEnough&) = default;
};

// `initialize` refused: the node already holds log entries or a vote, or is not a member.
struct InitializeError {
  enum class Kind : std::uint8_t { NotAllowed, NotInMembers };
  Kind kind;
  OptLogId last_log_id;
  Vote vote;
  friend bool operator==(const InitializeError&, const InitializeError&) = default;
};

// Errors of the client operations. `Fatal` (types.h) carries Panicked, Stopped or the storage
// error that ended the engine.
struct ClientError {
  std::variant<ForwardToLeader, ChangeMembershipError, QuorumNotEnough, InitializeError, Fatal>
      error;
  friend bool operator==(const ClientError&, const ClientError&) = default;

  const ForwardToLeader* forward_to_leader() const { return std::get_if<ForwardToLeader>(&error); }
  const Fatal* fatal() const { return std::get_if<Fatal>(&error); }
  std::string to_string() const;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// What a committed and locally applied write answers.
struct ClientWriteResponse {
  LogId log_id;
  ApplyReply data = 0;                  // the state machine's reply to the entry
  std::optional<Membership> membership; // for membership entries
};

// ---- metrics ----

enum class ServerState : std::uint8_t { Learner, Follower, Candidate, Leader, Shutdown };
std::string_view to_string(ServerState s);

struct RaftMetrics {
  NodeId id = 0;
  ServerState state = ServerState::Follower;
  std::uint64_t current_term = 0;
  Vote vote;
  OptLogId last_log_id;
  OptLogId committed;
  OptLogId last_applied;
  std::optional<NodeId> current_leader;
  StoredMembership membership;  // the effective one: the last in the log, committed or not
  OptLogId snapshot;            // last log id of the current snapshot
  OptLogId purged;
  std::optional<Fatal> fatal;   // why the engine stopped, when it did
  // Leader only: the matched log id of every other member.
  std::map<NodeId, OptLogId> replication;
};

// ---- the engine ----

class Raft {
 public:
  // Reads the vote, log state and applied state, then starts the engine on `executor`. Fails
  // with the fatal error of a storage read or with the settings' validation text.
  static boost::asio::awaitable<std::expected<Raft, std::string>> create(
      boost::asio::any_io_executor executor, NodeId id, Config config,
      std::shared_ptr<RaftNetworkFactory> network, std::shared_ptr<RaftLogStorage> log,
      std::shared_ptr<RaftStateMachine> state_machine);

  NodeId id() const;
  const Config& config() const;

  // Writes `members` as the first membership (one voter configuration of all of them) at log
  // index 0. Refused on a node that holds log entries or a vote.
  boost::asio::awaitable<ClientResult<void>> initialize(std::map<NodeId, AddressRecord> members);

  // Proposes one normal entry carrying `write_set` (its serialised form); answers once the entry
  // is committed and applied here. The entry goes on when the caller stops waiting.
  boost::asio::awaitable<ClientResult<ClientWriteResponse>> client_write(SharedBytes write_set);

  // Confirms with a quorum that this node still leads and waits until everything committed
  // before the call is applied here. Returns the log id reads are linearizable at.
  boost::asio::awaitable<ClientResult<OptLogId>> ensure_linearizable();

  // Adds a non-voting member. With `blocking`, waits after the commit until the learner lags
  // the leader by at most the lag threshold, this node stops leading, or the learner stops being
  // a member; for this node's own id it returns at commit.
  boost::asio::awaitable<ClientResult<ClientWriteResponse>> add_learner(NodeId id,
                                                                        AddressRecord node,
                                                                        bool blocking = true);

  // Makes exactly `voters` the voters: commits the joint configuration, then the new one (one
  // step when that is already uniform). Voters left out leave the membership altogether.
  boost::asio::awaitable<ClientResult<ClientWriteResponse>> change_membership(
      std::set<NodeId> voters);

  // A copy of the latest published metrics; never waits for the engine.
  RaftMetrics metrics() const;

  // Waits until `pred(metrics)` holds or `timeout` elapses; false on time-out.
  boost::asio::awaitable<bool> wait_metrics(std::function<bool(const RaftMetrics&)> pred,
                                            std::chrono::milliseconds timeout);

  // The three RPC entry points: the receiving side of the peer messages.
  boost::asio::awaitable<RpcResult<VoteResponse>> vote(VoteRequest request);
  boost::asio::awaitable<RpcResult<AppendEntriesResponse>> append_entries(
      AppendEntriesRequest request);
  // One chunk; the snapshot is installed when the chunk marked done arrives.
  boost::asio::awaitable<RpcResult<InstallSnapshotResponse>> install_snapshot(
      InstallSnapshotRequest request);

  // Stops the engine: waiting and later calls fail with Stopped. Waits for the workers.
  boost::asio::awaitable<void> shutdown();

  class Impl;

 private:
  explicit Raft(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The serialised write set as an entry payload buffer.
SharedBytes shared_bytes(ByteView bytes);

}  // namespace ruvel::raft
