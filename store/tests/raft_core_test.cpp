// Transitions of the deterministic Raft core, case by case.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "raft/engine/core.h"
#include "raft_test_util.h"

namespace ruvel::raft::engine {
namespace {

using test::lid;

// Builds a plain membership with a single config, not a joint one, in which each voter also has an
// address record.
Membership voters(std::set<NodeId> ids) {
  Membership m;
  m.configs.push_back(ids);
  for (auto id : ids) m.nodes[id] = AddressRecord{"127.0.0.1:" + std::to_string(7000 + id)};
  return m;
}

Entry member_entry(const LogId& id, Membership m) { return Entry{id, MembershipPayload{std::move(m)}}; }
Entry blank_entry(const LogId& id) { return Entry{id, BlankPayload{}}; }

// A core booted on a log whose first entry is the membership {1,2,3}, followed by blanks with
// the given terms (index 1, 2, ...), and the given vote.
Core boot_core(NodeId id, std::vector<std::uint64_t> terms, Vote vote, Config cfg = {}) {
  // Terms {1, 2} give the log (0,0,0), (1,1,1), (2,1,2), written as term, node, index; the blanks
  // all name node 1 as their leader. Nothing is marked committed or applied, so a test that needs
  // a commit has to bring it about itself.
  Core c(id, cfg, 42);
  BootState st;
  st.vote = vote;
  st.entries.push_back(member_entry(lid(0, 0, 0), voters({1, 2, 3})));
  for (std::size_t i = 0; i < terms.size(); ++i)
    st.entries.push_back(blank_entry(lid(terms[i], 1, i + 1)));
  // The log state has to name the same last entry as the entries handed over, here the membership
  // itself when `terms` is empty.
  st.log_state.last_log_id = st.entries.back().log_id;
  c.boot(std::move(st), 0);
  // Throws away what the boot asked for, so that a test sees only the actions its own calls cause.
  c.take_actions();
  return c;
}

template <class T>
std::vector<T> of_type(const std::vector<Action>& actions) {
  // Copies the matches in the order they were emitted. Copies rather than pointers let callers
  // pass the temporary that take_actions() returns and still use the result afterwards.
  std::vector<T> out;
  for (const auto& a : actions)
    if (auto* x = std::get_if<T>(&a)) out.push_back(*x);
  return out;
}

// A vote needs both a vote at least as high as the one held and a log at least as good as ours.
// Logs compare by last term before index: in "older last term" ours ends at (2,1,2) and the
// candidate's at (1,1,9), and the longer log still loses.
TEST(RaftCore, VoteGrantRules) {
  struct Case {
    const char* name;
    Vote mine;
    std::vector<std::uint64_t> my_terms;
    VoteRequest req;
    bool granted;
    // The vote held once the request is answered. It can change without a grant, because a higher
    // term is taken even from a candidate that is refused.
    Vote after;
  };
  const Vote v0{};
  const std::vector<Case> cases = {
      {"higher term, equal log", {{1, 1}, true}, {1, 1}, {{{2, 2}, false}, lid(1, 1, 2)}, true,
       {{2, 2}, false}},
      {"higher term, longer log", {{1, 1}, true}, {1}, {{{2, 2}, false}, lid(1, 1, 5)}, true,
       {{2, 2}, false}},
      // A refused candidate's higher term is still taken.
      {"higher term, shorter log", {{1, 1}, true}, {1, 1}, {{{2, 2}, false}, lid(1, 1, 1)}, false,
       {{2, 2}, false}},
      {"higher term, older last term", {{2, 3}, false}, {1, 2}, {{{3, 2}, false}, lid(1, 1, 9)},
       false, {{3, 2}, false}},
      {"lower term", {{5, 3}, false}, {1}, {{{4, 2}, false}, lid(1, 1, 1)}, false, {{5, 3}, false}},
      {"same term, voted for another", {{3, 3}, false}, {1}, {{{3, 2}, false}, lid(1, 1, 1)},
       false, {{3, 3}, false}},
      {"same term, same candidate again", {{3, 2}, false}, {1}, {{{3, 2}, false}, lid(1, 1, 1)},
       true, {{3, 2}, false}},
      {"fresh node, empty candidate log", v0, {}, {{{1, 2}, false}, lid(0, 0, 0)}, true,
       {{1, 2}, false}},
      {"candidate without log against ours", v0, {1}, {{{2, 2}, false}, std::nullopt}, false,
       {{2, 2}, false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    // With elections off the node cannot start one of its own, which would change the vote the
    // case compares.
    cfg.enable_elect = false;
    Core c = boot_core(1, tc.my_terms, tc.mine, cfg);
    c.set_now(cfg.election_min_ms);  // past the wait of a node that just booted
    c.vote_request(7, tc.req);
    auto acts = c.take_actions();
    auto replies = of_type<action::Reply>(acts);
    ASSERT_EQ(replies.size(), 1u);
    const auto& r = std::get<RpcResult<VoteResponse>>(replies[0].result);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->granted, tc.granted);
    EXPECT_EQ(c.vote(), tc.after);
    // A changed vote is saved before the answer leaves.
    auto saves = of_type<action::SaveVote>(acts);
    // A repeated request from the candidate already voted for is granted again without a save,
    // since the vote held does not change.
    EXPECT_EQ(saves.size(), tc.mine == tc.after ? 0u : 1u);
    if (!saves.empty()) {
      // Actions are carried out in order, so the save has to come first. A grant that left before
      // it could be forgotten in a restart, and the node could then vote twice in one term.
      EXPECT_TRUE(std::holds_alternative<action::SaveVote>(acts.front()));
    }
  }
}

// A follower that has just heard from a leader turns down candidates, whatever their term. The
// append at time 0 is that contact: at 100 ms the candidate of term 2 is refused although its log
// is as good as ours, and after 1000 ms without contact a candidate is granted.
TEST(RaftCore, LiveLeaderLeaseRefusesHigherTermVote) {
  Config cfg;
  Core c = boot_core(2, {1}, Vote{}, cfg);
  c.append_request(1, AppendEntriesRequest{{{1, 1}, true}, lid(1, 1, 1), {}, std::nullopt});
  c.take_actions();
  c.tick(100);
  c.vote_request(2, VoteRequest{{{2, 3}, false}, lid(1, 1, 1)});
  auto r = std::get<RpcResult<VoteResponse>>(of_type<action::Reply>(c.take_actions())[0].result);
  EXPECT_FALSE(r->granted);
  c.tick(1000);  // no leader contact for longer than the election timeout
  c.take_actions();
  // By now the node may have started an election of its own and raised its term, so this candidate
  // asks with term 9, well above it.
  c.vote_request(3, VoteRequest{{{9, 3}, false}, lid(1, 1, 1)});
  r = std::get<RpcResult<VoteResponse>>(of_type<action::Reply>(c.take_actions())[0].result);
  EXPECT_TRUE(r->granted);
}

// Each case boots a follower, optionally commits a prefix, sends one append and compares the kind
// of answer, the log left behind and the truncation asked for. The log may be cut only where an
// incoming entry really differs from the one held at the same index.
TEST(RaftCore, AppendConflictHandling) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> my_terms;  // follower's log after the membership entry
    std::uint64_t committed;              // follower's committed index
    AppendEntriesRequest req;
    const char* outcome;                  // "success", "conflict", "higher-vote"
    // Terms from index 1 on; the membership entry at index 0 is left out, just as in `my_terms`.
    std::vector<std::uint64_t> terms_after;
    // The first index removed, or nullopt when no truncation may be asked for at all.
    std::optional<std::uint64_t> truncated_at;
  };
  // Builds n blanks with consecutive indexes, so entries(3, 3, 2) is (3,1,3) and (3,1,4).
  auto entries = [](std::uint64_t term, std::uint64_t from, std::uint64_t n) {
    std::vector<Entry> v;
    for (std::uint64_t i = 0; i < n; ++i) v.push_back(blank_entry(lid(term, 1, from + i)));
    return v;
  };
  const Vote lead3{{3, 1}, true};
  // In "divergent tail replaced" the follower holds terms 1, 2, 2 and gets a term 3 entry at index
  // 2: entries 2 and 3 go and the new one takes their place. In "stale shorter append" entry 2
  // matches, so entry 3 stays although the request ends before it; a delayed message must not
  // remove entries that were acknowledged later.
  const std::vector<Case> cases = {
      {"append at end", {1, 1}, 0, {lead3, lid(1, 1, 2), entries(3, 3, 2), std::nullopt},
       "success", {1, 1, 3, 3}, std::nullopt},
      {"prev beyond our log", {1}, 0, {lead3, lid(1, 1, 4), entries(3, 5, 1), std::nullopt},
       "conflict", {1}, std::nullopt},
      {"prev term differs", {1, 2}, 0, {lead3, lid(3, 1, 2), entries(3, 3, 1), std::nullopt},
       "conflict", {1, 2}, std::nullopt},
      {"divergent tail replaced", {1, 2, 2}, 1, {lead3, lid(1, 1, 1), entries(3, 2, 1),
                                                std::nullopt},
       "success", {1, 3}, 2},
      {"duplicate is idempotent", {1, 3, 3}, 0, {lead3, lid(1, 1, 1), entries(3, 2, 2),
                                                 std::nullopt},
       "success", {1, 3, 3}, std::nullopt},
      {"stale shorter append keeps tail", {1, 3, 3}, 0, {lead3, lid(1, 1, 1), entries(3, 2, 1),
                                                         std::nullopt},
       "success", {1, 3, 3}, std::nullopt},
      {"lower term leader", {1}, 0, {{{0, 1}, true}, lid(1, 1, 1), {}, std::nullopt},
       "higher-vote", {1}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.enable_elect = false;
    Core c = boot_core(2, tc.my_terms, Vote{{1, 1}, true}, cfg);
    // Moves the commit position with an entry-free append from the leader of term 1. For
    // `committed` 1 both the previous entry and the leader's commit are (1,1,1). Its reply is
    // drained, so that exactly one reply is left to check below.
    if (tc.committed) {
      c.append_request(0, {Vote{{1, 1}, true}, lid(tc.my_terms[tc.committed - 1], 1, tc.committed),
                           {}, lid(tc.my_terms[tc.committed - 1], 1, tc.committed)});
      c.take_actions();
    }
    c.append_request(9, tc.req);
    auto acts = c.take_actions();
    auto replies = of_type<action::Reply>(acts);
    ASSERT_EQ(replies.size(), 1u);
    const auto& r = std::get<RpcResult<AppendEntriesResponse>>(replies[0].result);
    ASSERT_TRUE(r.has_value());
    std::string got = std::holds_alternative<AppendSuccess>(*r)    ? "success"
                      : std::holds_alternative<AppendConflict>(*r) ? "conflict"
                      : std::holds_alternative<AppendHigherVote>(*r) ? "higher-vote"
                                                                   : "other";
    EXPECT_EQ(got, tc.outcome);
    std::vector<std::uint64_t> terms;
    // Skips the membership at index 0 to match the way the table writes its terms.
    for (const auto& e : c.log())
      if (e.log_id.index > 0) terms.push_back(e.log_id.leader_id.term);
    EXPECT_EQ(terms, tc.terms_after);
    auto truncs = of_type<action::TruncateLog>(acts);
    if (tc.truncated_at) {
      // One truncation from the first differing index removes the whole tail, so a second one
      // would be wrong too.
      ASSERT_EQ(truncs.size(), 1u);
      EXPECT_EQ(truncs[0].since.index, *tc.truncated_at);
    } else {
      EXPECT_TRUE(truncs.empty());
    }
    // The answer always follows the log writes it depends on.
    EXPECT_TRUE(std::holds_alternative<action::Reply>(acts.back()));
  }
}

// Entries 1 and 2 are committed when a leader of term 2 sends another entry for index 2. Taking it
// would mean cutting off an entry that may already have been applied, so the core turns fatal
// instead.
TEST(RaftCore, CommittedEntryNeverTruncated) {
  Config cfg;
  cfg.enable_elect = false;
  Core c = boot_core(2, {1, 1}, Vote{{1, 1}, true}, cfg);
  c.append_request(1, {Vote{{1, 1}, true}, lid(1, 1, 2), {}, lid(1, 1, 2)});
  c.take_actions();
  // Same index as the committed (1,1,2) but another leader, sent after the matching entry 1, so it
  // gets past the check of the previous entry and reaches the conflict.
  std::vector<Entry> bad{blank_entry(lid(2, 3, 2))};
  c.append_request(2, {Vote{{2, 3}, true}, lid(1, 1, 1), bad, std::nullopt});
  ASSERT_TRUE(c.fatal().has_value());
  // The request that tripped the check gets the error rather than no answer at all.
  auto replies = of_type<action::Reply>(c.take_actions());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rpc, 2u);
  const auto& r = std::get<RpcResult<AppendEntriesResponse>>(replies[0].result);
  ASSERT_FALSE(r.has_value());
  // The reply carries the very error the core stopped with, so the caller learns the cause.
  EXPECT_EQ(r.error(), RaftError{*c.fatal()});
}

// During a joint membership a decision needs a majority of both configs, here {1,2,3} and {3,4,5}.
// Node 3 is in both and counts once in each.
TEST(RaftCore, JointQuorumArithmetic) {
  Membership joint;
  joint.configs = {{1, 2, 3}, {3, 4, 5}};
  struct Case {
    std::set<NodeId> ids;
    bool quorum;
  };
  // {1,3,4} is enough, with 1 and 3 for the first config and 3 and 4 for the second. {1,2,3} has
  // all of the first but just node 3 of the second, so three of five nodes are no quorum here.
  const std::vector<Case> q = {
      {{1, 2}, false}, {{1, 2, 4, 5}, true}, {{1, 3, 4}, true}, {{3}, false},
      {{1, 2, 3}, false}, {{2, 3, 5}, true}, {{}, false},
  };
  for (const auto& tc : q) EXPECT_EQ(is_quorum(joint, tc.ids), tc.quorum);

  struct IdxCase {
    std::map<NodeId, OptLogId> matched;
    std::optional<std::uint64_t> index;
  };
  // The result is the highest index that a majority holds in both configs. In the first case the
  // old config has 9, 7, 5 and agrees on 7; the new one has 5, 8 and nothing and agrees on 5; the
  // smaller, 5, wins. The third case has nobody of the second config and gives no index, while the
  // last one gives 0, which is a real position and not the same as none.
  const std::vector<IdxCase> idx = {
      {{{1, lid(1, 1, 9)}, {2, lid(1, 1, 7)}, {3, lid(1, 1, 5)}, {4, lid(1, 1, 8)},
        {5, std::nullopt}},
       5},
      {{{1, lid(1, 1, 9)}, {2, lid(1, 1, 9)}, {3, std::nullopt}, {4, lid(1, 1, 9)},
        {5, lid(1, 1, 9)}},
       9},
      {{{1, lid(1, 1, 9)}, {2, lid(1, 1, 9)}}, std::nullopt},
      {{{1, lid(1, 1, 0)}, {3, lid(1, 1, 0)}, {4, lid(1, 1, 3)}}, 0},
  };
  for (const auto& tc : idx) EXPECT_EQ(quorum_index(joint, tc.matched), tc.index);
  // A membership without configs must not count as agreed by everybody.
  EXPECT_FALSE(quorum_index(Membership{}, {}).has_value());
}

// A one-voter leader with entries 0..n applied and snapshots by the defaults.
struct SoloLeader {
  Core core{1, Config{}, 7};
  // Initializing an empty node with itself as the sole voter makes it leader without any peer.
  // settle() then flushes and applies the membership at index 0 and the blank of its term at index
  // 1.
  explicit SoloLeader(Config cfg = {}) : core(1, cfg, 7) {
    core.boot(BootState{}, 0);
    core.initialize(1, voters({1}));
    settle();
  }
  // Collects everything asked for since the start or since a test last cleared it, so counts taken
  // from it add up over several calls.
  std::vector<Action> acts;
  // Carries out log writes and applies at once; returns what was asked for.
  void settle() {
    // A report of a flush or an apply can make the core ask for more, so this goes on until
    // nothing is left. The limit of 100 rounds keeps a core that never comes to rest from hanging
    // the test.
    for (int round = 0; round < 100 && core.has_actions(); ++round) {
      for (auto& a : core.take_actions()) {
        acts.push_back(a);
        // Reporting the last entry covers the whole batch, since a flush up to an index includes
        // those before it.
        if (auto* ap = std::get_if<action::AppendLog>(&a)) core.log_flushed(ap->entries.back().log_id);
        if (auto* ap = std::get_if<action::Apply>(&a))
          core.applied(ap->entries.back().log_id, std::vector<ApplyReply>(ap->entries.size(), 1));
      }
    }
  }
  // Each write is flushed and applied before the next is made, so the applied index grows by
  // exactly one per round and a test can hit a threshold precisely.
  void write(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      core.client_write(100 + i, BlankPayload{});
      settle();
    }
  }
};

