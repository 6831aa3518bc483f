// Boot-time repair of the Raft storage: before the engine starts, the store file's applied log
// id and the Raft log file's rows and purge marker are compared; harmless disagreements are
// repaired, and a voter whose log cannot be reconciled stops start-up with an operator message.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ruvel/error.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/types.h"

namespace ruvel {
class Store;
}

namespace ruvel::raft {

inline constexpr std::string_view kRecoverTarget = "ruvel::raft::recover";

struct RecoveryOutcome {
  struct Consistent {
    bool operator==(const Consistent&) const = default;
  };
  // Every log entry lies at or below the store's applied index; nothing was changed.
  struct LogBehindStateMachine {
    bool operator==(const LogBehindStateMachine&) const = default;
  };
  // The log had lost its purge marker; it was recorded at the applied entry.
  struct RecordedPurgeBoundary {
    std::uint64_t upto = 0;
    bool operator==(const RecordedPurgeBoundary&) const = default;
  };
  // A non-voter's log that did not fit the store was emptied (0 and 0 for an empty log).
  struct ResetOrphanedLog {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ResetOrphanedLog&) const = default;
  };
  using Case = std::variant<Consistent, LogBehindStateMachine, RecordedPurgeBoundary,
                            ResetOrphanedLog>;
  Case value;

  bool operator==(const RecoveryOutcome&) const = default;
  // "Consistent", "RecordedPurgeBoundary { upto: 42 }", "ResetOrphanedLog { first: 7, last: 19 }".
  std::string to_string() const;
};

enum class LocalRole : std::uint8_t { Voter, NonVoter, Unknown };

// Unknown for a membership without node records; Voter when listed in any voter configuration.
LocalRole local_role(NodeId node, const Membership& membership);

using LogRange = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
// Reads the stored membership of the store file (only when the role matters).
using MembershipSource = std::function<std::expected<StoredMembership, RuvelError>()>;

// The check against an already read applied log id.
std::expected<RecoveryOutcome, RuvelError> check_and_repair(NodeId node, const OptLogId& applied,
                                                            const MembershipSource& membership,
                                                            const LogStore& log);
std::expected<RecoveryOutcome, RuvelError> resolve_unreconcilable(
    NodeId node, const MembershipSource& membership, const LogStore& log, const LogRange& range,
    std::optional<std::uint64_t> applied_index, std::optional<std::uint64_t> purged_index);

// The check as start-up runs it: reads the applied log id and membership from the store file.
std::expected<RecoveryOutcome, RuvelError> check_and_repair(NodeId node, const Store& store,
                                                            const LogStore& log);

}  // namespace ruvel::raft
