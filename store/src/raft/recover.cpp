/*
 * Compares the raft log with the state machine's applied position and decides whether the two can
 * work together. It looks at the purge marker, the log's first and last index and the next index
 * to apply, and returns an outcome that says what was found or done. A missing purge marker is
 * recorded on the spot. When entries the state machine still needs are gone, the node's role
 * decides: the log is reset for a non-voter, and otherwise an error leaves the data for an
 * operator.
 */
#include "ruvel/raft/recover.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/overload.h"
#include "ruvel/raft/state_machine.h"
#include "ruvel/store.h"

namespace ruvel::raft {

namespace {

using quorv::Overload;

// Keeps an absent index apart from index 0 in logs and errors: "None" against "Some(0)".
std::string some_or_none(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::optional<std::uint64_t> index_opt(const OptLogId& id) {
  if (!id) return std::nullopt;
  return id->index;
}

}  // namespace

std::string RecoveryOutcome::to_string() const {
  return std::visit(
      Overload{
          [](const Consistent&) { return std::string("Consistent"); },
          [](const LogBehindStateMachine&) { return std::string("LogBehindStateMachine"); },
          [](const RecordedPurgeBoundary& c) {
            return fmt::format("RecordedPurgeBoundary {{ upto: {} }}", c.upto);
          },
          [](const ResetOrphanedLog& c) {
            return fmt::format("ResetOrphanedLog {{ first: {}, last: {} }}", c.first, c.last);
          },
      },
      value);
}

// A membership with no nodes gives no information, so it is Unknown and not NonVoter. The
// difference matters because NonVoter allows the log to be reset. A node that is missing from a
// non-empty membership counts as NonVoter.
LocalRole local_role(NodeId node, const Membership& membership) {
  if (membership.nodes.empty()) return LocalRole::Unknown;
  if (membership.is_voter(node)) return LocalRole::Voter;
  return LocalRole::NonVoter;
}

std::expected<RecoveryOutcome, RuvelError> resolve_unreconcilable(
    NodeId node, const MembershipSource& membership, const LogStore& log, const LogRange& range,
    std::optional<std::uint64_t> applied_index, std::optional<std::uint64_t> purged_index) {
  // An empty log is reported as 0 and 0. These values are used only in messages and in the
  // outcome, not to decide anything.
  const std::uint64_t first = range ? range->first : 0;
  const std::uint64_t last = range ? range->second : 0;

  auto stored = membership();
  if (!stored) return std::unexpected(std::move(stored.error()));
  LocalRole role = local_role(node, stored->membership);
  // The membership in the log is consulted when the stored one names no nodes. If the log has none
  // either, the role stays Unknown and takes the same path as a voter, which leaves the log
  // untouched.
  if (role == LocalRole::Unknown) {
    auto in_log = log.last_membership_in_log();
    if (!in_log) return std::unexpected(std::move(in_log.error()));
    if (*in_log) role = local_role(node, **in_log);
  }

  if (role == LocalRole::NonVoter) {
    if (auto r = log.reset_log(); !r) return std::unexpected(std::move(r.error()));
    quorv::log::warn(kRecoverTarget,
                     "raft log could not be reconciled with the state machine; reset it — no "
                     "membership on this disk makes this node a voter, so the leader will "
                     "re-seed it with a snapshot",
                     {{"node", node},
                      {"first", first},
                      {"last", last},
                      {"applied_index", some_or_none(applied_index)},
                      {"purged_index", some_or_none(purged_index)}});
    // The bounds were taken before the reset, so the outcome describes the entries that were
    // dropped.
    return RecoveryOutcome{RecoveryOutcome::ResetOrphanedLog{first, last}};
  }

  const char* role_text = role == LocalRole::Voter
                              ? "this node is a voter in the membership on this disk"
                              : "no membership on this disk says whether this node is a voter";
  return std::unexpected(RuvelError::RaftStoreInconsistent{fmt::format(
      "the raft log and the materialized view of node {} cannot be reconciled, and {}: the log "
      "holds [{}..{}], its purge marker is {} and the durable applied index is {}. Discarding a "
      "voter's log can lose committed state, so this is an operator decision, not a repair: "
      "restore this replica from a backup (the artifact with the highest applied_index among "
      "the survivors) or, if this replica was joining and holds nothing of its own, empty its "
      "data directory and let it be re-seeded. See docs/runbooks/control-plane-ha.md.",
      node, role_text, first, last, some_or_none(purged_index), some_or_none(applied_index))});
}

std::expected<RecoveryOutcome, RuvelError> check_and_repair(NodeId node, const OptLogId& applied,
                                                            const MembershipSource& membership,
                                                            const LogStore& log) {
  auto purged = log.purged();
  if (!purged) return std::unexpected(std::move(purged.error()));
  auto range = log.first_last_index();
  if (!range) return std::unexpected(std::move(range.error()));

  const std::uint64_t next = next_index(applied);
  // Wraps the arguments shared by the two hopeless cases. The membership is read only if one of
  // them is reached.
  const auto unreconcilable = [&] {
    return resolve_unreconcilable(node, membership, log, *range, index_opt(applied),
                                  index_opt(*purged));
  };

  // The log was purged past what the state machine has applied. With a purge marker at 50 and
  // applied at 40, entries 41 to 50 exist nowhere on this node. This must come before the
  // empty-range test, or a fully purged log would pass as consistent.
  if (*purged && (!applied || (*purged)->index > applied->index)) return unreconcilable();
  if (!*range) return RecoveryOutcome{RecoveryOutcome::Consistent{}};
  const auto [first, last] = **range;
  // Every entry in the log is already applied: with applied 10 the next index is 11, and a log
  // that ends at 10 or earlier has nothing left to replay.
  if (last < next) return RecoveryOutcome{RecoveryOutcome::LogBehindStateMachine{}};
  // There is a gap between the state machine and the log. If the next index is 11 and the log
  // starts at 15, entries 11 to 14 cannot be replayed.
  if (first > next) return unreconcilable();
  // The log starts above 0 without a marker to explain it, but the earlier tests have shown that
  // it reaches the next index without a gap. For first 5, applied 10 and last 20, the marker is
  // recorded at 10, the applied id, and not at 4.
  if (!*purged && first != 0 && applied) {
    auto raised = log.commit_purge(*applied);
    if (!raised) return std::unexpected(std::move(raised.error()));
    quorv::log::warn(kRecoverTarget,
                     "raft log carried no purge marker for entries the state machine already "
                     "covers; recorded it",
                     {{"upto", applied->index}, {"first", first}});
    return RecoveryOutcome{RecoveryOutcome::RecordedPurgeBoundary{applied->index}};
  }
  return RecoveryOutcome{RecoveryOutcome::Consistent{}};
}

// Reads the applied position up front but hands the membership over as a function, so a store
// whose membership cannot be read fails the check only when the role is really needed.
std::expected<RecoveryOutcome, RuvelError> check_and_repair(NodeId node, const Store& store,
                                                            const LogStore& log) {
  auto applied = read_applied(store);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return check_and_repair(node, *applied, [&] { return read_membership(store); }, log);
}

}  // namespace ruvel::raft