// Follows the default limits through two snapshots: a build is asked for after 1000 applied
// entries, and a purge leaves the 1000 entries before the snapshot's end in place.
TEST(RaftCore, SnapshotTriggerAndPurgeBounds) {
  SoloLeader s;
  EXPECT_EQ(s.core.state(), ServerState::Leader);
  // Drops the actions of the start-up, so the counts below come from the writes alone.
  s.acts.clear();
  // index 0 membership, 1 blank of the term; writes from index 2
  s.write(997);  // applied index 998: 999 entries
  EXPECT_TRUE(of_type<action::BuildSnapshot>(s.acts).empty());
  s.write(1);  // applied index 999: 1000 entries since nothing
  ASSERT_EQ(of_type<action::BuildSnapshot>(s.acts).size(), 1u);
  // The threshold stays exceeded while these go in, so without a check for a running build each of
  // them would ask for another.
  s.write(5);  // no second build while one runs
  EXPECT_EQ(of_type<action::BuildSnapshot>(s.acts).size(), 1u);
  s.core.snapshot_built(Snapshot{SnapshotMeta{lid(1, 1, 999), {}, "999-1"}, {}});
  s.settle();
  EXPECT_TRUE(of_type<action::PurgeLog>(s.acts).empty());  // 999 < 1000 kept
  // Writes 1005 to 2004. That is more than 1000 past the snapshot at 999, so a second build is
  // asked for; `acts` still holds the first, hence two in all. The later writes add none because
  // the second build is not finished yet.
  s.write(1000);
  ASSERT_EQ(of_type<action::BuildSnapshot>(s.acts).size(), 2u);
  s.core.snapshot_built(Snapshot{SnapshotMeta{lid(1, 1, 2004), {}, "2004-2"}, {}});
  auto purges = of_type<action::PurgeLog>(s.core.take_actions());
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto.index, 1004u);  // 2004 minus the 1000 kept
  EXPECT_EQ(s.core.purged()->index, 1004u);
  EXPECT_EQ(s.core.log().front().log_id.index, 1005u);
}

