// Raft record types: log ids, votes, entries, memberships, snapshot meta, the three RPC messages
// with their results, and the Raft error records that travel inside results. Plain values only;
// their byte forms live with the shared varint codec.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ruvel::raft {

using NodeId = std::uint64_t;

// Immutable byte buffer whose copies share the bytes: entries and snapshots travel through the
// log, the replication streams and the state machine without being copied.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::byte> bytes) {
    auto held = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
    view_ = std::span<const std::byte>(*held);
    owner_ = std::move(held);
  }
  // Bytes that `owner` keeps alive and unchanged (a mapped file, a foreign buffer).
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::byte> view)
      : owner_(std::move(owner)), view_(view) {}
  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  // A moved-from buffer is empty, never a view of bytes it no longer keeps alive.
  SharedBytes(SharedBytes&& other) noexcept
      : owner_(std::move(other.owner_)), view_(std::exchange(other.view_, {})) {}
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    owner_ = std::move(other.owner_);
    view_ = std::exchange(other.view_, {});
    return *this;
  }

  std::span<const std::byte> view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.view();
    auto y = b.view();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::byte> view_;
};

// The leader that created an entry or that a vote is for. Ordered by term, then node id.
struct LeaderId {
  std::uint64_t term = 0;
  NodeId node_id = 0;
  friend auto operator<=>(const LeaderId&, const LeaderId&) = default;
};

// Position of an entry: the leader that created it, then its index. Ordered by leader id, then
// index (within one term only one leader exists, so this is the usual (term, index) order).
struct LogId {
  LeaderId leader_id;
  std::uint64_t index = 0;
  friend auto operator<=>(const LogId&, const LogId&) = default;
};

using OptLogId = std::optional<LogId>;

inline std::uint64_t index_of(const OptLogId& id) { return id ? id->index : 0; }
// The index after `id`: 0 for an empty log.
inline std::uint64_t next_index(const OptLogId& id) { return id ? id->index + 1 : 0; }

// A node's vote. `committed`: a quorum granted it, so `leader_id` is an established leader.
struct Vote {
  LeaderId leader_id;
  bool committed = false;
  friend bool operator==(const Vote&, const Vote&) = default;
};

// What the membership keeps for each member node.
struct AddressRecord {
  std::string address;  // "host:port" of the node's Raft listener
  friend auto operator<=>(const AddressRecord&, const AddressRecord&) = default;
};

// Voter configurations (one normally, two during a joint change) and the record of every member,
// voters and learners alike.
struct Membership {
  std::vector<std::set<NodeId>> configs;
  std::map<NodeId, AddressRecord> nodes;
  friend bool operator==(const Membership&, const Membership&) = default;

  bool is_voter(NodeId id) const {
    for (const auto& c : configs)
      if (c.contains(id)) return true;
    return false;
  }
  // Every voter of every configuration.
  std::set<NodeId> voter_ids() const {
    std::set<NodeId> out;
    for (const auto& c : configs) out.insert(c.begin(), c.end());
    return out;
  }
};

// A membership with the log id of the entry that carried it (none for the initial empty one).
struct StoredMembership {
  OptLogId log_id;
  Membership membership;
  friend bool operator==(const StoredMembership&, const StoredMembership&) = default;
};

// Entry payloads.
struct BlankPayload {
  friend bool operator==(const BlankPayload&, const BlankPayload&) = default;
};
// A normal entry carries one write set, held in its serialised form (element count, then each
// operation), exactly the bytes the log row stores after the payload tag.
struct NormalPayload {
  SharedBytes write_set;
  friend bool operator==(const NormalPayload&, const NormalPayload&) = default;
};
struct MembershipPayload {
  Membership membership;
  friend bool operator==(const MembershipPayload&, const MembershipPayload&) = default;
};
// Variant order is the payload tag: 0 blank, 1 normal, 2 membership.
using EntryPayload = std::variant<BlankPayload, NormalPayload, MembershipPayload>;

struct Entry {
  LogId log_id;
  EntryPayload payload;
  friend bool operator==(const Entry&, const Entry&) = default;

  const Membership* membership() const {
    auto* m = std::get_if<MembershipPayload>(&payload);
    return m ? &m->membership : nullptr;
  }
};

