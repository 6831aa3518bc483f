// The state machine over a store file: applying the three entry kinds, partial failures,
// snapshot builds with their ids and durable checkpoints, and installs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/log.h"
#include "raft_test_util.h"
#include "ruvel/codec.h"
#include "ruvel/raft/records.h"
#include "ruvel/raft/state_machine.h"
#include "ruvel/store.h"
#include "raft/snapshot_file.h"
#include "ruvel/txn.h"
#include "test_util.h"

namespace ruvel::raft {
namespace {

using namespace test;

// Two indexes over one table: `idx_bucket` may hold many rows per key, `idx_etag` at most one. The
// tests look rows up through both, so an apply or install that moved the rows but not the index
// entries would show.
TableDef object_table() {
  auto def = TableDef::make("obj",
                            {{"id", ColumnType::Text, true},
                             {"bucket", ColumnType::Text, true},
                             {"etag", ColumnType::Text, false},
                             {"size", ColumnType::Int, false}},
                            {"id"});
  return std::move(*def).with_index("idx_bucket", {"bucket"}, false).with_index("idx_etag", {"etag"}, true);
}

// The etag comes from the id, so rows with different ids never clash in the unique index, and an
// upsert that changes only bucket or size keeps its etag. Id "b0/k0" gives "etag-b0/k0".
Row object_row(const std::string& id, const std::string& bucket, std::int64_t size) {
  return Row{{"id", Value::Text(id)},
             {"bucket", Value::Text(bucket)},
             {"etag", Value::Text("etag-" + id)},
             {"size", Value::Int(size)}};
}

// One replica's store, log and state machine, kept in two files named by `prefix`. Opening a
// second Node on the same directory and prefix after the first is gone acts as a restart;
// different prefixes give independent replicas in one directory.
struct Node {
  explicit Node(const ScratchDir& dir, const char* prefix = "") {
    auto s = Store::open(dir.file(std::string(prefix) + "store.db"));
    EXPECT_TRUE(s) << s.error().to_string();
    store.emplace(std::move(*s));
    auto l = LogStore::open(dir.file(std::string(prefix) + "raft.db"));
    EXPECT_TRUE(l) << l.error().to_string();
    log.emplace(std::move(*l));
    // The applied row found at open has survived on disk, so it seeds the durable index; a new
    // store has no row and starts with none. The log and the state machine are given the same
    // `durable`, where the tests then read what builds and installs raise.
    auto applied = read_applied(*store);
    EXPECT_TRUE(applied);
    durable = DurableApplied(applied.value_or(OptLogId{}));
    log->set_durable(durable);
    auto m = StateMachine::create(*store, clock, durable, *log);
    EXPECT_TRUE(m) << m.error().to_string();
    sm.emplace(std::move(*m));
  }

  // A write set staged against this node's store.
  template <class F>
  WriteSet stage(F&& f) {
    // The write set is taken out of the transaction, not committed here; it reaches the store when
    // an entry carrying it is applied. `f` works against the store as it is now, so a table it
    // writes to must already be applied or be created in the same transaction.
    Txn txn(*store);
    f(txn);
    return std::move(txn).into_write_set();
  }

