// The deterministic Raft core: a plain object with no threads, clocks, sockets or files. Events
// go in (time advanced, message received, storage operation completed, client request), actions
// come out (save the vote, append or truncate or purge the log, send a message, apply committed
// entries, build or install a snapshot, answer a waiting caller). Same inputs, same outputs.
//
// Ordering contract for whoever carries out the actions: the "ordered" actions (everything that
// touches the log, and every message or answer that must not leave before those writes are
// durable) are executed strictly in the order given; Apply and InstallSnapshot run in order on
// the state machine; BuildSnapshot runs beside them. A Send or Reply marked `after_log = false`
// depends on no pending write and leaves at once: a leader's heartbeat must not wait behind its
// own slow appends, nor a follower's answer to it behind the follower's. SaveCommitted needs no
// flush of its own: the committed log id only spares work at a restart, and a lost or older
// one is learnt again from the leader (or, for a sole voter, by committing its next entry).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ruvel/raft/raft.h"
#include "ruvel/raft/storage.h"
#include "ruvel/raft/types.h"

namespace ruvel::raft::engine {

using Millis = std::uint64_t;
using RequestId = std::uint64_t;
using RpcId = std::uint64_t;

// Which peer client a message goes through: the driver keeps one client per replication and
// snapshot stream and makes a new one for every vote request and leadership confirmation.
enum class Stream : std::uint8_t { Replication, Snapshot, Vote, Confirm };

using OutMessage = std::variant<VoteRequest, AppendEntriesRequest, InstallSnapshotRequest>;
using RpcReply = std::variant<RpcResult<VoteResponse>, RpcResult<AppendEntriesResponse>,
                              RpcResult<InstallSnapshotResponse>>;
using ClientOk = std::variant<std::monostate, ClientWriteResponse, OptLogId>;
using ClientOutcome = std::expected<ClientOk, ClientError>;

namespace action {
struct SaveVote { Vote vote; };
struct AppendLog { std::vector<Entry> entries; };  // completion: Core::log_flushed(last)
struct TruncateLog { LogId since; };
struct PurgeLog { LogId upto; };
struct SaveCommitted { OptLogId committed; };
// Send `message` to `to`; exactly one response (or error) must come back through
// Core::*_response with the same stream and tag. `timeout_ms` bounds the wait.
struct Send {
  NodeId to = 0;
  AddressRecord node;
  Stream stream = Stream::Replication;
  std::uint64_t tag = 0;
  Millis timeout_ms = 0;
  OutMessage message;
  bool after_log = true;
};
struct Reply { RpcId rpc = 0; RpcReply result; bool after_log = true; };
struct ClientReply { RequestId request = 0; ClientOutcome outcome; bool after_log = false; };
struct Apply { std::vector<Entry> entries; };       // completion: Core::applied
struct BuildSnapshot {};                            // completion: Core::snapshot_built
struct InstallSnapshot { SnapshotMeta meta; SharedBytes data; };  // Core::snapshot_installed
// Elections and leadership, for the driver's log; orders nothing. `term` is the election's term,
// or the term led until the step-down.
struct Leadership {
  enum class Kind : std::uint8_t { ElectionStarted, Elected, SteppedDown };
  Kind kind = Kind::ElectionStarted;
  std::uint64_t term = 0;
  std::string reason;
};
}  // namespace action

using Action = std::variant<action::SaveVote, action::AppendLog, action::TruncateLog,
                            action::PurgeLog, action::SaveCommitted, action::Send, action::Reply,
                            action::ClientReply, action::Apply, action::BuildSnapshot,
                            action::InstallSnapshot, action::Leadership>;

// True for actions that go through the ordered log pipeline.
bool is_ordered(const Action& a);
std::string describe(const Action& a);
std::string_view to_string(action::Leadership::Kind k);

// What the storage holds at start.
struct BootState {
  std::optional<Vote> vote;
  OptLogId committed;
  LogState log_state;
  std::vector<Entry> entries;  // what the log returned for (last_purged, last]; gaps allowed
  AppliedState applied;
  std::optional<Snapshot> snapshot;
};

class Core {
 public:
  Core(NodeId id, Config config, std::uint64_t seed);

  // Loads the boot state; may emit actions (purge, re-apply, an election of a sole voter).
  void boot(BootState state, Millis now);

  // ---- time ----
  void tick(Millis now);
  // Moves the clock without running timers: call before feeding an event.
  void set_now(Millis now) { now_ = std::max(now_, now); }
  // The earliest time at which tick() has something to do.
  Millis next_deadline() const;