// The first core is empty but is asked to start a membership {2} that leaves out node 1 itself.
// The second has no entries, yet it has voted for node 2 in term 1, so it may already belong to a
// cluster and must not found another.
TEST(RaftCore, InitializeRefusedWithEntriesOrVote) {
  Core fresh(1, Config{}, 1);
  fresh.boot(BootState{}, 0);
  fresh.initialize(1, voters({2}));
  auto r = of_type<action::ClientReply>(fresh.take_actions());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].outcome.has_value());

  Core voted(1, Config{}, 1);
  BootState st;
  st.vote = Vote{{1, 2}, false};
  voted.boot(st, 0);
  voted.initialize(1, voters({1}));
  r = of_type<action::ClientReply>(voted.take_actions());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_FALSE(r[0].outcome.has_value());
  EXPECT_EQ(std::get<InitializeError>(r[0].outcome.error().error).kind,
            InitializeError::Kind::NotAllowed);
}

// The log ends at index 1 while the state machine has already applied 50. Going on from the log
// would hand out index 2 again, so the boot moves the purge position up to (1,1,50) and the next
// entry gets index 51.
TEST(RaftCore, BootPurgesALogBehindTheStateMachine) {
  Core c(1, Config{}, 1);
  BootState st;
  st.vote = Vote{{1, 1}, true};
  st.entries = {member_entry(lid(0, 0, 0), voters({1})), blank_entry(lid(1, 1, 1))};
  st.log_state.last_log_id = lid(1, 1, 1);
  st.applied.last_applied = lid(1, 1, 50);
  st.applied.last_membership = StoredMembership{lid(0, 0, 0), voters({1})};
  c.boot(st, 0);
  auto acts = c.take_actions();
  auto purges = of_type<action::PurgeLog>(acts);
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(1, 1, 50));
  EXPECT_EQ(c.purged(), lid(1, 1, 50));
  // A sole voter elects itself at once and writes its blank entry after the applied one.
  EXPECT_EQ(c.state(), ServerState::Leader);
  // Term 2 because the stored vote was of term 1, and 51 because it follows the applied index
  // rather than the two old rows.
  EXPECT_EQ(c.log().back().log_id, lid(2, 1, 51));
}

TEST(RaftCore, BootTakesALogWhosePurgeStoppedBetweenPieces) {
  // Rows 11..74 are gone but the marker still says 10: a purge in pieces was cut short.
  Core c(1, Config{}, 1);
  BootState st;
  st.vote = Vote{{1, 1}, true};
  // The log starts at 75, although by its marker it should start at 11. All the missing rows are
  // below the applied entry 100, so nothing is lost that would still have to be applied.
  for (std::uint64_t i = 75; i <= 120; ++i) st.entries.push_back(blank_entry(lid(1, 1, i)));
  st.log_state.last_purged = lid(1, 1, 10);
  st.log_state.last_log_id = lid(1, 1, 120);
  st.applied.last_applied = lid(1, 1, 100);
  st.applied.last_membership = StoredMembership{lid(0, 0, 0), voters({1})};
  c.boot(st, 0);
  // A gap that reached above the applied entry would be another matter; this one is closed by
  // finishing the purge up to 100, which leaves 101 as the first entry.
  EXPECT_FALSE(c.fatal());
  auto purges = of_type<action::PurgeLog>(c.take_actions());
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(1, 1, 100));
  EXPECT_EQ(c.log().front().log_id, lid(1, 1, 101));
}

// The log holds indexes 0 to 5 from the leader of term 1, while the store stands at index 3 of
// term 2. The entry at index 3 therefore differs from the applied one and must not be taken as a
// match for it.
TEST(RaftCore, BootDropsAStaleLogBelowTheAppliedEntry) {
  // A snapshot install restored the store to T2-N2-3, and stopped before the log's purge.
  Core c(1, Config{}, 1);
  BootState st;
  st.vote = Vote{{2, 2}, true};
  st.entries = {member_entry(lid(0, 0, 0), voters({1, 2, 3}))};
  for (std::uint64_t i = 1; i <= 5; ++i) st.entries.push_back(blank_entry(lid(1, 1, i)));
  st.log_state.last_log_id = lid(1, 1, 5);
  st.applied.last_applied = lid(2, 2, 3);
  st.applied.last_membership = StoredMembership{lid(0, 0, 0), voters({1, 2, 3})};
  c.boot(st, 0);
  auto purges = of_type<action::PurgeLog>(c.take_actions());
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].upto, lid(2, 2, 3));
  EXPECT_EQ(c.purged(), lid(2, 2, 3));
  // Entries 4 and 5 lie above the applied position and stay. They are not committed, so a leader's
  // append can still replace them.
  EXPECT_EQ(c.log().front().log_id, lid(1, 1, 4));
  // What has been applied must have been committed, so the commit position starts at the applied
  // entry although none was stored.
  EXPECT_EQ(c.committed(), lid(2, 2, 3));
}

// The state machine stopped at 2, entries up to 4 are known to be committed and the log reaches 5.
// The boot asks to apply 3 and 4 in one batch; 5 stays out because nothing says it is committed.
TEST(RaftCore, ReappliesCommittedEntriesAtBoot) {
  Core c(1, Config{}, 1);
  BootState st;
  st.vote = Vote{{1, 1}, true};
  st.entries = {member_entry(lid(0, 0, 0), voters({1, 2, 3}))};
  for (std::uint64_t i = 1; i <= 5; ++i) st.entries.push_back(blank_entry(lid(1, 1, i)));
  st.log_state.last_log_id = lid(1, 1, 5);
  st.committed = lid(1, 1, 4);
  st.applied.last_applied = lid(1, 1, 2);
  c.boot(st, 0);
  auto applies = of_type<action::Apply>(c.take_actions());
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].entries.front().log_id.index, 3u);
  EXPECT_EQ(applies[0].entries.back().log_id.index, 4u);
}

// Chunks are accepted only at the offset that follows the bytes already held. The test sends three
// bytes, then a chunk that skips two, then the right one, and follows the install to its end.
TEST(RaftCore, SnapshotChunksAssembleAndMismatchRestarts) {
  Config cfg;
  cfg.enable_elect = false;
  Core c = boot_core(2, {1}, Vote{{1, 1}, true}, cfg);
  const Vote lv{{2, 1}, true};
  SnapshotMeta meta{lid(2, 1, 40), StoredMembership{lid(0, 0, 0), voters({1, 2, 3})}, "40-1"};
  // All chunks share the leader's vote and the metadata; only offset, bytes, the last-chunk flag
  // and optionally the id differ.
  auto chunk = [&](std::uint64_t off, std::string s, bool done, std::string id = "40-1") {
    SnapshotMeta m = meta;
    m.snapshot_id = id;
    std::vector<std::byte> d;
    for (char ch : s) d.push_back(std::byte(ch));
    return InstallSnapshotRequest{lv, m, off, d, done};
  };
  // Takes all pending actions, so anything else emitted along with the reply is gone. When no
  // reply with that id is found it returns a Fatal error, which fails the checks of both outcomes
  // below instead of passing for an answer.
  auto reply_of = [&](RpcId id) {
    for (auto& r : of_type<action::Reply>(c.take_actions()))
      if (r.rpc == id) return std::get<RpcResult<InstallSnapshotResponse>>(r.result);
    return RpcResult<InstallSnapshotResponse>(std::unexpected(RaftError{Fatal{Panicked{}}}));
  };
  c.snapshot_chunk(1, chunk(0, "abc", false));
  EXPECT_TRUE(reply_of(1).has_value());
  // Three bytes have arrived, so offset 5 would leave a hole. The error names both positions, 3
  // expected and 5 received, which tells the sender where to go on.
  c.snapshot_chunk(2, chunk(5, "xx", false));
  auto r2 = reply_of(2);
  ASSERT_FALSE(r2.has_value());
  auto* mm = std::get_if<SnapshotMismatch>(&r2.error().error);
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->expected, (SnapshotSegment{"40-1", 3}));
  EXPECT_EQ(mm->got, (SnapshotSegment{"40-1", 5}));
  // The refused chunk did not cost the bytes received before it: this one continues at 3, and the
  // install gets all 6 bytes.
  c.snapshot_chunk(3, chunk(3, "def", true));
  auto acts = c.take_actions();
  auto inst = of_type<action::InstallSnapshot>(acts);
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0].data.size(), 6u);
  EXPECT_TRUE(of_type<action::Reply>(acts).empty());  // answered after the install
  // Reports the restore as finished. Only now may the last chunk be answered, since a success
  // tells the leader that the follower has the snapshot.
  c.snapshot_installed(meta);
  acts = c.take_actions();
  ASSERT_EQ(of_type<action::Reply>(acts).size(), 1u);
  EXPECT_EQ(c.purged(), lid(2, 1, 40));
  EXPECT_EQ(c.applied_id(), lid(2, 1, 40));
  // The log ended at index 1, far below the snapshot's 40, so nothing of it remains and both the
  // purge and the applied position stand at 40.
  EXPECT_TRUE(c.log().empty());
}