  // Optional, so that a test can close the parts one by one and reopen the files. The state
  // machine is declared last and therefore destroyed first, as it is created over the store and
  // the log.
  std::optional<Store> store;
  std::optional<LogStore> log;
  DurableApplied durable;
  SnapshotClock clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<StateMachine> sm;
};

// Creates the table and inserts its rows in a single write set. Row i goes to bucket i % 3 under
// an id that repeats the bucket: row 4 is "b1/k4" in "b1". A failed ASSERT leaves only the lambda;
// the test is marked failed but the write set is still returned.
WriteSet create_and_fill(Node& n, int rows) {
  return n.stage([&](Txn& t) {
    ASSERT_TRUE(t.create_table(object_table()));
    for (int i = 0; i < rows; ++i)
      ASSERT_TRUE(t.insert("obj", object_row("b" + std::to_string(i % 3) + "/k" + std::to_string(i),
                                             "b" + std::to_string(i % 3), i)));
  });
}

// Everything a reader can see of the object table: the rows and both index lookups.
struct Seen {
  std::vector<KeyedRow> rows;
  std::vector<std::vector<Bytes>> by_bucket;
  std::vector<std::optional<Bytes>> by_etag;  // unique: one primary key
  bool operator==(const Seen&) const = default;
};

// `rows` sets how many etags are looked up, not how many rows are scanned. The keys follow the ids
// of create_and_fill, so i = 4 asks for "etag-b1/k4". A missing etag is recorded as nullopt, so
// two stores must also agree on what is absent.
Seen seen(const Store& s, int rows) {
  Seen out;
  out.rows = must(s.scan_full_rows("obj"));
  for (int b = 0; b < 3; ++b) {
    const Value key[] = {Value::Text("b" + std::to_string(b))};
    out.by_bucket.push_back(must(s.index_pks(index_table("obj", "idx_bucket"), must(encode_key(key)))));
  }
  for (int i = 0; i < rows; ++i) {
    const Value key[] = {Value::Text("etag-b" + std::to_string(i % 3) + "/k" + std::to_string(i))};
    out.by_etag.push_back(must(s.get_encoded(index_table("obj", "idx_etag"), must(encode_key(key)))));
  }
  return out;
}

TEST(StateMachine, NewStoreHasNothingApplied) {
  ScratchDir dir;
  Node n(dir);
  EXPECT_EQ(must(n.sm->applied_state()), AppliedState{});
  EXPECT_EQ(n.durable.get(), std::nullopt);
  EXPECT_EQ(must(n.sm->current_snapshot()), std::nullopt);
}

TEST(StateMachine, AppliesTheThreeEntryKinds) {
  ScratchDir dir;
  Node n(dir);
  // Staged before the batch runs, against a store without tables. That works because the four
  // entries ahead of it do not touch "obj".
  const WriteSet ws = n.stage([](Txn& t) { ASSERT_TRUE(t.create_table(object_table())); });
  // Three operations that leave one pair: key 01 is put and deleted again, key 03 stays. The
  // expected reply of 3 therefore counts operations, not surviving rows.
  const WriteSet three = {{WriteOp::Put{"t:a", hex("01"), hex("02")}},
                          {WriteOp::Put{"t:a", hex("03"), hex("04")}},
                          {WriteOp::Delete{"t:a", hex("01")}}};
  const Membership m = one_voter(1);
  quorv::log::Capture cap;
  const std::vector<Entry> batch{blank(1), normal(lid(1, 1, 2), three),
                                 {lid(1, 1, 3), MembershipPayload{m}}, normal(lid(1, 1, 4), {}),
                                 normal(lid(1, 1, 5), ws)};
  // One reply per entry, in order. The blank, the membership change and the empty write set give
  // 0, and creating a table gives 1 although the table brings two indexes.
  EXPECT_EQ(must(n.sm->apply(batch)), (std::vector<ApplyReply>{0, 3, 0, 0, 1}));
  EXPECT_EQ(must(n.sm->applied_state()),
            (AppliedState{lid(1, 1, 5), StoredMembership{lid(1, 1, 3), m}}));
  EXPECT_EQ(must(read_applied(*n.store)), lid(1, 1, 5));
  // The later normal entries wrote the membership row again, unchanged.
  EXPECT_EQ(must(read_membership(*n.store)), (StoredMembership{lid(1, 1, 3), m}));
  EXPECT_EQ(must(n.store->get_encoded("t:a", hex("03"))), hex("04"));
  EXPECT_TRUE(n.store->has_table("obj"));
  auto ev = cap.find("applying membership change");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("index"), "3");
  EXPECT_EQ(n.durable.get(), std::nullopt);  // applying never raises it