  // ---- incoming requests ----
  void vote_request(RpcId rpc, const VoteRequest& req);
  void append_request(RpcId rpc, const AppendEntriesRequest& req);
  void snapshot_chunk(RpcId rpc, const InstallSnapshotRequest& req);

  // ---- responses to our Sends ----
  void vote_response(NodeId from, std::uint64_t tag, std::expected<VoteResponse, RpcError> r);
  void append_response(NodeId from, Stream stream, std::uint64_t tag,
                       std::expected<AppendEntriesResponse, RpcError> r);
  void snapshot_response(NodeId from, std::uint64_t tag,
                         std::expected<InstallSnapshotResponse, RpcError> r);

  // ---- storage completions ----
  void log_flushed(const LogId& last);
  void applied(const LogId& last, std::vector<ApplyReply> replies);
  void snapshot_built(Snapshot snapshot);
  void snapshot_installed(const SnapshotMeta& meta);
  void storage_failed(StorageError error);

  // ---- client requests ----
  void initialize(RequestId req, Membership membership);
  void client_write(RequestId req, EntryPayload payload);
  void ensure_linearizable(RequestId req);
  void add_learner(RequestId req, NodeId id, AddressRecord node, bool blocking);
  void change_membership(RequestId req, std::set<NodeId> voters);
  void shutdown();

  // Actions emitted since the last call, in order.
  std::vector<Action> take_actions();
  bool has_actions() const { return !actions_.empty(); }

  RaftMetrics metrics() const;
  // Brings `m` up to date, copying the membership only when it changed.
  void update_metrics(RaftMetrics& m) const;

  // ---- read access for tests and invariant checks ----
  NodeId id() const { return id_; }
  ServerState state() const { return state_; }
  const Vote& vote() const { return vote_; }
  OptLogId last_log_id() const;
  OptLogId committed() const { return committed_; }
  OptLogId applied_id() const { return applied_; }
  OptLogId purged() const { return purged_; }
  OptLogId flushed() const { return flushed_; }
  std::optional<NodeId> leader() const { return leader_; }
  const std::deque<Entry>& log() const { return log_; }
  const StoredMembership& membership() const;
  const std::optional<Fatal>& fatal() const { return fatal_; }
  std::optional<LogId> log_id_at(std::uint64_t index) const;

 private:
  struct Progress {
    OptLogId matched;
    std::uint64_t next = 0;
    bool inflight = false;
    std::uint64_t seq = 0;
    OptLogId sent_prev;
    OptLogId sent_last;
    Millis backoff_until = 0;
    std::uint64_t stride = 1;
    // When this follower last answered us as its leader, on any stream.
    Millis last_ack = 0;
    // The bytes of entries one request carries: after a time-out half of what that request
    // carried, doubled after an answer.
    std::uint64_t window_bytes = std::numeric_limits<std::uint64_t>::max() / 4;
    std::uint64_t sent_bytes = 0;
    // Replication requests in a row that outlasted their bound.
    std::uint64_t timeouts = 0;
    // After a time-out, the last entry the repetition may carry: no more than the request that
    // timed out, so that a follower whose slow disk still writes them answers it at once when
    // done, rather than taking new entries to write every time.
    std::optional<std::uint64_t> resend_upto;
    // snapshot stream
    bool snapshotting = false;
    bool snap_inflight = false;
    std::uint64_t snap_seq = 0;
    Snapshot snap;
    std::uint64_t snap_offset = 0;
    std::uint64_t snap_len = 0;
    Millis snap_next_at = 0;
  };
  struct WriteWaiter { RequestId req; LogId log_id; bool membership; };
  struct Confirm {
    RequestId req;
    OptLogId read_id;
    std::set<NodeId> acks;
    std::set<NodeId> fails;
  };
  struct ReadWaiter { RequestId req; OptLogId read_id; };
  struct MembershipChange { RequestId req; std::set<NodeId> target; LogId entry; bool last_step; };
  struct LearnerWait { RequestId req; NodeId learner; ClientWriteResponse response; };
  struct Receiving { std::string snapshot_id; std::vector<std::byte> data; };

  void emit(Action a) { actions_.push_back(std::move(a)); }
  void reply(RpcId rpc, RpcReply r) { emit(action::Reply{rpc, std::move(r)}); }
  void client_reply(RequestId req, ClientOutcome o, bool after_log = false) {
    emit(action::ClientReply{req, std::move(o), after_log});
  }
  ClientError forward() const;
  bool refuse_if_stopped(RequestId req);