// The heartbeat has to be shorter than the smallest election timeout, and that one shorter than
// the largest. Both comparisons are strict: 300 against 300 is refused in either place, each with
// its own error.
TEST(RaftCore, ConfigValidation) {
  struct Case {
    std::uint64_t hb, min, max, payload;
    std::optional<ConfigErrorKind> err;
  };
  const std::vector<Case> cases = {
      {100, 300, 600, 300, std::nullopt},
      {100, 300, 300, 300, ConfigErrorKind::ElectionTimeout},
      {100, 700, 600, 300, ConfigErrorKind::ElectionTimeout},
      {300, 300, 600, 300, ConfigErrorKind::ElectionTimeoutLtHeartbeat},
      {100, 300, 600, 0, ConfigErrorKind::MaxPayloadIs0},
  };
  for (const auto& tc : cases) {
    Config c;
    c.heartbeat_ms = tc.hb;
    c.election_min_ms = tc.min;
    c.election_max_ms = tc.max;
    c.max_payload_entries = tc.payload;
    auto r = validate(c);
    if (tc.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *tc.err);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  // The threshold is twice the given number but at least 1000: 1000 gives 2000, while 300 would
  // give 600 and is raised. Doubling UINT64_MAX / 2 + 1 would wrap around to 0, so the result
  // stays at the largest value instead.
  EXPECT_EQ(Config::lag_threshold_for(1000), 2000u);
  EXPECT_EQ(Config::lag_threshold_for(300), 1000u);
  EXPECT_EQ(Config::lag_threshold_for(UINT64_MAX / 2 + 1), UINT64_MAX);
}

TEST(RaftCore, LeaderKeepsItsTermAgainstAHigherVoteRequest) {
  // A voter that was removed and missed it asks with a higher term: the leader stays.
  SoloLeader s;
  ASSERT_EQ(s.core.state(), ServerState::Leader);
  const Vote before = s.core.vote();
  // The candidate is ahead in both term and log, and would win on those rules alone. Unlike a
  // follower without a leader, which takes the higher term even when it refuses, a working leader
  // leaves its own vote untouched, so one cut-off node cannot unseat it.
  s.core.vote_request(5, VoteRequest{{{before.leader_id.term + 3, 9}, false}, lid(9, 9, 999)});
  auto acts = s.core.take_actions();
  auto r = std::get<RpcResult<VoteResponse>>(of_type<action::Reply>(acts).at(0).result);
  EXPECT_FALSE(r->granted);
  EXPECT_EQ(s.core.vote(), before);
  EXPECT_EQ(s.core.state(), ServerState::Leader);
}


// ---- several voters: a driven leader and its peers ----

std::vector<action::Send> sends_to(const std::vector<Action>& acts, NodeId to) {
  // Keeps the order of sending, so the first element is the earliest request to that node.
  std::vector<action::Send> out;
  for (auto& s : of_type<action::Send>(acts))
    if (s.to == to) out.push_back(s);
  return out;
}

// Runs out `c`'s election timer at `now` and has `voter` grant the vote.
void win_election(Core& c, Millis now, NodeId voter = 2) {
  // `now` must lie past the election timer. The node's own vote and this one make two of three.
  // What the victory itself causes, such as the append of the new term's blank entry and the first
  // requests, is left in the core for the caller to take.
  c.tick(now);
  for (auto& s : sends_to(c.take_actions(), voter)) {
    if (s.stream != Stream::Vote) continue;
    const auto& req = std::get<VoteRequest>(s.message);
    // The tag is handed back unchanged, since it ties the answer to the request it belongs to.
    c.vote_response(voter, s.tag, VoteResponse{req.vote, true, req.last_log_id});
  }
  ASSERT_EQ(c.state(), ServerState::Leader);
}

// Answers every append of `acts` sent to `to` as accepted in full.
void accept_appends(Core& c, const std::vector<Action>& acts, NodeId to) {
  // Heartbeats are answered too, as they are appends without entries. Votes and snapshot chunks
  // are passed over.
  for (auto& s : sends_to(acts, to))
    if (std::holds_alternative<AppendEntriesRequest>(s.message))
      c.append_response(to, s.stream, s.tag, AppendEntriesResponse{AppendSuccess{}});
}

TEST(RaftCore, SnapshotInstallOverADivergentLogClampsTheFlushedPosition) {
  // Node 2 holds 1..5 of term 1; the leader of term 2 sends a snapshot up to (2,1,3).
  Core c = boot_core(2, {1, 1, 1, 1, 1}, Vote{{1, 1}, true});
  // Starting with a flushed index above the snapshot's end is the point of the test: 5 is the
  // stale value that must not survive the install.
  ASSERT_EQ(c.flushed(), lid(1, 1, 5));
  const SnapshotMeta meta{lid(2, 1, 3), StoredMembership{lid(0, 0, 0), voters({1, 2, 3})}, "3-1"};
  c.snapshot_chunk(1, InstallSnapshotRequest{{{2, 1}, true}, meta, 0, {std::byte{1}}, true});
  ASSERT_EQ(of_type<action::InstallSnapshot>(c.take_actions()).size(), 1u);
  c.snapshot_installed(meta);
  c.take_actions();
  // Nothing of the old tail is durable any more: the flushed position is the snapshot's end.
  EXPECT_EQ(c.flushed(), lid(2, 1, 3));

  // As leader, its own vote for a new entry counts only once its own append is done.
  win_election(c, 10'000, 3);
  auto acts = c.take_actions();
  // The blank entry of the new term follows the snapshot's last index 3.
  ASSERT_EQ(c.last_log_id()->index, 4u);
  accept_appends(c, acts, 3);
  // Had the flushed position stayed at 5, entry 4 would look durable on the leader at once, and
  // node 3's answer would complete a majority of two for an entry that only one disk holds.
  EXPECT_NE(index_of(c.committed()), 4u) << "committed before the leader's own append";
  // With its own append reported the leader counts as the second holder, and the entry commits.
  c.log_flushed(*c.last_log_id());
  EXPECT_EQ(c.committed(), c.last_log_id());
}

// A leader must hear from a majority to go on leading. With node 2 answering it has two of three
// voters including itself; with nobody answering it cannot tell whether the others have already
// elected a new leader, so it gives up.
TEST(RaftCore, LeaderStepsDownWithoutAQuorumWithinAnElectionTimeout) {
  struct Case {
    const char* name;
    std::set<NodeId> answering;
    bool leads_after;
  };
  const std::vector<Case> cases = {
      {"a follower answers: a quorum", {2}, true},
      {"nobody answers (a one-way cut)", {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    Core c = boot_core(1, {1}, Vote{{1, 1}, true}, cfg);
    win_election(c, 1000);
    // Runs well past the longest election timeout in steps of 10 ms, so the leader that should
    // stay is also checked over several timeouts. The append requests taken in each step are
    // answered in that same step.
    for (Millis t = 1000; t <= 1000 + 5 * cfg.election_max_ms; t += 10) {
      c.tick(t);
      auto acts = c.take_actions();
      for (auto id : tc.answering) accept_appends(c, acts, id);
    }
    EXPECT_EQ(c.state() == ServerState::Leader, tc.leads_after);
    if (!tc.leads_after) {
      // Writes are refused rather than piling up in a log that cannot commit.
      c.client_write(9, BlankPayload{});
      auto r = of_type<action::ClientReply>(c.take_actions());
      ASSERT_EQ(r.size(), 1u);
      EXPECT_FALSE(r[0].outcome.has_value());
    }
  }
}

// Node 3's replication stream is held up in three different ways while node 2 keeps the leader in
// office. Heartbeats to node 3 must go on regardless, or its election timer would run out and it
// would disturb a leader that works.
TEST(RaftCore, BusyOrBackingOffFollowerStillHearsEveryHeartbeat) {
  enum class Busy { InFlight, BackingOff, Snapshotting };
  const std::vector<std::pair<const char*, Busy>> cases = {
      {"request in flight", Busy::InFlight},
      {"back-off after unreachable", Busy::BackingOff},
      {"snapshot stream open", Busy::Snapshotting},
  };
  for (const auto& [name, busy] : cases) {
    SCOPED_TRACE(name);
    Config cfg;
    // One byte per chunk turns the 64-byte snapshot into 64 chunks, so a single answer could not
    // end the stream.
    cfg.snapshot_max_chunk_size = 1;
    Core c(1, cfg, 42);
    BootState st;
    st.vote = Vote{{1, 1}, true};
    const StoredMembership mem{lid(0, 0, 0), voters({1, 2, 3})};
    // The log begins at 11, so a follower that lacks anything up to 10 can be served only by the
    // snapshot.
    st.log_state.last_purged = lid(1, 1, 10);
    st.log_state.last_log_id = lid(1, 1, 12);
    st.entries = {blank_entry(lid(1, 1, 11)), blank_entry(lid(1, 1, 12))};
    st.applied = AppliedState{lid(1, 1, 10), mem};
    st.committed = lid(1, 1, 10);
    st.snapshot = Snapshot{SnapshotMeta{lid(1, 1, 10), mem, "10-1"},
                           SharedBytes(std::vector<std::byte>(64, std::byte{7}))};
    c.boot(std::move(st), 0);
    c.take_actions();
    win_election(c, 1000);
    Millis t = 1000;
    auto acts = c.take_actions();
    accept_appends(c, acts, 2);
    // Bring node 3's replication stream into the busy state.
    auto first = sends_to(acts, 3);
    // For InFlight nothing more is needed: this first request is simply left without an answer.
    ASSERT_FALSE(first.empty());
    if (busy == Busy::BackingOff) {
      c.append_response(3, Stream::Replication, first[0].tag,
                        std::unexpected(RpcError{RpcUnreachable{}}));
    } else if (busy == Busy::Snapshotting) {
      // Node 3 has nothing: it asks for older entries until the snapshot is the only way.
      for (int i = 0; i < 10 && c.state() == ServerState::Leader; ++i) {
        auto s = sends_to(acts, 3);
        if (s.empty() || s[0].stream != Stream::Replication) break;
        // Every conflict sends the leader further back. Once it would need entry 10 or earlier,
        // which is purged, it has to open the snapshot stream, and the loop ends because the next
        // request is no longer on the replication stream.
        c.append_response(3, Stream::Replication, s[0].tag, AppendEntriesResponse{AppendConflict{}});
        t += 1;
        c.tick(t);
        acts = c.take_actions();
      }
      ASSERT_TRUE(std::ranges::any_of(sends_to(acts, 3),
                                      [](auto& s) { return s.stream == Stream::Snapshot; }));
    }
    // Nothing comes back from node 3 on its streams from here on; node 2 answers everything.
    Millis last_heard = t;
    for (t += 1; t < 1000 + 2 * cfg.election_min_ms; ++t) {
      c.tick(t);
      acts = c.take_actions();
      accept_appends(c, acts, 2);
      // An append on any stream counts as a sign of life, since the busy one may carry none.
      for (auto& s : sends_to(acts, 3)) {
        if (std::holds_alternative<AppendEntriesRequest>(s.message)) last_heard = t;
      }
      // Checked at every millisecond, so one late heartbeat fails the test even if the next ones
      // arrive on time.
      ASSERT_LE(t - last_heard, cfg.heartbeat_ms) << "node 3 heard no heartbeat since " << last_heard;
    }
    EXPECT_EQ(c.state(), ServerState::Leader);
  }
}

// A restarted node no longer knows when it last heard a leader, so it must assume that it was just
// now and hold back its vote for one minimum election timeout. The cases touch the border on both
// sides: one millisecond before it the vote is refused, exactly on it granted.
TEST(RaftCore, JustBootedNodeRefusesVotesForOneElectionMinimum) {
  Config cfg;
  Core c(2, cfg, 42);
  BootState st;
  st.vote = Vote{{1, 1}, true};
  st.entries = {member_entry(lid(0, 0, 0), voters({1, 2, 3})), blank_entry(lid(1, 1, 1))};
  st.log_state.last_log_id = lid(1, 1, 1);
  const Millis boot_at = 5000;
  c.boot(std::move(st), boot_at);
  c.take_actions();
  struct Case {
    Millis at;
    bool granted;
    std::uint64_t term_after;
  };
  // A candidate with a good log, at once (as if a leader had just been heard) and after the wait.
  for (const auto& tc : std::vector<Case>{{boot_at + 10, false, 1},
                                          {boot_at + cfg.election_min_ms - 1, false, 1},
                                          {boot_at + cfg.election_min_ms, true, 4}}) {
    SCOPED_TRACE(tc.at);
    c.set_now(tc.at);
    c.vote_request(7, VoteRequest{{{4, 3}, false}, lid(1, 1, 1)});
    auto r = std::get<RpcResult<VoteResponse>>(of_type<action::Reply>(c.take_actions()).at(0).result);
    EXPECT_EQ(r->granted, tc.granted);
    EXPECT_EQ(c.vote().leader_id.term, tc.term_after);
  }
}

// While a restore runs, the leader may time out and repeat the last chunk. The follower already
// has all the bytes, so a check of the offset alone would report a mismatch and make the leader
// start over.
TEST(RaftCore, RepeatedLastChunkWaitsForTheInstallInsteadOfAMismatch) {
  Config cfg;
  cfg.enable_elect = false;
  Core c = boot_core(2, {1}, Vote{{1, 1}, true}, cfg);
  const Vote lv{{2, 1}, true};
  const SnapshotMeta meta{lid(2, 1, 40), StoredMembership{lid(0, 0, 0), voters({1, 2, 3})}, "40-1"};
  std::vector<std::byte> d{std::byte{1}, std::byte{2}};
  c.snapshot_chunk(1, InstallSnapshotRequest{lv, meta, 0, d, false});
  c.take_actions();
  c.snapshot_chunk(2, InstallSnapshotRequest{lv, meta, 2, d, true});
  ASSERT_EQ(of_type<action::InstallSnapshot>(c.take_actions()).size(), 1u);
  // The leader gave up on the slow install and sends the last chunk again.
  c.snapshot_chunk(3, InstallSnapshotRequest{lv, meta, 2, d, true});
  EXPECT_TRUE(of_type<action::Reply>(c.take_actions()).empty());
  c.snapshot_installed(meta);
  auto replies = of_type<action::Reply>(c.take_actions());
  // The first request and its repetition are both held back and both answered by the one finished
  // install.
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    const auto& res = std::get<RpcResult<InstallSnapshotResponse>>(r.result);
    EXPECT_TRUE(res.has_value()) << "rpc " << r.rpc;
  }
  // A different snapshot during an install is still a mismatch.
  SnapshotMeta next = meta;
  next.last_log_id = lid(2, 1, 50);
  next.snapshot_id = "50-1";
  c.snapshot_chunk(4, InstallSnapshotRequest{lv, next, 0, d, false});
  c.take_actions();
  c.snapshot_chunk(5, InstallSnapshotRequest{lv, next, 2, d, true});
  // The second snapshot is now complete and its install pending, with no report of its end, which
  // is the state the next chunk has to meet.
  ASSERT_EQ(of_type<action::InstallSnapshot>(c.take_actions()).size(), 1u);
  SnapshotMeta other = next;
  // It covers the same last entry and has the same size; the id alone tells the two snapshots
  // apart.
  other.snapshot_id = "50-2";
  c.snapshot_chunk(6, InstallSnapshotRequest{lv, other, 2, d, true});
  auto r6 = of_type<action::Reply>(c.take_actions());
  ASSERT_EQ(r6.size(), 1u);
  EXPECT_FALSE(std::get<RpcResult<InstallSnapshotResponse>>(r6[0].result).has_value());
}

TEST(RaftCore, LastChunkBoundGrowsWithTheSnapshot) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t size;
    Millis bound;
  };
  Config cfg;
  cfg.install_snapshot_timeout_ms = 200;
  for (const auto& tc : std::vector<Case>{{0, 1200},
                                          {1, 1200},
                                          {64 * MiB, 1200},
                                          {64 * MiB + 1, 2200},
                                          {1000 * MiB, 16200}}) {
    SCOPED_TRACE(tc.size);
    EXPECT_EQ(last_chunk_timeout_ms(cfg, tc.size), tc.bound);
  }
}

// Only the number of payload bytes matters to the tests that use this; their content is all zero.
Entry payload_entry(std::uint64_t index, std::size_t bytes) {
  return Entry{lid(1, 1, index), NormalPayload{SharedBytes(std::vector<std::byte>(bytes))}};
}

// Node 1 leading {1, 2, 3} over `entries` after the membership (indexes 1, 2, ...), all of them
// committed and applied, with a snapshot up to `snapshot_at` when given.
Core leader_over(Config cfg, std::vector<Entry> entries, std::optional<std::uint64_t> snapshot_at,
                 SharedBytes snapshot_data = {}) {
  Core c(1, cfg, 42);
  BootState st;
  st.vote = Vote{{1, 1}, true};
  const StoredMembership mem{lid(0, 0, 0), voters({1, 2, 3})};
  st.entries = {member_entry(lid(0, 0, 0), mem.membership)};
  for (auto& e : entries) st.entries.push_back(std::move(e));
  // Taken after the entries have been added, so commit, applied position and log all end at the
  // same entry and the boot has nothing to apply.
  const LogId last = st.entries.back().log_id;
  st.log_state.last_log_id = last;
  st.committed = last;
  st.applied = AppliedState{last, mem};
  if (snapshot_at)
    st.snapshot = Snapshot{
        SnapshotMeta{lid(1, 1, *snapshot_at), mem, std::to_string(*snapshot_at) + "-1"},
        std::move(snapshot_data)};
  c.boot(std::move(st), 0);
  c.take_actions();
  // The stored vote is of term 1, so the node wins term 2. The boot actions are drained before
  // this, but those of the victory are not: a caller's first take_actions() returns the new term's
  // blank entry and the first requests.
  win_election(c, 1000);
  return c;
}

// Answers an append to node 2 as a follower whose log ends at index 1 does.
void answer_from_index_1(Core& c, const action::Send& s) {
  const auto& req = std::get<AppendEntriesRequest>(s.message);
  // A request that continues after index 0 or 1 fits; one that continues after index 3 is a
  // conflict and drives the leader back. The imagined follower keeps no log, so its end stays at 1
  // even after it has accepted entries.
  const bool match = !req.prev_log_id || req.prev_log_id->index <= 1;
  c.append_response(2, Stream::Replication, s.tag,
                    match ? AppendEntriesResponse{AppendSuccess{}}
                          : AppendEntriesResponse{AppendConflict{}});
}

// Entry 2 has 2000 bytes while a message may carry 1000. Node 2's answers lead the leader back to
// index 1, where the oversized entry comes next and cannot be sent. It must then fall back on a
// snapshot covering it, or ask for one to be built.
TEST(RaftCore, EntryLargerThanAMessageReachesAFollowerBySnapshot) {
  for (bool snapshot_ready : {true, false}) {
    SCOPED_TRACE(snapshot_ready ? "snapshot covers it" : "snapshot to be built");
    Config cfg;
    cfg.max_payload_bytes = 1000;
    Core c = leader_over(
        cfg, {blank_entry(lid(1, 1, 1)), payload_entry(2, 2000), blank_entry(lid(1, 1, 3))},
        snapshot_ready ? std::optional<std::uint64_t>(3) : std::nullopt);
    auto acts = c.take_actions();
    bool snapshot_sent = false, build_asked = false;
    for (int round = 0; round < 20 && !snapshot_sent && !build_asked; ++round) {
      for (auto& s : sends_to(acts, 2)) {
        if (s.stream == Stream::Snapshot) snapshot_sent = true;
        if (s.stream != Stream::Replication) continue;
        // Checked on every request, since a leader could also send the entry in a batch together
        // with small ones.
        for (const auto& e : std::get<AppendEntriesRequest>(s.message).entries)
          ASSERT_NE(e.log_id.index, 2u) << "the oversized entry went out";
        answer_from_index_1(c, s);
      }
      build_asked = !of_type<action::BuildSnapshot>(acts).empty();
      // One millisecond per round gives the core the chance to send again; 20 rounds bound the
      // search.
      c.tick(1001 + round);
      acts = c.take_actions();
    }
    EXPECT_TRUE(snapshot_ready ? snapshot_sent : build_asked);
  }
}

// A link too slow for one entry within the request bound: every request that carries a large
// entry times out. The leader still finds where the follower's log ends (probes shrink to fit)
// and then hands it the entry inside a snapshot instead of timing out forever.
TEST(RaftCore, EntryTooSlowForTheLinkReachesAFollowerBySnapshot) {
  // Entries 2 and 3 have 200 KiB each and the snapshot reaches to 4, so it covers both and can
  // replace every request that times out.
  constexpr std::size_t kLarge = 200 * 1024;
  Core c = leader_over(Config{},
                       {blank_entry(lid(1, 1, 1)), payload_entry(2, kLarge),
                        payload_entry(3, kLarge), blank_entry(lid(1, 1, 4))},
                       4);
  auto acts = c.take_actions();
  bool snapshot_sent = false;
  int timed_out = 0;
  for (int round = 0; round < 40 && !snapshot_sent; ++round) {
    for (auto& s : sends_to(acts, 2)) {
      if (s.stream == Stream::Snapshot) snapshot_sent = true;
      if (s.stream != Stream::Replication) continue;
      bool carries_large = false;
      for (const auto& e : std::get<AppendEntriesRequest>(s.message).entries)
        carries_large = carries_large || e.log_id.index == 2 || e.log_id.index == 3;
      // Requests without a large entry get through, so the leader can still learn that the
      // follower's log ends at index 1.
      if (!carries_large) {
        answer_from_index_1(c, s);
        continue;
      }
      ++timed_out;
      c.append_response(2, Stream::Replication, s.tag, std::unexpected(RpcTimeout{}));
    }
    c.tick(1001 + round);
    acts = c.take_actions();
  }
  EXPECT_TRUE(snapshot_sent);
  // A few attempts are allowed, because the leader has to meet time-outs before it can conclude
  // that the entry does not fit the link.
  EXPECT_LE(timed_out, 6) << "the large entry kept going out";
}

// A snapshot stream whose first chunk has not gone through yet sends the newest snapshot: one
// taken while the follower was unreachable may have been overtaken by then.
TEST(RaftCore, SnapshotStreamStartingOverTakesTheNewestSnapshot) {
  Config cfg;
  cfg.max_payload_bytes = 1000;
  Core c = leader_over(
      cfg, {blank_entry(lid(1, 1, 1)), payload_entry(2, 2000), blank_entry(lid(1, 1, 3))}, 2);
  const StoredMembership mem{lid(0, 0, 0), voters({1, 2, 3})};
  auto acts = c.take_actions();
  std::vector<std::string> sent_ids;
  for (int round = 0; round < 20 && sent_ids.size() < 2; ++round) {
    for (auto& s : sends_to(acts, 2)) {
      if (s.stream == Stream::Replication) answer_from_index_1(c, s);
      if (s.stream != Stream::Snapshot) continue;
      sent_ids.push_back(std::get<InstallSnapshotRequest>(s.message).meta.snapshot_id);
      // The first try outlasts its bound; a newer snapshot is built meanwhile.
      c.snapshot_response(2, s.tag, std::unexpected(RpcTimeout{}));
      // Handed over after the time-out and before the next tick, so the stream starts its second
      // try with "3-1" available.
      c.snapshot_built(Snapshot{SnapshotMeta{lid(1, 1, 3), mem, "3-1"}, {}});
    }
    c.tick(1001 + round);
    acts = c.take_actions();
  }
  // The first chunk of "2-1" was never acknowledged, so the follower holds nothing that a change
  // of snapshot would waste.
  EXPECT_EQ(sent_ids, (std::vector<std::string>{"2-1", "3-1"}));
}


// ---- what waits for the log and what does not ----

// A leader's requests without entries depend on none of its writes: they leave at once, while
// its own appends are still pending. Requests that carry entries follow the append.
TEST(RaftCore, RequestsWithoutEntriesLeaveAheadOfTheLeadersPendingWrites) {
  Config cfg;
  Core c = leader_over(cfg, {blank_entry(lid(1, 1, 1))}, std::nullopt);
  std::vector<action::Send> sent;
  // Runs parallel to `sent`. is_ordered() needs the whole action, so its result is stored before
  // the Send is copied out of it.
  std::vector<bool> ordered;
  auto collect = [&](const std::vector<Action>& acts) {
    for (const auto& a : acts) {
      if (const auto* s = std::get_if<action::Send>(&a)) {
        sent.push_back(*s);
        ordered.push_back(is_ordered(a));
      }
    }
  };
  // The leader's own appends are never flushed here; node 2 answers, node 3 never does.
  auto acts = c.take_actions();
  collect(acts);
  accept_appends(c, acts, 2);
  // The write gives the leader something to send with entries while earlier appends are still not
  // flushed.
  c.client_write(1, BlankPayload{});
  collect(acts = c.take_actions());
  accept_appends(c, acts, 2);
  collect(c.take_actions());
  // Node 3's first request is still open, so its heartbeats have to go beside the busy stream,
  // while node 2, which has answered, gets them on the stream itself.
  for (Millis t = 1000; t <= 1000 + 3 * cfg.heartbeat_ms; t += cfg.heartbeat_ms) {
    c.tick(t);
    collect(acts = c.take_actions());
    accept_appends(c, acts, 2);
    collect(c.take_actions());
  }
  // A linearizable read makes the leader confirm its office with a round of entry-free requests,
  // the last of the four kinds.
  c.ensure_linearizable(2);
  collect(c.take_actions());

  std::map<std::string, int> kinds;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& req = std::get<AppendEntriesRequest>(sent[i].message);
    // Sorts by content first: anything with entries is an append. The rest is a heartbeat when it
    // is on the replication stream or has tag 0, and otherwise belongs to the read.
    const std::string kind = !req.entries.empty()                     ? "entries"
                             : sent[i].stream == Stream::Replication ? "heartbeat"
                             : sent[i].tag == 0                       ? "heartbeat beside a busy stream"
                                                                      : "read confirmation";
    ++kinds[kind];
    EXPECT_EQ(ordered[i], !req.entries.empty()) << kind << " to " << sent[i].to;
  }
  // Without this the loop above would also pass if one of the kinds had never been sent.
  for (const char* kind : {"entries", "heartbeat", "heartbeat beside a busy stream",
                           "read confirmation"})
    EXPECT_GT(kinds[kind], 0) << "no " << kind << " was sent";
}

