// The durable applied index and the boot-time repair rule table.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "raft_test_util.h"
#include "ruvel/raft/durable.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/recover.h"
#include "test_util.h"

namespace ruvel::raft {
namespace {

using namespace test;

// Checks how the durable applied index moves and how a node's raft log is reconciled with it at
// boot. The first tests cover the parts: the shared index that only rises, the text of each
// outcome, and the role a membership gives a node. The boot tests then build a log on disk with
// chosen rows, purge marker and vote, supply a membership, and run check_and_repair. Afterwards
// they read the store back, because what was kept or deleted matters as much as the outcome
// returned.
TEST(DurableApplied, OnlyRisesByIndexAndCopiesShareIt) {
  DurableApplied d;
  EXPECT_EQ(d.get(), std::nullopt);
  d.advance_to(std::nullopt);
  EXPECT_EQ(d.get(), std::nullopt);
  d.advance_to(lid(5, 2, 10));  // anything is taken on an empty value
  EXPECT_EQ(d.get(), lid(5, 2, 10));
  // The copy shares its value with the original, which is why advancing the copy is checked by
  // reading d.
  DurableApplied copy = d;
  copy.advance_to(lid(9, 9, 10));  // equal index: unchanged, though the term is higher
  copy.advance_to(lid(9, 9, 3));
  copy.advance_to(std::nullopt);
  EXPECT_EQ(d.get(), lid(5, 2, 10));
  copy.advance_to(lid(1, 1, 11));  // a lower term with a higher index is taken whole
  EXPECT_EQ(d.get(), lid(1, 1, 11));

  DurableApplied racing(lid(1, 1, 0));
  std::vector<std::thread> threads;
  // Each thread owns a copy and offers its own series: thread t sends t, t + 4, t + 8 and so on up
  // to 7996 + t. The highest value overall is 7999, from thread 3. If comparing and storing were
  // not one step, a slower thread could overwrite it with something like 7996.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([racing, t]() mutable {
      for (std::uint64_t i = 0; i < 2000; ++i) racing.advance_to(lid(1, 1, i * 4 + t));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(racing.get()->index, 1999u * 4 + 3);
}

TEST(RecoveryOutcome, TextForms) {
  EXPECT_EQ(RecoveryOutcome{RecoveryOutcome::Consistent{}}.to_string(), "Consistent");
  EXPECT_EQ(RecoveryOutcome{RecoveryOutcome::LogBehindStateMachine{}}.to_string(),
            "LogBehindStateMachine");
  EXPECT_EQ(RecoveryOutcome{RecoveryOutcome::RecordedPurgeBoundary{42}}.to_string(),
            "RecordedPurgeBoundary { upto: 42 }");
  // The extra parentheses keep the macro from splitting its argument at the comma in {7, 19}; the
  // single-value case above doesn't need them.
  EXPECT_EQ((RecoveryOutcome{RecoveryOutcome::ResetOrphanedLog{7, 19}}.to_string()),
            "ResetOrphanedLog { first: 7, last: 19 }");
}

TEST(LocalRole, FromMembership) {
  Membership m = one_voter(1);
  m.nodes[2] = {"learner:2"};
  EXPECT_EQ(local_role(1, m), LocalRole::Voter);
  EXPECT_EQ(local_role(2, m), LocalRole::NonVoter);
  // Node 3 appears nowhere in the membership, yet it counts as a non-voter: a membership that
  // names nodes settles the question for ids it leaves out.
  EXPECT_EQ(local_role(3, m), LocalRole::NonVoter);
  // With no nodes listed the role is unknown, even though config {1} names this very id.
  Membership no_nodes;
  no_nodes.configs.push_back({1});
  EXPECT_EQ(local_role(1, no_nodes), LocalRole::Unknown);
  // A vote in either config is enough. Node 4 is a voter through the second one, although it has
  // no address.
  Membership joint = one_voter(1);
  joint.configs.push_back({4});
  EXPECT_EQ(local_role(4, joint), LocalRole::Voter);
}

// Chooses the membership a case sets up. Unknown leaves the stored one empty; UnknownButVoterInLog
// does too, but puts a membership entry naming node 1 in the log.
enum class Role { Voter, Learner, Unknown, UnknownButVoterInLog };

// One starting state and what must hold afterwards. Set either outcome or error_part: when outcome
// is empty, error_part is searched for in the text and must not be null.
struct RepairCase {
  const char* name;
  OptLogId applied;
  OptLogId marker;
  // Both ends are included, and an empty value means the log has no rows.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rows;  // stored rows first..last
  Role role;
  // Expected: an outcome, or the error text's middle part.
  std::optional<RecoveryOutcome> outcome;
  const char* error_part = nullptr;
  // Expected afterwards.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rows_after;
  OptLogId marker_after;
};

const RecoveryOutcome kConsistent{RecoveryOutcome::Consistent{}};
const RecoveryOutcome kBehind{RecoveryOutcome::LogBehindStateMachine{}};

using Range = std::pair<std::uint64_t, std::uint64_t>;

// With index 100 applied, the next entry needed is 101. Rows 50..90 end too early, which is
// reported and left alone. Rows 150..200 leave 101..149 missing, and a marker of 120 says entries
// past 100 are gone; neither can be mended from this disk. The role then decides: a learner's log
// is reset, while a voter or a node of unknown role gets an error and keeps its data.
TEST(BootRepair, RuleTable) {
  // Rows 40..200 with no marker overlap the applied part, so 100 is recorded as the marker and
  // rows up to 100 go, leaving 101..200. Rows from 101 get the same marker and lose nothing. A log
  // that starts at 0 has had nothing purged and needs no marker. With marker 10 and rows from 75,
  // the missing 11..74 are below the applied 100, so the state is consistent. With nothing applied
  // the first entry needed is 0, so a log from 3 has a gap.
  const std::vector<RepairCase> cases{
      {"empty log, no marker", lid(1, 1, 100), {}, {}, Role::Voter, kConsistent, nullptr, {}, {}},
      {"empty log, no marker, nothing applied", {}, {}, {}, Role::Voter, kConsistent, nullptr, {}, {}},
      {"empty log, marker above applied, learner", lid(1, 1, 100), lid(1, 1, 120), {},
       Role::Learner, RecoveryOutcome{RecoveryOutcome::ResetOrphanedLog{0, 0}}, nullptr, {}, {}},
      {"empty log, marker without applied, voter", {}, lid(1, 1, 120), {}, Role::Voter, {},
       "the log holds [0..0], its purge marker is Some(120) and the durable applied index is None",
       {}, lid(1, 1, 120)},
      {"log behind", lid(1, 1, 100), {}, Range{50, 90}, Role::Voter, kBehind, nullptr,
       Range{50, 90}, {}},
      {"gap, voter", lid(1, 1, 100), {}, Range{150, 200}, Role::Voter, {},
       "the log holds [150..200], its purge marker is None and the durable applied index is "
       "Some(100)",
       Range{150, 200}, {}},
      {"gap, learner", lid(1, 1, 100), {}, Range{150, 200}, Role::Learner,
       RecoveryOutcome{RecoveryOutcome::ResetOrphanedLog{150, 200}}, nullptr, {}, {}},
      {"gap, unknown role but the log names a voter", lid(1, 1, 100), {}, Range{150, 200},
       Role::UnknownButVoterInLog, {}, "this node is a voter in the membership on this disk",
       Range{150, 200}, {}},
      {"missing marker recorded", lid(1, 1, 100), {}, Range{40, 200}, Role::Voter,
       RecoveryOutcome{RecoveryOutcome::RecordedPurgeBoundary{100}}, nullptr, Range{101, 200},
       lid(1, 1, 100)},
      {"log still starts at 0", lid(1, 1, 100), {}, Range{0, 200}, Role::Voter, kConsistent,
       nullptr, Range{0, 200}, {}},
      {"nothing applied, log from 0", {}, {}, Range{0, 5}, Role::Voter, kConsistent, nullptr,
       Range{0, 5}, {}},
      {"nothing applied, log from 3, learner", {}, {}, Range{3, 5}, Role::Learner,
       RecoveryOutcome{RecoveryOutcome::ResetOrphanedLog{3, 5}}, nullptr, {}, {}},
      {"marker below applied", lid(1, 1, 100), lid(1, 1, 80), Range{81, 120}, Role::Voter,
       kConsistent, nullptr, Range{81, 120}, lid(1, 1, 80)},
      {"purge stopped between pieces", lid(1, 1, 100), lid(1, 1, 10), Range{75, 120},
       Role::Voter, kConsistent, nullptr, Range{75, 120}, lid(1, 1, 10)},
      {"unknown role everywhere", lid(1, 1, 100), {}, Range{150, 200}, Role::Unknown, {},
       "no membership on this disk says whether this node is a voter", Range{150, 200}, {}},
      {"next index starts the log", lid(1, 1, 100), {}, Range{101, 120}, Role::Voter,
       RecoveryOutcome{RecoveryOutcome::RecordedPurgeBoundary{100}}, nullptr, Range{101, 120},
       lid(1, 1, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the log, so the store is destroyed first and the directory object after it.
    ScratchDir dir;
    auto log = LogStore::open(dir.file("raft.db"));
    ASSERT_TRUE(log);
    if (c.rows) {
      std::vector<Entry> es;
      for (auto i = c.rows->first; i <= c.rows->second; ++i) es.push_back(blank(i));
      // The second row becomes a membership entry under the same log id, so the indexes stay
      // unbroken. A case with this role needs at least two rows.
      if (c.role == Role::UnknownButVoterInLog)
        es[1] = Entry{es[1].log_id, MembershipPayload{one_voter(1)}};
      ASSERT_TRUE(log->put_entries(es));
    }
    // The marker is written straight to the metadata instead of by purging, which allows
    // combinations such as a marker above the applied index.
    if (c.marker) {
      ASSERT_TRUE(log->put_meta(kLastPurgedKey, encode_log_id(*c.marker)));
    }
    // The vote is saved so the checks below can show that it survives a reset, which empties both
    // rows and marker.
    ASSERT_TRUE(log->save_vote({{1, 1}, true}));

    StoredMembership stored;
    if (c.role == Role::Voter) stored.membership = one_voter(1);
    // The only voter is node 2; node 1, the one under test, is listed with an address but has no
    // vote.
    if (c.role == Role::Learner) {
      stored.membership = one_voter(2);
      stored.membership.nodes[1] = {"me:1"};
    }
    // Captures stored by reference, so it must be called within this iteration.
    const MembershipSource source = [&] {
      return std::expected<StoredMembership, RuvelError>(stored);
    };

    // Has to exist before the check runs so that the reset message is caught.
    quorv::log::Capture cap;
    auto got = check_and_repair(1, c.applied, source, *log);
    if (c.outcome) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->to_string(), c.outcome->to_string());
    } else {
      ASSERT_FALSE(got);
      ASSERT_TRUE(got.error().is<RuvelError::RaftStoreInconsistent>());
      const std::string text = got.error().to_string();
      EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(text.rfind("raft storage inconsistent: the raft log and the materialized view "
                           "of node 1 cannot be reconciled, and ",
                           0),
                0u)
          << text;
    }
    // These checks run for errors as well: a refused repair must leave the rows and the marker as
    // they were.
    EXPECT_EQ(must(log->first_last_index()), c.rows_after);
    EXPECT_EQ(must(log->purged()), c.marker_after);
    EXPECT_EQ(must(log->read_vote()), (Vote{{1, 1}, true}));  // never touched
    // The message must appear exactly once on a reset and not at all otherwise, including when the
    // outcome is an error.
    const bool reset = c.outcome && std::holds_alternative<RecoveryOutcome::ResetOrphanedLog>(
                                        c.outcome->value);
    EXPECT_EQ(cap.find("raft log could not be reconciled with the state machine; reset it — no "
                       "membership on this disk makes this node a voter, so the leader will "
                       "re-seed it with a snapshot")
                  .size(),
              reset ? 1u : 0u);
  }
}

// The table compares fragments; this compares the whole text, since an operator acts on it. The
// state is the voter with a gap: 100 applied, rows from 150.
TEST(BootRepair, ExactOperatorMessage) {
  ScratchDir dir;
  auto log = LogStore::open(dir.file("raft.db"));
  ASSERT_TRUE(log);
  std::vector<Entry> es;
  for (std::uint64_t i = 150; i <= 200; ++i) es.push_back(blank(i));
  ASSERT_TRUE(log->put_entries(es));
  const MembershipSource voter = [] {
    return std::expected<StoredMembership, RuvelError>(StoredMembership{lid(1, 1, 1), one_voter(1)});
  };
  auto got = check_and_repair(1, lid(1, 1, 100), voter, *log);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "raft storage inconsistent: the raft log and the materialized view of node 1 cannot "
            "be reconciled, and this node is a voter in the membership on this disk: the log "
            "holds [150..200], its purge marker is None and the durable applied index is "
            "Some(100). Discarding a voter's log can lose committed state, so this is an "
            "operator decision, not a repair: restore this replica from a backup (the artifact "
            "with the highest applied_index among the survivors) or, if this replica was "
            "joining and holds nothing of its own, empty its data directory and let it be "
            "re-seeded. See docs/runbooks/control-plane-ha.md.");
}

TEST(BootRepair, ReadFailuresStopTheCheck) {
  ScratchDir dir;
  auto log = LogStore::open(dir.file("raft.db"));
  ASSERT_TRUE(log);
  // The single byte 05 can fill only the first of a log id's three numbers, so decoding the marker
  // fails. That error must come back instead of the marker being taken as absent.
  ASSERT_TRUE(log->put_meta(kLastPurgedKey, hex("05")));  // damaged marker
  const MembershipSource unused = [] {
    return std::expected<StoredMembership, RuvelError>(StoredMembership{});
  };
  auto got = check_and_repair(1, lid(1, 1, 1), unused, *log);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<RuvelError::Serialization>());

  // Replaces the damaged marker with a readable one at 9, above the applied index 1. The log then
  // cannot be reconciled, so the check has to ask for the membership.
  ASSERT_TRUE(log->put_meta(kLastPurgedKey, encode_log_id(lid(1, 1, 9))));
  const MembershipSource failing = [] {
    return std::expected<StoredMembership, RuvelError>(
        std::unexpected(RuvelError::Kv{"disk I/O error"}));
  };
  got = check_and_repair(1, lid(1, 1, 1), failing, *log);  // marker above applied
  ASSERT_FALSE(got);
  // The source's own error is returned unchanged. A failed read must not be taken for an unknown
  // role and reported as an inconsistent store.
  EXPECT_EQ(got.error(), RuvelError(RuvelError::Kv{"disk I/O error"}));
}

}  // namespace
}  // namespace ruvel::raft