  std::uint64_t random_timeout();
  void reset_election_timer();
  bool is_voter() const;
  std::optional<AddressRecord> node_record(NodeId id) const;

  void set_vote(const Vote& v);
  // `why` explains a leader's step-down in the leadership news.
  void become_follower(std::string_view why);
  void step_down_to(const Vote& v);
  void start_election(std::string_view why);
  void become_leader();
  bool accept_leader(const Vote& leader_vote);

  // log
  std::uint64_t first_index() const { return next_index(purged_); }
  const Entry* entry_at(std::uint64_t index) const;
  void append_local(Entry e);
  void truncate_from(std::uint64_t index);
  void purge_to(const LogId& upto);
  void rebuild_memberships();

  // leader
  LogId leader_append(EntryPayload payload);
  void sync_progress();
  // True when a request went out on the replication stream.
  bool replicate(NodeId to, bool heartbeat);
  // An empty append through a fresh client, for a voter whose replication stream is busy.
  void send_heartbeat(NodeId to, const Progress& p);
  // Entries can go to `p` on the replication stream now, back-off aside.
  bool entries_sendable(const Progress& p) const;
  // When this leader stops hearing from a quorum, at the latest acknowledgements so far.
  Millis quorum_lapses_at() const;
  void replicate_all(bool heartbeat);
  void send_chunk(NodeId to, Progress& p);
  // Sends the current snapshot to `p` from its start, in chunks.
  void start_snapshot_stream(Progress& p);
  void advance_commit();
  void set_committed(const LogId& id);
  void maybe_apply();
  void maybe_snapshot();
  void check_learner_waits();
  void check_reads();
  void finish_confirm(std::uint64_t id, Confirm& c, bool ok);
  void fail_waiters(const ClientError& e);
  void fail(Fatal f);
  LogId blank_of_term() const;

  NodeId id_;
  Config cfg_;
  std::uint64_t rng_;
  Millis now_ = 0;

  ServerState state_ = ServerState::Learner;
  Vote vote_;
  std::optional<NodeId> leader_;
  Millis election_deadline_ = 0;
  Millis leader_contact_ = 0;
  bool heard_leader_ = false;
  Millis heartbeat_deadline_ = 0;

  OptLogId purged_;
  std::deque<Entry> log_;
  OptLogId flushed_;
  OptLogId committed_;
  OptLogId applying_;
  OptLogId applied_;
  std::deque<std::vector<LogId>> apply_batches_;

  StoredMembership base_membership_;             // the membership in force at `purged_`
  std::vector<StoredMembership> log_memberships_;  // membership entries of `log_`, ascending

  std::optional<Snapshot> snapshot_;
  bool building_ = false;
  bool installing_ = false;
  std::string install_id_;
  // The last chunk's RPC and its repetitions, all answered when the install ends.
  std::vector<RpcId> install_rpcs_;
  SharedBytes install_data_;
  std::optional<Receiving> receiving_;

  std::uint64_t election_seq_ = 0;
  std::set<NodeId> granted_;
  std::uint64_t led_term_ = 0;  // the term of this node's latest leadership

  std::map<NodeId, Progress> progress_;
  std::map<std::uint64_t, WriteWaiter> write_waiters_;  // by log index
  std::uint64_t confirm_seq_ = 0;
  std::map<std::uint64_t, Confirm> confirms_;
  std::vector<ReadWaiter> read_waiters_;
  std::optional<MembershipChange> change_;
  std::vector<LearnerWait> learner_waits_;
  std::map<std::uint64_t, LearnerWait> learner_pending_;  // by log index, until applied

  std::optional<Fatal> fatal_;
  std::vector<Action> actions_;
};

// True when `ids` holds a majority of every voter configuration of `m`.
bool is_quorum(const Membership& m, const std::set<NodeId>& ids);
// The greatest index that a majority of every configuration has matched, given each voter's
// matched index (absent voters count as nothing matched).
std::optional<std::uint64_t> quorum_index(const Membership& m,
                                          const std::map<NodeId, OptLogId>& matched);
// The bound of the chunk that ends a snapshot of `size` bytes: the follower answers it only
// after the whole restore.
Millis last_chunk_timeout_ms(const Config& config, std::uint64_t size);
// `a` outranks `b`: a higher term, or the same term with a leader established.
bool vote_greater(const Vote& a, const Vote& b);

}  // namespace ruvel::raft::engine