// A follower whose disk is slow answers a request with new entries only after its flush, past
// the request's bound. The repetition carries nothing beyond what timed out, so that the
// follower answers it at once when its flush is done, while new writes keep coming.
TEST(RaftCore, RepetitionAfterATimeOutCarriesNoNewEntries) {
  Config cfg;
  Core c = leader_over(cfg, {blank_entry(lid(1, 1, 1))}, std::nullopt);
  auto acts = c.take_actions();
  // With its own flush and node 3's answer the leader has a majority, so node 2's slowness holds
  // back neither commits nor the office.
  c.log_flushed(*c.last_log_id());
  accept_appends(c, acts, 3);
  auto first = sends_to(acts, 2);
  ASSERT_EQ(first.size(), 1u);
  // The end of the first request, here the leader's blank at index 2. It is the limit for all
  // repetitions.
  const auto sent_last = std::get<AppendEntriesRequest>(first[0].message).entries.back().log_id;
  c.client_write(1, BlankPayload{});
  c.take_actions();
  c.append_response(2, Stream::Replication, first[0].tag, std::unexpected(RpcTimeout{}));
  for (Millis t = 1001; t < 1010; ++t) {
    // A new write arrives before each repetition, so a leader that filled its requests up afresh
    // would go beyond the limit at once. Each longer request would cost the follower another flush
    // before it could answer.
    c.client_write(t, BlankPayload{});
    c.tick(t);
    for (auto& s : sends_to(c.take_actions(), 2)) {
      if (s.stream != Stream::Replication) continue;
      const auto& req = std::get<AppendEntriesRequest>(s.message);
      ASSERT_FALSE(req.entries.empty());
      EXPECT_EQ(req.entries.back().log_id, sent_last);
      c.append_response(2, Stream::Replication, s.tag, std::unexpected(RpcTimeout{}));
    }
  }
  // Once an answer comes, the new entries go out.
  c.tick(1010);
  // Still a repetition, as no answer has come so far. Accepting it lifts the limit.
  auto again = sends_to(c.take_actions(), 2);
  ASSERT_EQ(again.size(), 1u);
  c.append_response(2, Stream::Replication, again[0].tag, AppendEntriesResponse{AppendSuccess{}});
  auto next = sends_to(c.take_actions(), 2);
  ASSERT_EQ(next.size(), 1u);
  // The next request reaches to the end of the log, so the ten writes made in the meantime are
  // sent without further delay.
  EXPECT_EQ(std::get<AppendEntriesRequest>(next[0].message).entries.back().log_id,
            *c.last_log_id());
}