struct SnapshotMeta {
  OptLogId last_log_id;
  StoredMembership last_membership;
  std::string snapshot_id;
  friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

// ---- messages ----

struct VoteRequest {
  Vote vote;  // the candidate's
  OptLogId last_log_id;
  friend bool operator==(const VoteRequest&, const VoteRequest&) = default;
};

struct VoteResponse {
  Vote vote;  // the responder's current vote
  bool granted = false;
  OptLogId last_log_id;
  friend bool operator==(const VoteResponse&, const VoteResponse&) = default;
};

struct AppendEntriesRequest {
  Vote vote;             // the leader's
  OptLogId prev_log_id;  // id of the entry just before `entries`; none at the start of the log
  std::vector<Entry> entries;
  OptLogId leader_commit;
  friend bool operator==(const AppendEntriesRequest&, const AppendEntriesRequest&) = default;
};

struct AppendSuccess {
  friend bool operator==(const AppendSuccess&, const AppendSuccess&) = default;
};
struct AppendPartialSuccess {
  OptLogId matching;  // last log id accepted
  friend bool operator==(const AppendPartialSuccess&, const AppendPartialSuccess&) = default;
};
struct AppendConflict {
  friend bool operator==(const AppendConflict&, const AppendConflict&) = default;
};
struct AppendHigherVote {
  Vote vote;  // the responder's
  friend bool operator==(const AppendHigherVote&, const AppendHigherVote&) = default;
};
// Variant order is the wire tag: 0 success, 1 partial success, 2 conflict, 3 higher vote.
using AppendEntriesResponse =
    std::variant<AppendSuccess, AppendPartialSuccess, AppendConflict, AppendHigherVote>;

struct InstallSnapshotRequest {
  Vote vote;  // the leader's
  SnapshotMeta meta;
  std::uint64_t offset = 0;
  std::vector<std::byte> data;  // this chunk of the snapshot data
  bool done = false;            // the last chunk
  friend bool operator==(const InstallSnapshotRequest&, const InstallSnapshotRequest&) = default;
};

struct InstallSnapshotResponse {
  Vote vote;  // the responder's current vote
  friend bool operator==(const InstallSnapshotResponse&, const InstallSnapshotResponse&) = default;
};

// ---- errors that travel inside results ----

// A cause chain: type name, message, the cause below it, context lines, backtrace.
struct ErrorRecord {
  std::optional<std::string> type_name;
  std::string message;
  std::shared_ptr<const ErrorRecord> source;  // the cause, if any
  std::vector<std::string> context;
  std::optional<std::string> backtrace;

