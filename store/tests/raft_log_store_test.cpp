// The Raft log store over its file: appends, range reads, vote and committed id, truncation,
// purges with the durable applied clamp, resets, damaged rows, and the events they log.
#include <gtest/gtest.h>

#include <random>

#include "base/log.h"
#include "powerloss_vfs.h"
#include "raft_test_util.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/records.h"
#include "test_util.h"

namespace ruvel::raft {
namespace {

using namespace test;
namespace qlog = quorv::log;

// Fixture that opens a fresh store on its own scratch file for each test. Its helpers turn store
// errors into test failures, so the test bodies can state just the entries and the expected
// results. A fatal assertion inside a helper ends that helper, not the test that called it.
class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = LogStore::open(dir_.file("raft.db"));
    ASSERT_TRUE(s) << s.error().to_string();
    store_.emplace(std::move(*s));
  }

  LogStore& log() { return *store_; }

  // Appends a batch and requires its callback to have run exactly once, with success, by the time
  // append returns. The callback captures a local by reference, so it must not be kept and run
  // later. An empty batch goes through the same check.
  void append(std::vector<Entry> entries) {
    int flushed = 0;
    auto r = log().append(std::move(entries), [&](StorageResult<void> ok) {
      EXPECT_TRUE(ok.has_value());
      ++flushed;
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(flushed, 1);
  }
  // Both ends are included: append_blanks(1, 3) writes rows 1, 2 and 3. The tests expect blank(i)
  // to carry the id lid(1, 1, i).
  void append_blanks(std::uint64_t first, std::uint64_t last) {
    std::vector<Entry> es;
    for (auto i = first; i <= last; ++i) es.push_back(blank(i));
    append(std::move(es));
  }

  // Reads the half-open range, start included and end left out, and keeps just the index of each
  // entry. A failed read is reported as a test failure and gives an empty list, so an expected
  // empty result cannot hide an error.
  std::vector<std::uint64_t> indexes(std::uint64_t start, std::uint64_t end) {
    auto es = log().read_entries(start, end);
    EXPECT_TRUE(es) << es.error().to_string();
    std::vector<std::uint64_t> out;
    if (es)
      for (const auto& e : *es) out.push_back(e.log_id.index);
    return out;
  }
  // The end is exclusive, so a row at UINT64_MAX itself would not be listed; the tests stay far
  // below that.
  std::vector<std::uint64_t> all() { return indexes(0, UINT64_MAX); }
  // Closed range, unlike indexes: iota(5, 10) is 5 to 10. The upper bound must be below
  // UINT64_MAX, or the loop condition would hold forever.
  static std::vector<std::uint64_t> iota(std::uint64_t a, std::uint64_t b) {
    std::vector<std::uint64_t> v;
    for (auto i = a; i <= b; ++i) v.push_back(i);
    return v;
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while its directory object still exists.
  ScratchDir dir_;
  std::optional<LogStore> store_;
};

// A new file answers every query with an empty value rather than an error, so callers can tell
// "nothing stored yet" from a failed read.
TEST_F(LogStoreTest, EmptyLog) {
  EXPECT_EQ(must(log().log_state()), (LogState{std::nullopt, std::nullopt}));
  EXPECT_EQ(must(log().first_last_index()), std::nullopt);
  EXPECT_EQ(must(log().last_membership_in_log()), std::nullopt);
  EXPECT_EQ(must(log().purged()), std::nullopt);
  EXPECT_EQ(must(log().read_vote()), std::nullopt);
  EXPECT_EQ(must(log().read_committed()), std::nullopt);
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(log().durable().get(), std::nullopt);
}

// Rows are keyed by index alone. The second entry 3 has a new term and payload and takes the place
// of the blank one, so the log still has three rows and its last id becomes lid(2, 1, 3).
TEST_F(LogStoreTest, AppendReplacesRowsAndSignalsEvenAnEmptyBatch) {
  append({});
  append({blank(1), normal(lid(1, 1, 2), {}), blank(3)});
  append({{lid(2, 1, 3), MembershipPayload{one_voter(1)}}});  // replaces row 3
  auto es = log().read_entries(1, 4);
  ASSERT_TRUE(es);
  ASSERT_EQ(es->size(), 3u);
  EXPECT_EQ((*es)[1], normal(lid(1, 1, 2), {}));
  EXPECT_EQ((*es)[2].log_id, lid(2, 1, 3));
  EXPECT_EQ(must(log().log_state()), (LogState{std::nullopt, lid(2, 1, 3)}));
  EXPECT_EQ(must(log().first_last_index()), std::pair(std::uint64_t{1}, std::uint64_t{3}));
  EXPECT_EQ(must(log().last_membership_in_log()), one_voter(1));
}

// The range rules on rows 5 to 9: the start is included, the end is not, and an empty or reversed
// range gives no entries and no error.
TEST_F(LogStoreTest, ReadRanges) {
  append({blank(5), blank(6), blank(7), blank(8), blank(9)});
  EXPECT_TRUE(indexes(5, 5).empty());
  EXPECT_TRUE(indexes(8, 5).empty());
  EXPECT_EQ(indexes(5, 8), (std::vector<std::uint64_t>{5, 6, 7}));
  // The inclusive form also returns row 8, hence four entries where the half-open read of the same
  // bounds gave three.
  auto closed = log().read_entries_inclusive(5, 8);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->size(), 4u);
  auto to_max = log().read_entries_inclusive(9, UINT64_MAX);  // saturates instead of wrapping
  ASSERT_TRUE(to_max);
  EXPECT_EQ(to_max->size(), 1u);
  // Truncation includes the given index: rows 6 to 9 go and 5 stays. Appending 7 afterwards leaves
  // a hole at 6.
  ASSERT_TRUE(log().truncate(lid(1, 1, 6)));
  append({blank(7)});
  EXPECT_EQ(indexes(5, 8), (std::vector<std::uint64_t>{5, 7}));  // gaps are not filled or reported
  EXPECT_EQ(indexes(0, 5), (std::vector<std::uint64_t>{}));
}

// The rows go in highest first, so the ascending result must come from key order. Keys compared as
// little-endian bytes would put 256 (00 01) before 255 (FF 00), and the last log id would then be
// wrong too.
TEST_F(LogStoreTest, Index256SortsAfter255) {
  append({blank(256), blank(255), blank(1)});
  EXPECT_EQ(all(), (std::vector<std::uint64_t>{1, 255, 256}));
  EXPECT_EQ(must(log().first_last_index()), std::pair(std::uint64_t{1}, std::uint64_t{256}));
  EXPECT_EQ(log().log_state()->last_log_id, lid(1, 1, 256));
}

TEST_F(LogStoreTest, VoteAndCommitted) {
  ASSERT_TRUE(log().save_vote({{3, 1}, true}));
  EXPECT_EQ(must(log().read_vote()), (Vote{{3, 1}, true}));
  // get_meta yields a result holding an optional, hence the two dereferences. The bytes are 3 and
  // 1 from the vote's id, then 01 for the committed flag.
  EXPECT_EQ(to_hex(**log().get_meta(kVoteKey)), "03 01 01");

  ASSERT_TRUE(log().save_committed(std::nullopt));
  EXPECT_EQ(to_hex(**log().get_meta(kCommittedKey)), "00");  // stored, not deleted
  EXPECT_EQ(must(log().read_committed()), std::nullopt);
  ASSERT_TRUE(log().save_committed(lid(2, 1, 300)));
  EXPECT_EQ(must(log().read_committed()), lid(2, 1, 300));

  // A committed byte 02 makes the start-up read fail as a read of the log.
  ASSERT_TRUE(log().put_meta(kVoteKey, hex("03 01 02")));
  auto bad = log().read_vote();
  ASSERT_FALSE(bad);
  const auto* io = std::get_if<IoError>(&bad.error().error);
  ASSERT_NE(io, nullptr);
  EXPECT_TRUE(std::holds_alternative<subject::Logs>(io->subject));
  EXPECT_EQ(io->verb, ErrorVerb::read);
  EXPECT_EQ(io->source.message, "serialization: invalid boolean byte 2");
  // The leading 01 marks a present id, in contrast to the single 00 stored for an empty one. The
  // value ends before a whole id has been read, so decoding must fail rather than return an empty
  // id.
  ASSERT_TRUE(log().put_meta(kCommittedKey, hex("01 02")));
  EXPECT_FALSE(log().read_committed());
}

// commit_purge applies no durable clamp: this test sets no durable index and the rows still go.
// The result tells whether the marker moved, which depends on the index being higher than the
// marker's.
TEST_F(LogStoreTest, CommitPurge) {
  append_blanks(1, 10);
  qlog::Capture cap;
  EXPECT_EQ(must(log().commit_purge(lid(1, 1, 4))), true);
  EXPECT_EQ(all(), iota(5, 10));
  EXPECT_EQ(must(log().purged()), lid(1, 1, 4));
  auto ev = cap.find("purged raft log entries");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, kLogStoreTarget);
  EXPECT_EQ(ev[0].field("upto"), "4");
  EXPECT_EQ(ev[0].field("removed"), "4");

  // Drops the first purge's event, so the searches below see just what the later calls log.
  cap.clear();
  // Same index (another term), or lower: nothing changes and nothing is logged.
  EXPECT_EQ(must(log().commit_purge(lid(9, 2, 4))), false);
  EXPECT_EQ(must(log().commit_purge(lid(1, 1, 2))), false);
  EXPECT_EQ(must(log().purged()), lid(1, 1, 4));
  EXPECT_TRUE(cap.find("purged raft log entries").empty());

  // Beyond the last row: everything goes, and the log state is (marker, marker).
  EXPECT_EQ(must(log().commit_purge(lid(2, 1, 20))), true);
  // With no rows left, the last log id falls back to the marker. The event counts rows really
  // deleted: 5 to 10 are six, although the marker jumps from 4 to 20.
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(must(log().log_state()), (LogState{lid(2, 1, 20), lid(2, 1, 20)}));
  EXPECT_EQ(must(log().first_last_index()), std::nullopt);
  EXPECT_EQ(cap.find("purged raft log entries").at(0).field("removed"), "6");
}

TEST_F(LogStoreTest, PurgeIsClampedToTheDurableAppliedIndex) {
  // A purge of more rows than one transaction takes goes in pieces; none may be left behind or
  // taken from above the marker.
  constexpr std::uint64_t k = kPurgeRowsPerCommit;
  // One purge request and the state it must leave. Rows run from 1 to entries, so first_left is
  // the lowest surviving index and entries the highest. A null warning means that no event of warn
  // level may appear.
  struct Case {
    const char* name;
    OptLogId durable;
    LogId requested;
    OptLogId marker;  // expected afterwards
    std::uint64_t first_left;
    const char* warning;
    std::uint64_t entries = 10;
  } cases[] = {
      {"no durable index", std::nullopt, lid(1, 1, 8), std::nullopt, 1,
       "log purge declined: no durable applied index yet"},
      {"clamped", lid(1, 1, 5), lid(2, 1, 8), lid(1, 1, 5), 6,
       "log purge clamped to the durable applied index"},
      {"below durable", lid(1, 1, 8), lid(1, 1, 5), lid(1, 1, 5), 6, nullptr},
      {"at durable", lid(1, 1, 8), lid(1, 1, 8), lid(1, 1, 8), 9, nullptr},
      {"in pieces", lid(1, 1, 3 * k), lid(1, 1, 2 * k + 3), lid(1, 1, 2 * k + 3), 2 * k + 4,
       nullptr, 4 * k + 5},
      {"one piece and a row", lid(1, 1, 3 * k), lid(1, 1, k + 1), lid(1, 1, k + 1), k + 2, nullptr,
       4 * k + 5},
      {"in pieces, clamped", lid(1, 1, k + 7), lid(2, 1, 3 * k), lid(1, 1, k + 7), k + 8,
       "log purge clamped to the durable applied index", 4 * k + 5},
  };
  // Each case gets its own directory and store, since a marker left by one case would decide what
  // the next purge does.
  for (const auto& c : cases) {
    ScratchDir dir;
    auto s = LogStore::open(dir.file("raft.db"));
    ASSERT_TRUE(s);
    LogStore& st = *s;
    DurableApplied durable(c.durable);
    st.set_durable(durable);
    std::vector<Entry> es;
    for (std::uint64_t i = 1; i <= c.entries; ++i) es.push_back(blank(i));
    ASSERT_TRUE(st.append(es, {}));
    qlog::Capture cap;
    // A declined or clamped purge still returns success; the difference shows in the marker, the
    // rows and the warning. When clamped, the marker takes the whole durable id: a request for
    // lid(2, 1, 8) with lid(1, 1, 5) durable leaves lid(1, 1, 5), not term 2 at index 5.
    ASSERT_TRUE(st.purge(c.requested)) << c.name;
    EXPECT_EQ(must(st.purged()), c.marker) << c.name;
    // Checks both ends of what is left. For a request of 2k + 3, two full pieces and three more
    // rows must go, so the log starts at 2k + 4 and still ends at 4k + 5.
    EXPECT_EQ(st.first_last_index()->value(), std::pair(c.first_left, c.entries)) << c.name;
    if (c.warning) {
      auto ev = cap.find(c.warning);
      ASSERT_EQ(ev.size(), 1u) << c.name;
      EXPECT_EQ(ev[0].field("requested"), std::to_string(c.requested.index));
      if (c.durable) {
        EXPECT_EQ(ev[0].field("durable_applied"), std::to_string(c.durable->index));
      }
    } else {
      for (const auto& e : cap.events()) EXPECT_NE(e.level, qlog::Level::warn) << c.name;
    }
  }
}

// An installed snapshot moves the marker even with no durable index set, where purge would
// decline. The boundary id also differs in term from the local row 7, and the row is removed all
// the same. Recording the same boundary again succeeds without a second event.
TEST_F(LogStoreTest, InstalledSnapshotBoundaryIsNotClamped) {
  append_blanks(1, 10);
  qlog::Capture cap;
  ASSERT_TRUE(log().record_installed_snapshot(lid(3, 2, 7)));  // no durable index at all
  EXPECT_EQ(must(log().purged()), lid(3, 2, 7));
  EXPECT_EQ(all(), iota(8, 10));
  EXPECT_EQ(cap.find("recorded installed snapshot's log boundary").at(0).field("upto"), "7");
  cap.clear();
  ASSERT_TRUE(log().record_installed_snapshot(lid(3, 2, 7)));
  EXPECT_TRUE(cap.find("recorded installed snapshot's log boundary").empty());
}

// The purge takes rows 1 and 2 and the truncation takes 6 to 10, which leaves 3 to 5. Vote,
// committed id and marker must come through the truncation unchanged.
TEST_F(LogStoreTest, TruncateKeepsMeta) {
  append_blanks(1, 10);
  ASSERT_TRUE(log().save_vote({{4, 1}, true}));
  ASSERT_TRUE(log().save_committed(lid(1, 1, 3)));
  ASSERT_TRUE(log().commit_purge(lid(1, 1, 2)));
  ASSERT_TRUE(log().truncate(lid(1, 1, 6)));
  EXPECT_EQ(all(), iota(3, 5));
  EXPECT_EQ(must(log().read_vote()), (Vote{{4, 1}, true}));
  EXPECT_EQ(must(log().read_committed()), lid(1, 1, 3));
  EXPECT_EQ(must(log().purged()), lid(1, 1, 2));
}

TEST_F(LogStoreTest, ResetKeepsOnlyTheVote) {
  append_blanks(1, 10);
  ASSERT_TRUE(log().save_vote({{4, 1}, true}));
  ASSERT_TRUE(log().save_committed(lid(1, 1, 3)));
  ASSERT_TRUE(log().commit_purge(lid(1, 1, 2)));
  ASSERT_TRUE(log().reset_log());
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(must(log().purged()), std::nullopt);
  // Looks at the raw key because read_committed gives an empty id both for a missing key and for a
  // stored 00; here the key itself must be gone.
  EXPECT_EQ(must(log().get_meta(kCommittedKey)), std::nullopt);
  EXPECT_EQ(must(log().read_vote()), (Vote{{4, 1}, true}));
  ASSERT_TRUE(log().reset_log());  // nothing left to remove is no error
  // After a reset the marker may start again lower.
  EXPECT_EQ(must(log().commit_purge(lid(1, 1, 1))), true);
}

TEST_F(LogStoreTest, DamagedRowsFailTheirReaders) {
  append_blanks(1, 3);
  // The append succeeds because the payload is not decoded on the way in. The damage shows up when
  // something reads the row.
  append({normal_entry(lid(1, 1, 4), hex("01 09"))});  // write set with a bad operation tag
  auto range = log().read_entries(1, 5);
  ASSERT_FALSE(range);
  const auto& io = std::get<IoError>(range.error().error);
  EXPECT_EQ(io.verb, ErrorVerb::read);
  EXPECT_TRUE(std::holds_alternative<subject::Logs>(io.subject));
  EXPECT_TRUE(log().read_entries(1, 4));  // the rows before it are fine
  EXPECT_FALSE(log().log_state());        // the damaged row is the last one
  auto m = log().last_membership_in_log();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is<RuvelError::Serialization>());
  // Still succeeds with row 4 damaged, since finding the first and last index does not need the
  // entries' contents.
  EXPECT_EQ(must(log().first_last_index()), std::pair(std::uint64_t{1}, std::uint64_t{4}));