// A follower's success answer that depends on no pending write of its own leaves at once; any
// answer that follows a vote save, an append or a truncation, or vouches for an entry not yet
// flushed, waits for the log.
TEST(RaftCore, FollowerAnswersAtOnceOnlyWhatItsDiskAlreadyHolds) {
  const Vote lv{{2, 1}, true};
  auto entries = [](std::uint64_t term, std::uint64_t from, std::uint64_t n) {
    std::vector<Entry> v;
    for (std::uint64_t i = 0; i < n; ++i) v.push_back(blank_entry(lid(term, 1, from + i)));
    return v;
  };
  struct Case {
    const char* name;
    AppendEntriesRequest req;
    bool success;
    // Whether the reply must stay behind the log writes asked for before it, as is_ordered()
    // tells.
    bool waits;
  };
  // The flushed position is 3 and the log ends at 5. A success at 3 vouches only for what is on
  // disk and may leave at once; one at 5 would let the leader count entries that a power loss
  // could still take. A new leader's heartbeat waits as well, because its vote has to be saved
  // first.
  const std::vector<Case> cases = {
      {"heartbeat at a flushed entry", {lv, lid(1, 1, 3), {}, lid(1, 1, 3)}, true, false},
      {"heartbeat at an entry not yet flushed", {lv, lid(1, 1, 5), {}, lid(1, 1, 3)}, true, true},
      {"entries it holds and flushed", {lv, lid(1, 1, 1), entries(1, 2, 2), std::nullopt}, true,
       false},
      {"entries it holds, not yet flushed", {lv, lid(1, 1, 3), entries(1, 4, 2), std::nullopt},
       true, true},
      {"new entries", {lv, lid(1, 1, 5), entries(2, 6, 1), std::nullopt}, true, true},
      {"a divergent tail replaced", {lv, lid(1, 1, 3), entries(2, 4, 1), std::nullopt}, true,
       true},
      {"a new leader's heartbeat", {{{3, 3}, true}, lid(1, 1, 3), {}, std::nullopt}, true, true},
      {"prev beyond its log", {lv, lid(1, 1, 9), {}, std::nullopt}, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.enable_elect = false;
    // Entries 1 to 3 are on disk; 4 and 5 are appended but not yet flushed.
    Core c = boot_core(2, {1, 1, 1}, lv, cfg);
    // The flush of 4 and 5 is never reported, so they stay pending for the whole case. The
    // leader's vote equals the one booted with, so no vote save is pending beside them.
    c.append_request(1, {lv, lid(1, 1, 3), entries(1, 4, 2), std::nullopt});
    c.take_actions();
    ASSERT_EQ(c.flushed(), lid(1, 1, 3));
    c.append_request(2, tc.req);
    auto acts = c.take_actions();
    // Pointers into `acts` rather than copies of the replies, because is_ordered() judges the
    // action as a whole. They hold only as long as `acts` is left alone.
    std::vector<const Action*> replies;
    for (const auto& a : acts)
      if (std::holds_alternative<action::Reply>(a)) replies.push_back(&a);
    ASSERT_EQ(replies.size(), 1u);
    const auto& r = std::get<RpcResult<AppendEntriesResponse>>(
        std::get<action::Reply>(*replies[0]).result);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::holds_alternative<AppendSuccess>(*r), tc.success);
    EXPECT_EQ(is_ordered(*replies[0]), tc.waits);
  }
}