  // A restart reads both back and counts them as durable.
  n.sm.reset();
  // The state machine went first because it was created over the other two; log and store must
  // also be closed before `again` opens the same files.
  n.log.reset();
  n.store.reset();
  Node again(dir);
  EXPECT_EQ(must(again.sm->applied_state()),
            (AppliedState{lid(1, 1, 5), StoredMembership{lid(1, 1, 3), m}}));
  // The first run never raised the durable index; this value comes from the applied row that the
  // Node constructor read at open.
  EXPECT_EQ(again.durable.get(), lid(1, 1, 5));
}

TEST(StateMachine, FirstFailureEndsTheBatchAndKeepsWhatWasApplied) {
  // Each failing entry sits at index 2 between two good ones. The multimap case depends on entry 1
  // of the same batch having written "t:a" as a plain table first.
  struct Case {
    const char* name;
    Entry failing;
  } cases[] = {
      {"store refuses", normal(lid(1, 1, 2), {{WriteOp::Put{"", hex("01"), hex("02")}}})},
      {"write set does not decode", normal_entry(lid(1, 1, 2), hex("01 09"))},
      {"plain table written as multimap",
       normal(lid(1, 1, 2), {{WriteOp::MultiPut{"t:a", hex("01"), hex("02")}}})},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Node n(dir);
    const std::vector<Entry> batch{normal(lid(1, 1, 1), {{WriteOp::Put{"t:a", hex("01"), hex("02")}}}),
                                   c.failing,
                                   normal(lid(1, 1, 3), {{WriteOp::Put{"t:a", hex("05"), hex("06")}}})};
    auto r = n.sm->apply(batch);
    ASSERT_FALSE(r) << c.name;
    const auto& io = std::get<IoError>(r.error().error);
    EXPECT_TRUE(std::holds_alternative<subject::StateMachine>(io.subject)) << c.name;
    EXPECT_EQ(io.verb, ErrorVerb::write) << c.name;
    // Entry 1 stays applied although the call as a whole returned an error, and the state in
    // memory agrees with the row in the store. The reply alone does not tell how far the batch
    // got; the applied state does.
    EXPECT_EQ(must(n.sm->applied_state()).last_applied, lid(1, 1, 1)) << c.name;
    EXPECT_EQ(must(read_applied(*n.store)), lid(1, 1, 1)) << c.name;
    // Entry 3 would succeed on its own but must not be tried: applying it past a failed entry
    // would leave a store that matches no prefix of the log.
    EXPECT_EQ(must(n.store->get_encoded("t:a", hex("05"))), std::nullopt) << c.name;
  }
}

TEST(StateMachine, SnapshotIdsAndTheDurableCheckpoint) {
  ScratchDir dir;
  Node n(dir);
  quorv::log::Capture cap;
  // This builder is kept for the whole test and used for builds 1 and 3, while a fresh one makes
  // build 2. The ids still count 1, 2, 3, so the counter belongs to the state machine and not to
  // the builder.
  auto builder = n.sm->snapshot_builder();
  // Nothing applied yet: id 0-1, no last log id, empty membership, durable unchanged.
  auto first = must(builder->build_snapshot());
  EXPECT_EQ(first.meta.snapshot_id, "0-1");
  EXPECT_EQ(first.meta.last_log_id, std::nullopt);
  EXPECT_EQ(first.meta.last_membership, StoredMembership{});
  EXPECT_EQ(n.durable.get(), std::nullopt);

  ASSERT_TRUE(n.sm->apply(std::vector<Entry>{normal(lid(2, 1, 1042), create_and_fill(n, 6))}));
  auto second = must(n.sm->snapshot_builder()->build_snapshot());
  EXPECT_EQ(second.meta.snapshot_id, "1042-2");
  EXPECT_EQ(second.meta.last_log_id, lid(2, 1, 1042));
  // Building is what raises the durable index here: the apply just before it left the index unset,
  // and after the build it equals the snapshot's last log id.
  EXPECT_EQ(n.durable.get(), lid(2, 1, 1042));
  EXPECT_EQ(must(n.sm->current_snapshot()), second);
  EXPECT_GT(n.clock->load(), 0u);
  ASSERT_TRUE(n.sm->apply(std::vector<Entry>{blank(1100, 2)}));
  // The old builder was created before any entry, yet its snapshot covers index 1100: the state is
  // read when the build runs, not when the builder is made.
  EXPECT_EQ(must(builder->build_snapshot()).meta.snapshot_id, "1100-3");
  auto ev = cap.find("built snapshot");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].field("index"), "1042");
  EXPECT_EQ(ev[1].field("bytes"), std::to_string(second.data.size()));
  EXPECT_TRUE(ev[1].field("duration_ms").has_value());

  // The data is the store dump; the rows come back out of it.
  auto dump = StoreDump::decode(ByteView(reinterpret_cast<const std::uint8_t*>(second.data.view().data()),
                                         second.data.size()));
  ASSERT_TRUE(dump);
  // The table's two indexes are not listed as tables of the dump, yet an install has to bring
  // their lookups back, which the install tests check through `seen`.
  EXPECT_EQ(dump->tables.size(), 2u);  // the catalog and the one row table
}