  // A cut-off marker. commit_purge has to decode the old marker to compare indexes, so it fails
  // instead of overwriting it.
  ASSERT_TRUE(log().put_meta(kLastPurgedKey, hex("01 01")));
  auto p = log().commit_purge(lid(1, 1, 2));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is<RuvelError::Serialization>());
  // Without a durable index purge would decline and return success before reaching the damaged
  // marker. With 3 durable, the request for 2 goes through, and the decoding error comes back as a
  // failed write of the log.
  log().set_durable(DurableApplied(lid(1, 1, 3)));
  auto purge = log().purge(lid(1, 1, 2));
  ASSERT_FALSE(purge);
  EXPECT_EQ(std::get<IoError>(purge.error().error).verb, ErrorVerb::write);
  EXPECT_FALSE(log().log_state());
}

TEST_F(LogStoreTest, ReadersShareTheFileAndReopenSeesEveryWrite) {
  // The reader is taken before any row exists and must still see rows appended later, so it reads
  // the current file rather than a copy from its creation.
  auto reader = log().reader();
  append_blanks(1, 3);
  auto es = reader->read_entries(0, 10);
  ASSERT_TRUE(es);
  EXPECT_EQ(es->size(), 3u);
  ASSERT_TRUE(log().save_vote({{2, 1}, false}));
  ASSERT_TRUE(log().commit_purge(lid(1, 1, 1)));
  // Both handles are released before the file is opened again, so the values below come from what
  // was written to it.
  reader.reset();
  store_.reset();
  auto again = LogStore::open(dir_.file("raft.db"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(must(again->read_vote()), (Vote{{2, 1}, false}));
  EXPECT_EQ(must(again->log_state()), (LogState{lid(1, 1, 1), lid(1, 1, 3)}));
}

TEST(LogStoreFailures, FailedAppendWritesNothingAndLeavesTheCallbackUnsignalled) {
  auto& vfs = ruvel::test::PowerLossVfs::instance();
  // The VFS is one shared instance, so a crash armed by an earlier test has to be cleared before
  // this one opens its file.
  vfs.reset();
  ScratchDir dir;
  const auto path = dir.file("raft.db");
  {
    auto s = LogStore::open(path, {ruvel::test::PowerLossVfs::kName});
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(s->append({blank(1), blank(2), blank(3)}, {}));
    vfs.crash_after(1);  // the next write to disk fails
    bool signalled = false;
    // The failure is reported through the return value alone. Running the callback as well would
    // tell its owner that the entries had been dealt with.
    auto r = s->append({blank(4), blank(5)}, [&](StorageResult<void>) { signalled = true; });
    ASSERT_FALSE(r);
    const auto& io = std::get<IoError>(r.error().error);
    EXPECT_EQ(io.verb, ErrorVerb::write);
    EXPECT_TRUE(std::holds_alternative<subject::Logs>(io.subject));
    EXPECT_FALSE(signalled);
  }
  vfs.reset();
  auto s = LogStore::open(path);
  ASSERT_TRUE(s) << s.error().to_string();
  // Neither 4 nor 5 is there: the failed batch left no partial rows, and the earlier batch
  // survived.
  EXPECT_EQ(must(s->first_last_index()), std::pair(std::uint64_t{1}, std::uint64_t{3}));
}

// The committed log id costs no flush of its own: a power loss right after its save takes it
// back, while the next durable write carries it to the disk. It is visible at once either way.
TEST(LogStoreFailures, CommittedIdRidesOnTheNextFlush) {
  auto& vfs = ruvel::test::PowerLossVfs::instance();
  vfs.reset();
  ScratchDir dir;
  const auto path = dir.file("raft.db");
  {
    auto s = LogStore::open(path, {ruvel::test::PowerLossVfs::kName});
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(s->save_committed(lid(1, 1, 3)));
    // The vote is a durable write, so it takes the committed id 3 saved just before it to the
    // disk. The id 7 saved next has no such write after it, which is why 3 is what the reopened
    // store returns.
    ASSERT_TRUE(s->save_vote({{1, 1}, true}));
    ASSERT_TRUE(s->save_committed(lid(1, 1, 7)));
    EXPECT_EQ(must(s->read_committed()), lid(1, 1, 7));
    vfs.crash_after(1);  // nothing more reaches the disk, not even at close
  }
  std::mt19937_64 rng(5);
  vfs.power_loss(rng, 0.0, 0.0);
  auto s = LogStore::open(path, {ruvel::test::PowerLossVfs::kName});
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(must(s->read_committed()), lid(1, 1, 3));
  EXPECT_EQ(must(s->read_vote()), (Vote{{1, 1}, true}));
  // Leaves the shared VFS without an armed crash for whichever test uses it next.
  vfs.reset();
}

// Opening an existing file with foreign contents must return a key-value store error, not start an
// empty log in its place.
TEST(LogStoreOpen, FailsOnAFileThatIsNotADatabase) {
  ScratchDir dir;
  const auto path = dir.file("raft.db");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("this is not a database file, it is plain text and long enough to matter....",
               f);
    std::fclose(f);
  }
  auto s = LogStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<RuvelError::Kv>()) << s.error().to_string();
}

}  // namespace
}  // namespace ruvel::raft