// ---- leadership news ----

std::vector<action::Leadership> leadership(const std::vector<Action>& acts) {
  return of_type<action::Leadership>(acts);
}

TEST(RaftCore, ElectionsAndLeadershipAreReported) {
  using K = action::Leadership::Kind;
  {
    SCOPED_TRACE("sole voter");
    Core c(1, Config{}, 7);
    c.boot(BootState{}, 0);
    c.initialize(1, voters({1}));
    auto news = leadership(c.take_actions());
    // Start and victory come in one batch, since a sole voter needs no answer from anybody.
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(news[0].kind, K::ElectionStarted);
    EXPECT_EQ(news[0].term, 1u);
    EXPECT_EQ(news[0].reason, "initialized as the only voter");
    EXPECT_EQ(news[1].kind, K::Elected);
    EXPECT_EQ(news[1].term, 1u);
    EXPECT_EQ(news[1].reason, "the only voter");
  }
  {
    SCOPED_TRACE("three voters");
    Config cfg;
    Core c = boot_core(1, {1}, Vote{{1, 1}, true}, cfg);
    c.tick(1000);
    auto acts = c.take_actions();
    auto news = leadership(acts);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].kind, K::ElectionStarted);
    EXPECT_EQ(news[0].term, 2u);
    EXPECT_EQ(news[0].reason, "no leader heard within the election timeout");
    // Nobody answers: the next election says why it comes.
    c.tick(1000 + cfg.election_max_ms);
    news = leadership(c.take_actions());
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].term, 3u);
    EXPECT_EQ(news[0].reason, "the last election did not finish in time");
    // A candidate that loses to another leader has led nothing: no step-down is reported.
    c.append_request(1, {Vote{{3, 2}, true}, lid(1, 1, 1), {}, std::nullopt});
    EXPECT_TRUE(leadership(c.take_actions()).empty());
  }

  struct Case {
    const char* name;
    // Makes the leader lose its office. It gets the actions of the victory as well, because an
    // answer from a peer must refer to a request that was really sent.
    std::function<void(Core&, const std::vector<Action>&)> depose;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a follower answers with a newer vote",
       [](Core& c, const std::vector<Action>& acts) {
         // Answers the open requests to node 2 with a vote of term 7, higher than the leader's
         // term 2.
         for (auto& s : sends_to(acts, 2))
           c.append_response(2, s.stream, s.tag, AppendEntriesResponse{AppendHigherVote{{{7, 3}, true}}});
       },
       "a peer holds the newer vote <T7-N3:Q>"},
      {"another leader of a higher term",
       [](Core& c, const std::vector<Action>&) {
         c.append_request(1, {Vote{{5, 3}, true}, lid(1, 1, 1), {}, std::nullopt});
       },
       "node 3 leads term 5"},
      {"no quorum answers",
       [](Core& c, const std::vector<Action>&) { c.tick(1000 + 5 * Config{}.election_max_ms); },
       "no quorum answered within 2400 ms"},
      {"stopped", [](Core& c, const std::vector<Action>&) { c.shutdown(); },
       "stopped: " + Fatal{Stopped{}}.to_string()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Core c = leader_over(Config{}, {blank_entry(lid(1, 1, 1))}, std::nullopt);
    // Remembered before the leader falls: the report must name the term that was lost, while the
    // core may have moved on to a higher one, 5 or 7 in the first cases.
    const auto term = c.vote().leader_id.term;
    auto acts = c.take_actions();
    auto news = leadership(acts);
    ASSERT_FALSE(news.empty());
    EXPECT_EQ(news.back().kind, K::Elected);
    // The leader's own vote and the one win_election() has node 2 grant.
    EXPECT_EQ(news.back().reason, "granted by nodes 1, 2");
    tc.depose(c, acts);
    EXPECT_NE(c.state(), ServerState::Leader);
    news = leadership(c.take_actions());
    // Exactly one report, even when the loss of office has several consequences in the core.
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].kind, K::SteppedDown);
    EXPECT_EQ(news[0].term, term);
    EXPECT_EQ(news[0].reason, tc.reason);
  }
}