TEST(StateMachine, FirstBuildAfterRestartCountsFromOne) {
  ScratchDir dir;
  {
    // The inner scope closes both files before the second Node opens them.
    Node n(dir);
    ASSERT_TRUE(n.sm->apply(std::vector<Entry>{blank(1500)}));
    EXPECT_EQ(must(n.sm->snapshot_builder()->build_snapshot()).meta.snapshot_id, "1500-1");
    EXPECT_EQ(must(n.sm->snapshot_builder()->build_snapshot()).meta.snapshot_id, "1500-2");
  }
  Node n(dir);
  // The current snapshot is held only by the running state machine, so none is there after a
  // restart. The applied index does survive, which is why the next id again begins with 1500,
  // while the build number returns to 1 and "1500-1" comes up a second time.
  EXPECT_EQ(must(n.sm->current_snapshot()), std::nullopt);
  EXPECT_EQ(must(n.sm->snapshot_builder()->build_snapshot()).meta.snapshot_id, "1500-1");
}

TEST(StateMachine, InstallGivesAStoreEqualToTheSource) {
  ScratchDir dir;
  Node source(dir, "a-");
  const int rows = 30;
  const Membership m = one_voter(1, "10.0.0.1:7001");
  ASSERT_TRUE(source.sm->apply(std::vector<Entry>{{lid(1, 1, 1), MembershipPayload{m}},
                                                  normal(lid(1, 1, 2), create_and_fill(source, rows))}));
  auto snap = must(source.sm->snapshot_builder()->build_snapshot());

  Node target(dir, "b-");
  // The target holds other data and an older log, which the install must replace and purge.
  ASSERT_TRUE(target.sm->apply(std::vector<Entry>{normal(lid(1, 1, 1), create_and_fill(target, 5))}));
  // Moves "b0/k0" from bucket b0 to b2, which the source never did. An install that left old index
  // entries behind would still list the row under b2 and fail the comparison.
  ASSERT_TRUE(target.sm->apply(std::vector<Entry>{normal(
      lid(1, 1, 2), target.stage([](Txn& t) {
        ASSERT_TRUE(t.upsert("obj", object_row("b0/k0", "b2", 99)));
      }))}));
  // Entries 1 to 3, one more than the snapshot covers. The purge must stop at index 2 and keep
  // entry 3, hence the first and last index of 3 below.
  ASSERT_TRUE(target.log->put_entries(std::vector<Entry>{blank(1), blank(2), blank(3)}));

  // The engine hands the buffer over; its bytes become the current snapshot unchanged.
  const SharedBytes received = snap.data;
  ASSERT_TRUE(target.sm->install_snapshot(snap.meta, received));
  EXPECT_EQ(seen(*target.store, rows), seen(*source.store, rows));
  EXPECT_EQ(must(target.sm->applied_state()),
            (AppliedState{lid(1, 1, 2), StoredMembership{lid(1, 1, 1), m}}));
  EXPECT_EQ(must(read_applied(*target.store)), lid(1, 1, 2));
  EXPECT_EQ(must(read_membership(*target.store)), (StoredMembership{lid(1, 1, 1), m}));
  EXPECT_EQ(target.durable.get(), lid(1, 1, 2));
  EXPECT_EQ(must(target.log->purged()), lid(1, 1, 2));
  EXPECT_EQ(must(target.log->first_last_index()), std::pair(std::uint64_t{3}, std::uint64_t{3}));
  auto current = must(target.sm->current_snapshot());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->meta, snap.meta);
  // Compares addresses, not contents: the current snapshot must share the received buffer, so a
  // copy with equal bytes would fail.
  EXPECT_EQ(current->data.view().data(), received.view().data());

  // An install does not advance the build counter; the next build continues this process's count.
  EXPECT_EQ(must(target.sm->snapshot_builder()->build_snapshot()).meta.snapshot_id, "2-1");
}

