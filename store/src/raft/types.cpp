/*
 * Turns raft ids, votes, memberships and errors into short text for people to read. The public
 * to_string functions format the plain values, and the error texts are built on top of them: an
 * error picks its variant alternative, whose subject, verb, violation or cause chain a helper
 * spells out. Fatal and RaftError pass a nested error down to the to_string of the type they hold,
 * so the innermost text comes out unchanged. Nothing here changes state.
 */
#include "ruvel/raft/types.h"

#include <fmt/format.h>

namespace ruvel::raft {

// Term 3, node 1 and index 7 give "T3-N1-7".
std::string to_string(const LogId& id) {
  return fmt::format("T{}-N{}-{}", id.leader_id.term, id.leader_id.node_id, id.index);
}

// The overload for an id that may be absent, so error texts can pass either kind without a check
// of their own.
std::string to_string(const OptLogId& id) { return id ? to_string(*id) : std::string("None"); }

// A committed vote of term 3 for node 1 reads "<T3-N1:Q>", and an uncommitted one "<T3-N1:->".
std::string to_string(const Vote& v) {
  return fmt::format("<T{}-N{}:{}>", v.leader_id.term, v.leader_id.node_id,
                     v.committed ? "Q" : "-");
}

// Each config gets its own braces, so a membership with two configs stays readable: {1,2} and
// {2,3} give "{voters:[{1,2},{2,3}], nodes:{1:addr,...}}".
std::string to_string(const Membership& m) {
  std::string out = "{voters:[";
  for (std::size_t i = 0; i < m.configs.size(); ++i) {
    if (i) out += ",";
    out += "{";
    bool first = true;
    for (auto id : m.configs[i]) {
      if (!first) out += ",";
      first = false;
      out += std::to_string(id);
    }
    out += "}";
  }
  out += "], nodes:{";
  bool first = true;
  for (const auto& [id, rec] : m.nodes) {
    if (!first) out += ",";
    first = false;
    out += fmt::format("{}:{}", id, rec.address);
  }
  // This is a plain string and not a format string, so both braces are printed: one closes the
  // nodes, the other the whole text.
  out += "}}";
  return out;
}

namespace {

// One overload per kind of subject and no catch-all, so a new alternative without a text here
// fails to compile. The wording has to read well after a verb, as in "failed to read log T3-N1-7".
std::string subject_text(const ErrorSubject& s) {
  struct V {
    std::string operator()(const subject::Store&) const { return "store"; }
    std::string operator()(const subject::Vote&) const { return "vote"; }
    std::string operator()(const subject::Logs&) const { return "logs"; }
    std::string operator()(const subject::Log& l) const { return "log " + to_string(l.log_id); }
    std::string operator()(const subject::LogIndex& l) const {
      return "log index " + std::to_string(l.index);
    }
    std::string operator()(const subject::Apply& a) const {
      return "apply " + to_string(a.log_id);
    }
    std::string operator()(const subject::StateMachine&) const { return "state machine"; }
    std::string operator()(const subject::Snapshot& s) const {
      // The signature is optional, and the snapshot id is added only when there is one.
      return s.signature ? "snapshot " + s.signature->snapshot_id : std::string("snapshot");
    }
    std::string operator()(const subject::None&) const { return "unknown"; }
  };
  return std::visit(V{}, s);
}

std::string verb_text(ErrorVerb v) {
  switch (v) {
    case ErrorVerb::read: return "read";
    case ErrorVerb::write: return "write";
    case ErrorVerb::seek: return "seek";
    case ErrorVerb::remove: return "delete";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn about an enumerator without a case.
  return "?";
}

// Uses the same visitor pattern as subject_text. The texts name both sides of the broken rule, so
// a report can be understood without the log at hand.
std::string violation_text(const Violation& v) {
  using namespace violation;
  struct V {
    std::string operator()(const VoteNotGreater& x) const {
      return fmt::format("vote is not greater: current {} new {}", to_string(x.current),
                         to_string(x.requested));
    }
    std::string operator()(const VotedForAnother& x) const {
      return fmt::format("already voted for another: current {} new {}", to_string(x.current),
                         to_string(x.requested));
    }
    // The entry with the higher index is named first, since it is the one whose id is too small.
    std::string operator()(const LogIdNotMonotonic& x) const {
      return fmt::format("log id at a higher index {} is below {}", to_string(x.higher_index),
                         to_string(x.lower_index));
    }
    std::string operator()(const LogIndexNotFound& x) const {
      // `got` is empty when nothing was found at all, and prints as "None" like an absent log id.
      return fmt::format("log index {} not found, got {}", x.want,
                         x.got ? std::to_string(*x.got) : std::string("None"));
    }
    std::string operator()(const RangeEmpty&) const { return "empty index range"; }
    std::string operator()(const RangeNotHalfOpen&) const { return "index range is not half-open"; }
    std::string operator()(const NoEntriesPassed&) const { return "no entries passed"; }
    std::string operator()(const LogEmpty&) const { return "the log is empty"; }
    std::string operator()(const AppendedNotConsecutive& x) const {
      return fmt::format("appended entries not consecutive: {} then {}", to_string(x.prev),
                         to_string(x.next));
    }
    std::string operator()(const AppliedNotConsecutive& x) const {
      return fmt::format("applied entries not consecutive: {} then {}", to_string(x.prev),
                         to_string(x.next));
    }
    std::string operator()(const ConflictWithApplied& x) const {
      return fmt::format("conflict at {} would remove applied entries up to {}",
                         to_string(x.first_conflict), to_string(x.last_applied));
    }
    std::string operator()(const PurgeUnapplied& x) const {
      return fmt::format("purge up to {} would remove unapplied entries after {}",
                         to_string(x.purge_upto), to_string(x.last_applied));
    }
  };
  return std::visit(V{}, v);
}

std::string record_text(const ErrorRecord& r) {
  std::string out = r.message;
  // Follows the causes from the outermost to the root until the pointer is null. "append failed"
  // caused by "disk full" reads "append failed: disk full".
  for (auto src = r.source; src; src = src->source) out += ": " + src->message;
  return out;
}

}  // namespace

// A defensive error reports a broken rule and an I/O error a failed operation.
std::string StorageError::to_string() const {
  if (auto* d = std::get_if<DefensiveError>(&error))
    return fmt::format("defensive check failed on {}: {}", subject_text(d->subject),
                       violation_text(d->violation));
  // Whatever is not a DefensiveError is taken to be an IoError. std::get would throw for a third
  // alternative, so a new one needs its own branch above.
  const auto& io = std::get<IoError>(error);
  return fmt::format("failed to {} {}: {}", verb_text(io.verb), subject_text(io.subject),
                     record_text(io.source));
}

std::string Fatal::to_string() const {
  if (auto* s = std::get_if<StorageError>(&error)) return s->to_string();
  if (std::holds_alternative<Panicked>(error)) return "panicked";
  // What is left after the two tests above counts as a stop, and a new alternative would be
  // reported as one too.
  return "stopped";
}

std::string RaftError::to_string() const {
  // Id and offset are both shown because either can differ: the same snapshot at offsets 0 and
  // 4096 is a mismatch too.
  if (auto* m = std::get_if<SnapshotMismatch>(&error))
    return fmt::format("snapshot mismatch: expected {}+{}, got {}+{}", m->expected.snapshot_id,
                       m->expected.offset, m->got.snapshot_id, m->got.offset);
  return std::get<Fatal>(error).to_string();
}

}  // namespace ruvel::raft