// ---- snapshot stream bounds ----

// Streams the leader's snapshot to node 2 (a follower whose log ends at index 1, below the
// entry that only a snapshot can carry); `answer` answers each chunk sent, until it returns
// false or `until`. Returns the chunks sent with the time each left.
struct SentChunk {
  Millis at;
  std::uint64_t offset;
  bool done;
  // The bound the leader set for the answer to this chunk.
  Millis timeout_ms;
};
std::vector<SentChunk> stream_snapshot(
    Core& c, Millis until,
    const std::function<void(Core&, const action::Send&, const InstallSnapshotRequest&)>& answer) {
  std::vector<SentChunk> chunks;
  auto acts = c.take_actions();
  // Time moves by one millisecond per round. Requests handled in round t were taken after the tick
  // of t - 1, which is why that is recorded as their time; the first ones stem from the victory at
  // 1000. `answer` returns nothing and is called for every chunk up to `until`; to leave a chunk
  // open it simply does not respond.
  for (Millis t = 1001; t <= until; ++t) {
    for (auto& s : sends_to(acts, 2)) {
      if (s.stream == Stream::Replication) answer_from_index_1(c, s);
      if (s.stream != Stream::Snapshot) continue;
      const auto& req = std::get<InstallSnapshotRequest>(s.message);
      chunks.push_back({t - 1, req.offset, req.done, s.timeout_ms});
      answer(c, s, req);
    }
    c.tick(t);
    acts = c.take_actions();
  }
  return chunks;
}

Core leader_with_snapshot(Config cfg, std::size_t snapshot_bytes) {
  // Limits messages to 1000 bytes, so that entry 2 with its 2000 bytes forces the snapshot stream;
  // other settings stay as the caller chose them.
  cfg.max_payload_bytes = 1000;
  return leader_over(cfg,
                     {blank_entry(lid(1, 1, 1)), payload_entry(2, 2000), blank_entry(lid(1, 1, 3))},
                     3, SharedBytes(std::vector<std::byte>(snapshot_bytes, std::byte{5})));
}

RpcError mismatch_at(std::uint64_t offset) {
  // Refusal by node 2 of a chunk of snapshot "3-1", the id that leader_over() gives a snapshot
  // ending at 3, wrapped as an error from the remote side.
  return RpcRemoteError{2, RaftError{SnapshotMismatch{{"", 0}, {"3-1", offset}}}};
}

// A follower still restoring an earlier snapshot refuses a new stream's first chunk: the leader
// tries again after the install time-out, not a millisecond later. A refused later chunk (the
// follower lost what came before it) starts the stream over at once.
TEST(RaftCore, RefusedFirstChunkWaitsTheInstallTimeoutBeforeItGoesAgain) {
  Config cfg;
  // A snapshot of 10 bytes thus goes out as chunks at offsets 0, 4 and 8.
  cfg.snapshot_max_chunk_size = 4;
  {
    SCOPED_TRACE("first chunk refused during a restore of one second");
    Core c = leader_with_snapshot(cfg, 10);
    auto chunks = stream_snapshot(c, 2000, [](Core& c, const action::Send& s,
                                              const InstallSnapshotRequest& req) {
      if (req.offset == 0) c.snapshot_response(2, s.tag, std::unexpected(mismatch_at(0)));
    });
    ASSERT_GE(chunks.size(), 2u);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, 0u);
      EXPECT_GE(chunks[i].at - chunks[i - 1].at, cfg.install_snapshot_timeout_ms);
    }
    // From 1000 to 2000 there is room for 1000 / timeout waits, plus the first chunk itself; with
    // 200 ms that would be 6.
    EXPECT_LE(chunks.size(), 1000 / cfg.install_snapshot_timeout_ms + 1);
  }
  {
    SCOPED_TRACE("second chunk refused");
    Core c = leader_with_snapshot(cfg, 10);
    bool refused = false;
    auto chunks = stream_snapshot(c, 1100, [&](Core& c, const action::Send& s,
                                               const InstallSnapshotRequest& req) {
      // Refused just once, so the stream can prove that it starts over and then goes on.
      if (req.offset == 4 && !refused) {
        refused = true;
        return c.snapshot_response(2, s.tag, std::unexpected(mismatch_at(4)));
      }
      c.snapshot_response(2, s.tag, InstallSnapshotResponse{c.vote()});
    });
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].offset, 4u);
    EXPECT_EQ(chunks[2].offset, 0u);
    // The follower is ready and has merely lost its earlier bytes, so waiting would gain nothing.
    EXPECT_LE(chunks[2].at - chunks[1].at, 1u);
  }
}

// Every chunk but the last has the install time-out as its bound; the last one is answered only
// after the whole restore and gets the bound that grows with the whole snapshot's size.
TEST(RaftCore, LastChunkTakesTheBoundOfTheWholeSnapshot) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t timeout_ms;
    std::uint64_t size;
    std::uint64_t chunk;
    std::vector<Millis> bounds;
  };
  // With 10 bytes in chunks of 4 the third is the last and gets 200 + 1000. A snapshot of 3 bytes
  // fits into one chunk, which is first and last at once and gets the long bound straight away.
  const std::vector<Case> cases = {
      {200, 10, 4, {200, 200, 1200}},
      {300, 10, 4, {300, 300, 1300}},
      {200, 3, 4, {1200}},
      // The last chunk is one byte; its bound follows the 64 MiB and more it completes.
      {200, 64 * MiB + 1, 32 * MiB, {200, 200, 2200}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    Config cfg;
    cfg.install_snapshot_timeout_ms = tc.timeout_ms;
    cfg.snapshot_max_chunk_size = tc.chunk;
    Core c = leader_with_snapshot(cfg, tc.size);
    bool finished = false;
    auto chunks = stream_snapshot(c, 1100, [&](Core& c, const action::Send& s,
                                               const InstallSnapshotRequest& req) {
      if (finished) return;
      // Set before the answer is given but checked before that, so the last chunk itself still
      // gets its success and only later ones would stay open.
      finished = req.done;
      c.snapshot_response(2, s.tag, InstallSnapshotResponse{c.vote()});
    });
    std::vector<Millis> bounds;
    for (const auto& ch : chunks) bounds.push_back(ch.timeout_ms);
    EXPECT_EQ(bounds, tc.bounds);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().done);
    // Compares with the function itself as well, so the table and the formula cannot drift apart
    // unnoticed.
    EXPECT_EQ(chunks.back().timeout_ms, last_chunk_timeout_ms(cfg, tc.size));
  }
}

}  // namespace
}  // namespace ruvel::raft::engine