TEST(StateMachine, InstallWithoutLastLogIdAndInstallOfBadData) {
  ScratchDir dir;
  Node n(dir);
  ASSERT_TRUE(n.sm->apply(std::vector<Entry>{normal(lid(1, 1, 4), create_and_fill(n, 4))}));
  ASSERT_TRUE(n.log->put_entries(std::vector<Entry>{blank(4), blank(5)}));
  const auto before = seen(*n.store, 4);

  // Data that is not a dump: nothing changes, in the store or in memory.
  SnapshotMeta meta;
  meta.last_log_id = lid(9, 9, 9);
  meta.snapshot_id = "9-1";
  // One byte that does not decode, under metadata claiming index 9. Neither the claimed log id nor
  // the snapshot id may be taken over before the data has proved readable.
  auto bad = n.sm->install_snapshot(meta, SharedBytes(std::vector<std::byte>{std::byte{7}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<subject::StateMachine>(std::get<IoError>(bad.error().error).subject));
  EXPECT_EQ(seen(*n.store, 4), before);
  EXPECT_EQ(must(n.sm->applied_state()).last_applied, lid(1, 1, 4));
  EXPECT_EQ(must(n.sm->current_snapshot()), std::nullopt);

  // No last log id: only the membership row is written; durable and the log stay as they are.
  Node empty(dir, "e-");
  auto snap = must(empty.sm->snapshot_builder()->build_snapshot());
  ASSERT_EQ(snap.meta.last_log_id, std::nullopt);
  ASSERT_TRUE(n.sm->install_snapshot(snap.meta, snap.data));
  // The snapshot comes from a node that applied nothing, so the table has to disappear: an install
  // replaces the contents and does not merge into them.
  EXPECT_FALSE(n.store->has_table("obj"));
  EXPECT_EQ(must(n.sm->applied_state()).last_applied, std::nullopt);
  // The old applied row stays, as the restore writes only the rows it is given.
  EXPECT_EQ(must(n.log->first_last_index()), std::pair(std::uint64_t{4}, std::uint64_t{5}));
  EXPECT_EQ(must(n.log->purged()), std::nullopt);
  EXPECT_EQ(n.durable.get(), std::nullopt);  // applying never raised it, nor did this install
}

TEST(StateMachine, BuildsBesideAppliesEachSeeOneConsistentState) {
  ScratchDir dir;
  Node n(dir);
  auto table = TableDef::make("a", {{"id", ColumnType::Text, true}}, {"id"});
  // The table is created at index 0, so that entry i brings the table to exactly i rows. It is
  // also applied before the thread starts, so every snapshot has a last log id to dereference.
  ASSERT_TRUE(n.sm->apply(std::vector<Entry>{normal(lid(1, 1, 0), {{WriteOp::CreateTable{*table}}})}));
  constexpr std::uint64_t kEntries = 300;
  std::atomic<bool> done = false;
  std::thread applier([&] {
    for (std::uint64_t i = 1; i <= kEntries; ++i) {
      const auto key = log_key(i);
      EXPECT_TRUE(n.sm->apply(std::vector<Entry>{
          normal(lid(1, 1, i), {{WriteOp::Put{"t:a", Bytes(key.begin(), key.end()), {}}}})}));
    }
    done = true;
  });
  int builds = 0;
  // The second condition forces at least one build even when the applier finishes before the loop
  // is first tested.
  while (!done || builds == 0) {
    auto snap = n.sm->snapshot_builder()->build_snapshot();
    ASSERT_TRUE(snap) << snap.error().to_string();
    ++builds;
    // Only this thread builds, so its own count must match the number in the id, whatever the
    // applier does meanwhile.
    EXPECT_EQ(snap->meta.snapshot_id,
              std::to_string(snap->meta.last_log_id->index) + "-" + std::to_string(builds));
    // The durable index never passes what the snapshot covers, and the dump holds exactly the
    // rows of the entries up to its last log id.
    EXPECT_LE(n.durable.get()->index, snap->meta.last_log_id->index);
    auto dump = StoreDump::decode(ByteView(
        reinterpret_cast<const std::uint8_t*>(snap->data.view().data()), snap->data.size()));
    ASSERT_TRUE(dump);
    // Stays 0 when the dump has no "t:a", which fits a snapshot taken at index 0, before the first
    // put.
    std::size_t rows = 0;
    for (const auto& t : dump->tables)
      if (t.name == "t:a") rows = t.pairs.size();
    // A build that read the applied row and the table at different moments would be off here: a
    // snapshot at index 120 must hold 120 rows, neither 119 nor 121.
    EXPECT_EQ(rows, snap->meta.last_log_id->index);
  }
  applier.join();
  EXPECT_GT(builds, 0);
}

// Entry `i` of a deterministic history over the object table: entry 1 creates it, every later
// one moves one of 50 rows to another bucket and size, so each index changes as well.
WriteSet history_entry(Node& n, std::uint64_t i) {
  if (i == 1) return n.stage([](Txn& t) { ASSERT_TRUE(t.create_table(object_table())); });
  // Entry 120 writes row 20, "b2/k20", into bucket (120 / 50) % 3 = 2 with size 120; entry 170
  // writes the same row into bucket 0. The id keeps its own prefix whatever the bucket, so the
  // etag lookups of `seen` still find it, and the size tells which entry wrote the row last.
  const int j = static_cast<int>(i % 50);
  return n.stage([&](Txn& t) {
    ASSERT_TRUE(t.upsert("obj", object_row("b" + std::to_string(j % 3) + "/k" + std::to_string(j),
                                           "b" + std::to_string((i / 50) % 3),
                                           static_cast<std::int64_t>(i))));
  });
}

TEST(StateMachine, SnapshotsBuiltWhileWritesGoOnInstallAsTheStateAtTheirLogId) {
  ScratchDir dir;
  Node source(dir, "source-");
  constexpr std::uint64_t kEntries = 400;
  std::atomic<bool> done = false;
  std::thread applier([&] {
    for (std::uint64_t i = 1; i <= kEntries; ++i)
      EXPECT_TRUE(source.sm->apply(std::vector<Entry>{normal(lid(1, 1, i), history_entry(source, i))}));
    done = true;
  });
  std::vector<Snapshot> built;
  while (!done) {
    auto snap = source.sm->snapshot_builder()->build_snapshot();
    ASSERT_TRUE(snap) << snap.error().to_string();
    if (!snap->meta.last_log_id) continue;  // built before the first entry
    // Several builds can fall between two applies; only the first for each log id is kept, so the
    // picks below spread over different points of the history.
    if (built.empty() || built.back().meta.last_log_id != snap->meta.last_log_id) built.push_back(std::move(*snap));
  }
  applier.join();
  // Built after the join, so the last snapshot is sure to cover all 400 entries. At least one more
  // must have been taken during the run for the size check to pass.
  built.push_back(must(source.sm->snapshot_builder()->build_snapshot()));
  ASSERT_GE(built.size(), 2u);

  // Each snapshot, installed on a fresh node, equals a fresh node that applied the same history
  // up to the snapshot's last log id.
  const Snapshot* picks[] = {&built.front(), &built[built.size() / 2], &built.back()};
  int n = 0;
  for (const Snapshot* snap : picks) {
    const std::string tag = std::to_string(n++);
    const std::uint64_t last = snap->meta.last_log_id->index;
    Node installed(dir, ("installed-" + tag + "-").c_str());
    ASSERT_TRUE(installed.sm->install_snapshot(snap->meta, snap->data)) << last;
    // The replay stages each entry against its own store, one after another, because an upsert
    // needs the table that entry 1 created.
    Node replayed(dir, ("replayed-" + tag + "-").c_str());
    for (std::uint64_t i = 1; i <= last; ++i)
      ASSERT_TRUE(replayed.sm->apply(std::vector<Entry>{normal(lid(1, 1, i), history_entry(replayed, i))}));
    // All 50 etags are looked up even for an early snapshot; rows not written by then are nullopt
    // on both sides.
    EXPECT_EQ(seen(*installed.store, 50), seen(*replayed.store, 50)) << "snapshot at " << last;
    EXPECT_EQ(must(installed.sm->applied_state()).last_applied, lid(1, 1, last));
  }
}

TEST(SnapshotFile, HoldsWhatWasWrittenAndLeavesNoName) {
  ScratchDir dir;
  // Lists the directory the file is created in. It must be empty both while pieces are being
  // appended and after finish, so that no leftover file needs cleaning up.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
      names.push_back(e.path().filename().string());
    return names;
  };
  // Covers a file with no bytes at all, an empty piece between others, and a piece of 70,000
  // bytes, which is more than 64 KiB.
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
  } cases[] = {
      {"nothing", {}},
      {"one piece", {hex("00 01 02")}},
      {"pieces", {hex("0a"), {}, Bytes(70'000, 0x5a), hex("ff")}},
  };
  for (const auto& c : cases) {
    auto file = SnapshotFile::create(dir.file(""));
    ASSERT_TRUE(file) << c.name;
    Bytes want;
    for (const Bytes& piece : c.pieces) {
      ASSERT_TRUE(file->append(piece)) << c.name;
      want.insert(want.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(listing().empty()) << c.name;
    auto data = file->finish();
    ASSERT_TRUE(data) << c.name;
    // After finish the bytes are shared with readers, so a further append has to be refused and
    // must not change what they see.
    EXPECT_FALSE(file->append(hex("00"))) << c.name;
    const auto view = data->view();
    EXPECT_EQ(Bytes(reinterpret_cast<const std::uint8_t*>(view.data()),
                    reinterpret_cast<const std::uint8_t*>(view.data()) + view.size()),
              want)
        << c.name;
    EXPECT_TRUE(listing().empty()) << c.name;
  }
  EXPECT_FALSE(SnapshotFile::create(dir.file("no-such-dir")));
}

// The file is unmapped away from the thread that drops the last copy; it must still go, each
// time, or every build would leak its size in disk and address space.
TEST(SnapshotFile, GoesWithItsLastCopy) {
  ScratchDir dir;
  // Looks for a mapping that starts at this address, since each line of /proc/self/maps begins
  // with the start address in hex and a dash. The directory must match too, because the address
  // could be reused by an unrelated mapping; the kernel still shows a path for a file whose name
  // is gone.
  const auto mapped = [&](const void* at) {
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(at));
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.starts_with(start) && line.find(dir.file("").string()) != std::string::npos) return true;
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    auto file = SnapshotFile::create(dir.file(""));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(Bytes(1 << 20, 0x11)));
    auto data = file->finish();
    ASSERT_TRUE(data);
    const void* at = data->view().data();
    ASSERT_TRUE(mapped(at)) << round;
    std::optional<SharedBytes> copy = *data;
    // Drops the first of two holders. The mapping must survive this, as `copy` still points into
    // it.
    data = SharedBytes();
    EXPECT_TRUE(mapped(at)) << round;
    copy.reset();
    // The unmapping happens on another thread, so it may lag behind the reset. The loop polls
    // every millisecond and ends as soon as the mapping is gone; the 10 seconds only bound a
    // failing run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mapped(at) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(mapped(at)) << round;
  }
}

}  // namespace
}  // namespace ruvel::raft