  friend bool operator==(const ErrorRecord& a, const ErrorRecord& b) {
    if (a.type_name != b.type_name || a.message != b.message || a.context != b.context ||
        a.backtrace != b.backtrace)
      return false;
    if (!a.source || !b.source) return !a.source && !b.source;
    return *a.source == *b.source;
  }
};

struct SnapshotSignature {
  OptLogId last_log_id;
  OptLogId last_membership_log_id;
  std::string snapshot_id;
  friend bool operator==(const SnapshotSignature&, const SnapshotSignature&) = default;
};

// What a storage error is about. Variant order is the wire tag.
namespace subject {
struct Store { friend bool operator==(const Store&, const Store&) = default; };
struct Vote { friend bool operator==(const Vote&, const Vote&) = default; };
struct Logs { friend bool operator==(const Logs&, const Logs&) = default; };
struct Log { LogId log_id; friend bool operator==(const Log&, const Log&) = default; };
struct LogIndex { std::uint64_t index = 0; friend bool operator==(const LogIndex&, const LogIndex&) = default; };
struct Apply { LogId log_id; friend bool operator==(const Apply&, const Apply&) = default; };
struct StateMachine { friend bool operator==(const StateMachine&, const StateMachine&) = default; };
struct Snapshot {
  std::optional<SnapshotSignature> signature;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct None { friend bool operator==(const None&, const None&) = default; };
}  // namespace subject
using ErrorSubject =
    std::variant<subject::Store, subject::Vote, subject::Logs, subject::Log, subject::LogIndex,
                 subject::Apply, subject::StateMachine, subject::Snapshot, subject::None>;

enum class ErrorVerb : std::uint8_t { read = 0, write = 1, seek = 2, remove = 3 };

// Range bound of an index range. Variant order is the wire tag.
struct Unbounded { friend bool operator==(const Unbounded&, const Unbounded&) = default; };
struct Included { std::uint64_t index = 0; friend bool operator==(const Included&, const Included&) = default; };
struct Excluded { std::uint64_t index = 0; friend bool operator==(const Excluded&, const Excluded&) = default; };
using Bound = std::variant<Unbounded, Included, Excluded>;

// Broken invariants found by defensive checks. Variant order is the wire tag.
namespace violation {
struct VoteNotGreater { raft::Vote current, requested; friend bool operator==(const VoteNotGreater&, const VoteNotGreater&) = default; };
struct VotedForAnother { raft::Vote current, requested; friend bool operator==(const VotedForAnother&, const VotedForAnother&) = default; };
struct LogIdNotMonotonic { LogId higher_index, lower_index; friend bool operator==(const LogIdNotMonotonic&, const LogIdNotMonotonic&) = default; };
struct LogIndexNotFound { std::uint64_t want = 0; std::optional<std::uint64_t> got; friend bool operator==(const LogIndexNotFound&, const LogIndexNotFound&) = default; };
struct RangeEmpty { std::optional<std::uint64_t> start, end; friend bool operator==(const RangeEmpty&, const RangeEmpty&) = default; };
struct RangeNotHalfOpen { Bound start, end; friend bool operator==(const RangeNotHalfOpen&, const RangeNotHalfOpen&) = default; };
struct NoEntriesPassed { friend bool operator==(const NoEntriesPassed&, const NoEntriesPassed&) = default; };
struct LogEmpty { friend bool operator==(const LogEmpty&, const LogEmpty&) = default; };
struct AppendedNotConsecutive { OptLogId prev; LogId next; friend bool operator==(const AppendedNotConsecutive&, const AppendedNotConsecutive&) = default; };
struct AppliedNotConsecutive { OptLogId prev; LogId next; friend bool operator==(const AppliedNotConsecutive&, const AppliedNotConsecutive&) = default; };
struct ConflictWithApplied { OptLogId last_applied; LogId first_conflict; friend bool operator==(const ConflictWithApplied&, const ConflictWithApplied&) = default; };
struct PurgeUnapplied { OptLogId last_applied; LogId purge_upto; friend bool operator==(const PurgeUnapplied&, const PurgeUnapplied&) = default; };
}  // namespace violation
using Violation =
    std::variant<violation::VoteNotGreater, violation::VotedForAnother,
                 violation::LogIdNotMonotonic, violation::LogIndexNotFound, violation::RangeEmpty,
                 violation::RangeNotHalfOpen, violation::NoEntriesPassed, violation::LogEmpty,
                 violation::AppendedNotConsecutive, violation::AppliedNotConsecutive,
                 violation::ConflictWithApplied, violation::PurgeUnapplied>;

// Storage error: a defensive check failed, or an I/O operation failed. Variant order is the wire
// tag.
struct DefensiveError {
  ErrorSubject subject;
  Violation violation;
  std::optional<std::string> backtrace;
  friend bool operator==(const DefensiveError&, const DefensiveError&) = default;
};
struct IoError {
  ErrorSubject subject;
  ErrorVerb verb = ErrorVerb::read;
  ErrorRecord source;
  std::optional<std::string> backtrace;
  friend bool operator==(const IoError&, const IoError&) = default;
};
struct StorageError {
  std::variant<DefensiveError, IoError> error;
  friend bool operator==(const StorageError&, const StorageError&) = default;

  // An I/O failure of `subject` with a plain message: what storage implementations report.
  static StorageError io(ErrorSubject subject, ErrorVerb verb, std::string message) {
    ErrorRecord rec;
    rec.message = std::move(message);
    return StorageError{IoError{std::move(subject), verb, std::move(rec), std::nullopt}};
  }
  static StorageError defensive(ErrorSubject subject, Violation violation) {
    return StorageError{DefensiveError{std::move(subject), std::move(violation), std::nullopt}};
  }

  std::string to_string() const;
};

// Fatal errors end the engine. Variant order is the wire tag.
struct Panicked { friend bool operator==(const Panicked&, const Panicked&) = default; };
struct Stopped { friend bool operator==(const Stopped&, const Stopped&) = default; };
struct Fatal {
  std::variant<StorageError, Panicked, Stopped> error;
  friend bool operator==(const Fatal&, const Fatal&) = default;
  std::string to_string() const;
};

struct SnapshotSegment {
  std::string snapshot_id;
  std::uint64_t offset = 0;
  friend bool operator==(const SnapshotSegment&, const SnapshotSegment&) = default;
};
// The chunk does not continue the snapshot the receiver is collecting.
struct SnapshotMismatch {
  SnapshotSegment expected;
  SnapshotSegment got;
  friend bool operator==(const SnapshotMismatch&, const SnapshotMismatch&) = default;
};

// The error a result may carry instead of a response: an API refusal (install-snapshot only) or
// the responder's fatal error. Variant order is the wire tag.
struct RaftError {
  std::variant<SnapshotMismatch, Fatal> error;
  friend bool operator==(const RaftError&, const RaftError&) = default;
  std::string to_string() const;
};

// Diagnostic text forms, used in errors and log fields.
std::string to_string(const LogId& id);
std::string to_string(const OptLogId& id);
std::string to_string(const Vote& v);
std::string to_string(const Membership& m);

}  // namespace ruvel::raft
