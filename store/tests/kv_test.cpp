/*
 * Tests the key-value layer over SQLite from the inside out: key order and ranges, plain and
 * multimap tables, table names and kinds, transactions, the file and its locks, and at last
 * crashes. The usual path is Database::open, begin_write, open a table, insert, commit, then
 * begin_read to look at the result. Uncommitted work must vanish, and a reader keeps the snapshot
 * of its begin. The crash tests write numbered commits whose rows can be recomputed from their
 * number, so count() can tell a whole commit from a torn one. Two of the tests are child programs
 * that others start by name.
 */
#include "ruvel/kv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_util.h"
#include "powerloss_vfs.h"

namespace ruvel::kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes hexb(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
std::string str(ByteView v) { return std::string(v.begin(), v.end()); }

using test::TempDir;
using test::file_mode;

std::shared_ptr<Database> open_ok(const fs::path& p, const Options& o = {}) {
  auto db = Database::open(p, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? *db : nullptr;
}

// Copies each key out of the view passed to the visitor, so the result does not depend on how long
// that view lasts.
std::vector<Bytes> keys_of(const PlainTable& t, const Bound& lo, const Bound& hi,
                           Order order = Order::Ascending) {
  std::vector<Bytes> out;
  auto r = t.range(lo, hi, [&](ByteView k, ByteView) {
    out.emplace_back(k.begin(), k.end());
    return true;
  }, order);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return out;
}

std::string integrity(const fs::path& p) { return test::integrity_check(p); }

TEST(KvOrder, KeysIterateInUnsignedByteOrderWithPrefixFirst) {
  TempDir dir;
  auto db = open_ok(dir.file());
  // Written in the order expected back. 0x80 after 0x7f holds only if bytes compare as unsigned,
  // and {0x00} before {0x00, 0x00} only if a prefix sorts before its extensions.
  const std::vector<Bytes> sorted = {
      {}, hexb({0x00}), hexb({0x00, 0x00}), hexb({0x00, 0x01}), hexb({0x01}), b("a"), b("ab"),
      b("b"), hexb({0x7f}), hexb({0x80}), hexb({0x80, 0x00}), hexb({0xff}), hexb({0xff, 0xff})};
  std::vector<Bytes> shuffled = sorted;
  // Shuffled with a fixed seed, so the order read back cannot simply be the order of insertion.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  {
    auto w = db->begin_write();
    auto t = w->open_plain("t:x");
    for (const auto& k : shuffled) ASSERT_TRUE(t->insert(k, k));
    ASSERT_TRUE(w->commit());
  }
  auto r = db->begin_read();
  auto t = r->open_plain("t:x");
  ASSERT_TRUE(t);
  EXPECT_EQ(keys_of(*t, Bound::unbounded(), Bound::unbounded()), sorted);
  std::vector<Bytes> reversed(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(keys_of(*t, Bound::unbounded(), Bound::unbounded(), Order::Descending), reversed);
  // The empty key is a key like any other, not SQL NULL.
  auto empty = t->get(Bytes{});
  // get() answers in two layers: the outer one tells whether the read worked, the inner one
  // whether the key exists. Both must hold before the value may be looked at.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
}

TEST(KvOrder, RangeBoundsAndDirection) {
  TempDir dir;
  auto db = open_ok(dir.file());
  {
    auto w = db->begin_write();
    auto t = w->open_plain("t");
    for (auto k : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(t->insert(b(k), b("v")));
    ASSERT_TRUE(w->commit());
  }
  const Bound none = Bound::unbounded();
  const Bound inc_b = Bound::included(b("b")), exc_b = Bound::excluded(b("b"));
  const Bound inc_d = Bound::included(b("d")), exc_d = Bound::excluded(b("d"));
  // No key "bz" exists; it sorts between "b" and "c", so a range starting there begins at "c".
  const Bound inc_bz = Bound::included(b("bz"));
  struct Case {
    const char* name;
    Bound lo, hi;
    Order order;
    std::string want;
  };
  // Lower and upper keep their meaning in descending order: from b inclusive to d exclusive gives
  // "cb", the same keys turned round. A lower bound above the upper one is an empty range and not
  // an error.
  const Case cases[] = {
      {"all", none, none, Order::Ascending, "abcde"},
      {"inclusive lower", inc_b, none, Order::Ascending, "bcde"},
      {"exclusive lower", exc_b, none, Order::Ascending, "cde"},
      {"inclusive upper", none, inc_d, Order::Ascending, "abcd"},
      {"exclusive upper", none, exc_d, Order::Ascending, "abc"},
      {"both inclusive", inc_b, inc_d, Order::Ascending, "bcd"},
      {"both exclusive", exc_b, exc_d, Order::Ascending, "c"},
      {"lower between keys", inc_bz, none, Order::Ascending, "cde"},
      {"empty range", inc_d, exc_b, Order::Ascending, ""},
      {"descending", inc_b, exc_d, Order::Descending, "cb"},
      {"descending all", none, none, Order::Descending, "edcba"},
  };
  auto r = db->begin_read();
  auto t = r->open_plain("t");
  ASSERT_TRUE(t);
  for (const auto& c : cases) {
    std::string got;
    for (const auto& k : keys_of(*t, c.lo, c.hi, c.order)) got += str(k);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A visitor that returns false stops the iteration.
  int seen = 0;
  // The first call returns 1 < 2 and goes on, the second returns 2 < 2 and stops. Stopping early
  // still counts as success.
  ASSERT_TRUE(t->for_each([&](ByteView, ByteView) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(KvPlain, InsertReplacesRemoveReportsPresence) {
  TempDir dir;
  auto db = open_ok(dir.file());
  auto w = db->begin_write();
  auto t = w->open_plain("t");
  ASSERT_TRUE(t->insert(b("k"), b("1")));
  ASSERT_TRUE(t->insert(b("k"), b("2")));
  ASSERT_TRUE(t->insert(b("e"), Bytes{}));
  // Two and not three, because the second insert of "k" replaced the first.
  EXPECT_EQ(*t->count(), 2u);
  EXPECT_EQ(**t->get(b("k")), b("2"));
  // An empty value is stored as a value, unlike the missing key below, whose inner optional is
  // empty.
  EXPECT_EQ(**t->get(b("e")), Bytes{});
  EXPECT_FALSE(*t->get(b("missing")));
  EXPECT_EQ(*t->remove(b("k")), true);
  // Removing an absent key is no error; the result only reports whether something was there.
  EXPECT_EQ(*t->remove(b("k")), false);
  ASSERT_TRUE(t->clear());
  EXPECT_FALSE(*t->get(b("e")));
  EXPECT_EQ(*t->count(), 0u);
  ASSERT_TRUE(w->commit());
}

TEST(KvMultimap, SetSemanticsAndValueOrder) {
  TempDir dir;
  auto db = open_ok(dir.file());
  {
    auto w = db->begin_write();
    auto m = w->open_multimap("i:t:idx");
    ASSERT_TRUE(m);
    // "a" is inserted twice but kept once, since a multimap holds a set of values for each key,
    // and they come back sorted rather than in this order.
    for (auto v : {"c", "a", "b", "a"}) ASSERT_TRUE(m->insert(b("k"), b(v)));
    ASSERT_TRUE(m->insert(b("k2"), Bytes{}));
    ASSERT_TRUE(m->insert(Bytes{}, b("z")));
    EXPECT_EQ(*m->remove(b("k"), b("b")), true);
    // Removal names the pair and not just the key, so "b" is gone while "a" and "c" stay under the
    // same key.
    EXPECT_EQ(*m->remove(b("k"), b("b")), false);
    EXPECT_EQ(*m->remove(b("nope"), b("x")), false);
    ASSERT_TRUE(w->commit());
  }
  auto r = db->begin_read();
  auto m = r->open_multimap("i:t:idx");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->get(b("k")), (std::vector<Bytes>{b("a"), b("c")}));
  EXPECT_EQ(*m->get(b("k2")), (std::vector<Bytes>{Bytes{}}));
  EXPECT_EQ(*m->get(Bytes{}), (std::vector<Bytes>{b("z")}));
  // An absent key gives an empty list, where a plain table would give an empty optional.
  EXPECT_TRUE(m->get(b("absent"))->empty());
  std::string all;
  ASSERT_TRUE(m->for_each([&](ByteView k, ByteView v) {
    all += "(" + str(k) + "," + str(v) + ")";
    return true;
  }));
  // Pairs come ordered by key and then by value. The empty key leads, and "k" precedes "k2" as its
  // prefix.
  EXPECT_EQ(all, "(,z)(k,a)(k,c)(k2,)");
}

TEST(KvTables, NamesAreExactAndKindsChecked) {
  TempDir dir;
  auto db = open_ok(dir.file());
  {
    auto w = db->begin_write();
    // SQLite compares table names without regard to ASCII case, so names differing only in case
    // need an encoding that keeps them apart; kv_tables() in file_util.h decodes them from hex
    // digits.
    ASSERT_TRUE(w->open_plain("t:s3object")->insert(b("k"), b("lower")));
    ASSERT_TRUE(w->open_plain("T:S3OBJECT")->insert(b("k"), b("upper")));
    // Quotes, a semicolon and a comment mark inside a name must stay part of the name and never
    // act as SQL.
    ASSERT_TRUE(w->open_plain("t:\xc3\xa9 \"x\"; --")->insert(b("k"), b("odd")));
    // Opening a table in a write transaction creates it. Nothing is inserted here, yet the reader
    // below finds the table and reports WrongKind instead of NoSuchTable.
    ASSERT_TRUE(w->open_multimap("i:s3object:idx_bucket"));
    auto wrong = w->open_multimap("t:s3object");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::WrongKind);
    auto wrong2 = w->open_plain("i:s3object:idx_bucket");
    ASSERT_FALSE(wrong2);
    EXPECT_EQ(wrong2.error().kind, ErrorKind::WrongKind);
    auto empty = w->open_plain("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ErrorKind::Usage);
    ASSERT_TRUE(w->commit());
  }
  auto r = db->begin_read();
  EXPECT_EQ(**r->open_plain("t:s3object")->get(b("k")), b("lower"));
  EXPECT_EQ(**r->open_plain("T:S3OBJECT")->get(b("k")), b("upper"));
  EXPECT_EQ(**r->open_plain("t:\xc3\xa9 \"x\"; --")->get(b("k")), b("odd"));
  struct Case {
    const char* name;
    bool multimap;
    ErrorKind want;
  };
  for (const Case& c : {Case{"t:absent", false, ErrorKind::NoSuchTable},
                        Case{"t:absent", true, ErrorKind::NoSuchTable},
                        Case{"t:s3object", true, ErrorKind::WrongKind},
                        Case{"i:s3object:idx_bucket", false, ErrorKind::WrongKind}}) {
    // Every case must fail, because error() may not be called on a successful open.
    auto err = c.multimap ? r->open_multimap(c.name).error() : r->open_plain(c.name).error();
    EXPECT_EQ(err.kind, c.want) << c.name << " " << err.message;
  }
  // A read transaction cannot write.
  auto t = r->open_plain("t:s3object");
  EXPECT_EQ(t->insert(b("k"), b("v")).error().kind, ErrorKind::Usage);
}

TEST(KvTables, DeleteTableWithCachedStatementsAndRecreateAsOtherKind) {
  TempDir dir;
  auto db = open_ok(dir.file());
  auto w = db->begin_write();
  {
    // The block ends the table handle before the table is deleted, but the statements it used may
    // remain cached on the connection. Deleting a table that a statement is still reading fails in
    // SQLite, so the iteration stopped halfway has to be reset by then.
    auto t = w->open_plain("i:t:u");
    ASSERT_TRUE(t->insert(b("k"), b("v")));
    ASSERT_TRUE(t->get(b("k")));  // leaves a cached statement behind
    int n = 0;
    ASSERT_TRUE(t->for_each([&](ByteView, ByteView) { return ++n < 1; }));  // stopped mid-way
  }
  EXPECT_EQ(*w->delete_table("i:t:u"), true);
  EXPECT_EQ(*w->delete_table("i:t:u"), false);
  // The name is free again within the same transaction and may come back as the other kind, with
  // none of the old rows.
  auto m = w->open_multimap("i:t:u");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->get(b("k"))->empty());
  ASSERT_TRUE(m->insert(b("k"), b("pk")));
  auto t = w->open_plain("i:t:u2");
  ASSERT_TRUE(t->insert(b("k"), b("v")));
  // Here the handle t is still in scope while its table is deleted and then created again with the
  // same kind. The new table must start empty and not show the old "k".
  ASSERT_TRUE(w->delete_table("i:t:u2"));
  auto again = w->open_plain("i:t:u2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again->get(b("k")));
  ASSERT_TRUE(w->commit());
  auto r = db->begin_read();
  EXPECT_EQ(*r->open_multimap("i:t:u")->get(b("k")), std::vector<Bytes>{b("pk")});
}

TEST(KvTables, NestedIterationOverTheSameTable) {
  TempDir dir;
  auto db = open_ok(dir.file());
  auto w = db->begin_write();
  auto t = w->open_plain("t");
  for (auto k : {"a", "b", "c"}) ASSERT_TRUE(t->insert(b(k), b(k)));
  std::string pairs;
  // The inner loop runs inside the outer one's visitor on the same handle, so each needs its own
  // cursor. With a shared one the outer loop would lose its place; three keys must give all nine
  // pairs.
  ASSERT_TRUE(t->for_each([&](ByteView outer, ByteView) {
    EXPECT_TRUE(t->for_each([&](ByteView inner, ByteView) {
      pairs += str(outer) + str(inner) + " ";
      return true;
    }));
    return true;
  }));
  EXPECT_EQ(pairs, "aa ab ac ba bb bc ca cb cc ");
}

TEST(KvTxn, DroppedWriteDiscardsChangesAndCreatedTables) {
  TempDir dir;
  auto db = open_ok(dir.file());
  {
    auto w = db->begin_write();
    ASSERT_TRUE(w->open_plain("t:kept")->insert(b("k"), b("v")));
    ASSERT_TRUE(w->commit());
  }
  {
    auto w = db->begin_write();
    ASSERT_TRUE(w->open_plain("t:kept")->insert(b("k"), b("changed")));
    ASSERT_TRUE(w->open_plain("t:new")->insert(b("k"), b("v")));
    // The deletion is part of the dropped transaction too, so t:kept must come back with its old
    // value "v" and not with "changed".
    ASSERT_TRUE(w->delete_table("t:kept").has_value());
    // dropped uncommitted
  }
  auto r = db->begin_read();
  EXPECT_EQ(**r->open_plain("t:kept")->get(b("k")), b("v"));
  EXPECT_EQ(r->open_plain("t:new").error().kind, ErrorKind::NoSuchTable);
  // The writer must not believe the rolled-back table exists: it is created afresh, as a multimap.
  auto w = db->begin_write();
  // Succeeds only if the writer has forgotten the plain table it created before the rollback; a
  // remembered kind would give WrongKind.
  ASSERT_TRUE(w->open_multimap("t:new"));
  ASSERT_TRUE(w->open_plain("t:kept"));
  ASSERT_TRUE(w->commit());
}

TEST(KvTxn, ReadersSeeTheSnapshotOfTheirBeginAndNeverWaitForTheWriter) {
  TempDir dir;
  auto db = open_ok(dir.file());
  {
    auto w = db->begin_write();
    ASSERT_TRUE(w->open_plain("t")->insert(b("k"), b("1")));
    ASSERT_TRUE(w->commit());
  }
  // Begun before the write and not used until after its commit. A plain SQLite BEGIN takes its
  // snapshot at the first read, so this reader sees "1" only because begin_read() fixes the
  // snapshot itself.
  auto before = db->begin_read();
  auto w = db->begin_write(Durability::None);
  ASSERT_TRUE(w->open_plain("t")->insert(b("k"), b("2")));
  ASSERT_TRUE(w->open_plain("t:created")->insert(b("k"), b("v")));
  // While the write transaction is open, a reader on another thread answers at once.
  auto during = std::async(std::launch::async, [&] {
    auto r = db->begin_read();
    return **r->open_plain("t")->get(b("k"));
  });
  // The limit is generous because it only separates a reader that answers from one that waits for
  // the writer, which does not commit until after this.
  ASSERT_EQ(during.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(during.get(), b("1"));
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(**before->open_plain("t")->get(b("k")), b("1"));
  // Tables belong to the snapshot as well: one created later does not exist for the older reader.
  EXPECT_EQ(before->open_plain("t:created").error().kind, ErrorKind::NoSuchTable);
  auto after = db->begin_read();
  EXPECT_EQ(**after->open_plain("t")->get(b("k")), b("2"));
  EXPECT_TRUE(after->open_plain("t:created"));
}

// Commits never checkpoint themselves; the database's own checkpointer moves the WAL into the
// file, also once a long reader that held it back is gone.
TEST(KvTxn, CheckpointsReachTheFileAfterALongReaderEnds) {
  TempDir dir;
  auto db = open_ok(dir.file());
  const Bytes big(64 * 1024, 0x61);
  auto commit_rows = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      // One commit per row, each without durability, so the rows gather in the WAL while the
      // reader holds its snapshot.
      auto w = db->begin_write(Durability::None);
      ASSERT_TRUE(w->open_plain("t")->insert(b("k" + std::to_string(i)), big));
      ASSERT_TRUE(w->commit());
    }
  };
  {
    auto reader = db->begin_read();
    commit_rows(0, 100);  // about 1600 pages, all behind the reader's snapshot
  }
  // One further commit after the reader has gone, which brings the total to 101 rows.
  commit_rows(100, 1);
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Checkpoints run in the background, so the test polls for up to 30 seconds. The main file can
  // reach 100 * 65536 = 6553600 bytes only when the pages have been moved out of the WAL.
  while (fs::file_size(dir.file()) < 100 * big.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(fs::file_size(dir.file()), 100 * big.size());
  auto r = db->begin_read();
  EXPECT_EQ(*r->open_plain("t")->count(), 101u);
}

TEST(KvTxn, SecondWriterWaitsForTheFirst) {
  TempDir dir;
  auto db = open_ok(dir.file());
  auto first = db->begin_write();
  ASSERT_TRUE(first->open_plain("t")->insert(b("k"), b("first")));
  // The same thread asking again would deadlock: refused.
  EXPECT_EQ(db->begin_write().error().kind, ErrorKind::Usage);
  std::atomic<bool> began{false};
  // The second writer needs its own thread, since a second begin_write() on this one is refused
  // and does not wait.
  auto second = std::async(std::launch::async, [&] {
    auto w = db->begin_write();
    began = true;
    if (!w) return std::string("begin failed: ") + w.error().message;
    auto v = w->open_plain("t")->get(b("k"));
    auto out = v && *v ? str(**v) : std::string("absent");
    EXPECT_TRUE(w->commit());
    return out;
  });
  // Gives the other thread time to reach begin_write(). On a slow machine a sleep too short
  // weakens the check but cannot make it fail.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(began.load());
  ASSERT_TRUE(first->commit());
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // The second writer must start from the state the first one committed. "absent" would mean that
  // it had taken its snapshot before it waited.
  EXPECT_EQ(second.get(), "first");
}

TEST(KvTxn, ConcurrentReadersAlwaysSeeWholeCommits) {
  TempDir dir;
  auto db = open_ok(dir.file());
  constexpr int kCommits = 300;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  // Each commit writes the same number under "a" and "c", so two different numbers in one snapshot
  // mean that half a commit was visible.
  auto reader = [&] {
    std::uint64_t last = 0;
    while (!done) {
      auto r = db->begin_read();
      if (!r) { ++failures; continue; }
      auto t = r->open_plain("t:pair");
      if (!t) {
        // Before the first commit the table does not exist yet, so NoSuchTable is expected at the
        // start; other errors count as failures.
        if (t.error().kind != ErrorKind::NoSuchTable) ++failures;
        continue;
      }
      auto a = t->get(b("a"));
      auto c = t->get(b("c"));
      if (!a || !c || !*a || !*c || **a != **c) { ++failures; continue; }
      const std::uint64_t n = std::stoull(str(**a));
      if (n < last) ++failures;  // a later snapshot never goes back
      last = n;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  for (int i = 1; i <= kCommits; ++i) {
    // Mixes both kinds of commit: every 50th is durable, which makes 6 of the 300.
    auto w = db->begin_write(i % 50 == 0 ? Durability::Immediate : Durability::None);
    ASSERT_TRUE(w);
    auto t = w->open_plain("t:pair");
    ASSERT_TRUE(t->insert(b("a"), b(std::to_string(i))));
    ASSERT_TRUE(t->insert(b("c"), b(std::to_string(i))));
    ASSERT_TRUE(w->commit());
  }
  done = true;
  // The threads are joined before the counters are checked, so no reader can still add a failure.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against a run in which no reader ever completed a check and zero failures would prove
  // nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST(KvFile, ModesAre0600) {
  TempDir dir;
  const auto path = dir.file();
  {
    auto db = open_ok(path);
    auto w = db->begin_write(Durability::None);
    ASSERT_TRUE(w->open_plain("t")->insert(b("k"), b("v")));
    ASSERT_TRUE(w->commit());
    // Checked while the database is open and after a commit, when the WAL and its shared memory
    // file exist beside the main file.
    EXPECT_EQ(file_mode(path), 0600);
    EXPECT_EQ(file_mode(path.string() + "-wal"), 0600);
    EXPECT_EQ(file_mode(path.string() + "-shm"), 0600);
  }
  // Loosened files and leftover side files are tightened at the next open.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  for (const char* side : {"-wal", "-shm"}) {
    const std::string p = path.string() + side;
    // Closing the database may have removed the side files, so missing ones are created empty to
    // stand for leftovers.
    if (!fs::exists(p)) { FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); }
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  }
  auto db = open_ok(path);
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ(file_mode(path.string() + "-wal"), 0600);
  EXPECT_EQ(file_mode(path.string() + "-shm"), 0600);
}

TEST(KvFile, SecondOpenInProcessIsRefusedUntilClosed) {
  TempDir dir;
  const auto path = dir.file();
  auto db = open_ok(path);
  // The second path names the same file with an extra "." in it, so comparing path texts would not
  // be enough.
  for (const fs::path& alias : {path, path.parent_path() / "." / path.filename()}) {
    auto second = Database::open(alias);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::AlreadyOpen);
  }
  // A hard link shares no path with the original, only the file itself, so the check has to go by
  // the file's identity.
  ASSERT_EQ(::link(path.c_str(), dir.file("hardlink").c_str()), 0);
  EXPECT_EQ(Database::open(dir.file("hardlink")).error().kind, ErrorKind::AlreadyOpen);
  // The refused attempts did not disturb the open handle's locks.
  {
    // POSIX record locks belong to the process and are dropped when it closes any descriptor of
    // the file, so even a refused open could cost the first handle its locks.
    auto w = db->begin_write();
    ASSERT_TRUE(w->open_plain("t")->insert(b("k"), b("v")));
    ASSERT_TRUE(w->commit());
  }
  db.reset();
  EXPECT_TRUE(Database::open(path));
}

// Child side of the cross-process tests: opens the file named by KV_CHILD_PATH and exits 0 when
// the open succeeded, 3 when it found the file already open, 4 otherwise.
TEST(KvChild, DISABLED_OpenOnce) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the parent test starts it by its full
  // name and passes the path in the environment.
  const char* path = std::getenv("KV_CHILD_PATH");
  ASSERT_NE(path, nullptr);
  auto db = Database::open(path);
  // Leaves at once, without destructors or the test framework's own exit code, so the parent sees
  // exactly 0, 3 or 4.
  std::_Exit(db ? 0 : db.error().kind == ErrorKind::AlreadyOpen ? 3 : 4);
}

TEST(KvFile, OpenFromAnotherProcessIsRefusedWhileHeld) {
  TempDir dir;
  const auto path = dir.file();
  auto db = open_ok(path);
  auto pid = test::spawn_self("KvChild.DISABLED_OpenOnce", {{"KV_CHILD_PATH", path.string()}});
  ASSERT_GT(pid, 0);
  // Code 3 and not 4: the child must recognise a file in use and not report some other failure.
  EXPECT_EQ(test::exit_code(test::wait_child(pid)), 3);
  // Our handle still works: the child's refused attempt did not take our locks away.
  {
    auto w = db->begin_write();
    ASSERT_TRUE(w->open_plain("t")->insert(b("k"), b("v")));
    ASSERT_TRUE(w->commit());
  }
  db.reset();
  // The same child succeeds once the handle is closed, which shows that the earlier refusal came
  // from the lock and not from the way the child was started.
  pid = test::spawn_self("KvChild.DISABLED_OpenOnce", {{"KV_CHILD_PATH", path.string()}});
  EXPECT_EQ(test::exit_code(test::wait_child(pid)), 0);
}

TEST(KvFile, NotADatabaseFailsAtOnceAndReleasesTheFile) {
  TempDir dir;
  const auto path = dir.file();
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("this is certainly not a database file, just some text long enough", f);
    std::fclose(f);
  }
  // The second attempt must fail with Storage again. AlreadyOpen would mean that the first, failed
  // open still held its claim on the file.
  for (int i = 0; i < 2; ++i) {
    auto db = Database::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, ErrorKind::Storage) << db.error().message;
  }
  // An empty file is an empty database.
  const auto empty = dir.file("empty.db");
  std::fclose(std::fopen(empty.c_str(), "w"));
  auto db = open_ok(empty);
  auto r = db->begin_read();
  EXPECT_EQ(r->open_plain("t").error().kind, ErrorKind::NoSuchTable);
}

// Child side of the crash test: commits numbered write sets without durability (every 7th one
// durably) until it is killed.
TEST(KvChild, DISABLED_WriteUntilKilled) {
  const char* path = std::getenv("KV_CHILD_PATH");
  ASSERT_NE(path, nullptr);
  auto db = Database::open(path);
  ASSERT_TRUE(db);
  // Continues after the last number found in the file, so the numbering runs on over several
  // kills. On a new file the meta table is absent and n stays 0.
  std::uint64_t n = 0;
  {
    auto r = (*db)->begin_read();
    if (auto t = r->open_plain("meta")) {
      if (auto v = t->get(b("n")); v && *v) n = std::stoull(str(**v));
    }
  }
  for (;;) {
    ++n;
    auto w = (*db)->begin_write(n % 7 == 0 ? Durability::Immediate : Durability::None);
    ASSERT_TRUE(w);
    auto rows = w->open_plain("rows");
    // Each commit adds 20 rows of 100 bytes filled with the low byte of n, and the counter below
    // goes into the same transaction. count() relies on exactly this layout.
    for (int i = 0; i < 20; ++i) {
      const std::string key = std::to_string(n) + "/" + std::to_string(i);
      ASSERT_TRUE(rows->insert(b(key), Bytes(100, static_cast<std::uint8_t>(n))));
    }
    ASSERT_TRUE(w->open_plain("meta")->insert(b("n"), b(std::to_string(n))));
    ASSERT_TRUE(w->commit());
    // Tells the parent that commits have gone through. The marker is made only after a commit
    // whose number is a multiple of 50, so the parent never kills a child that has written
    // nothing.
    if (n % 50 == 0) test::create_marker(std::string(path) + ".busy");
  }
}

// Reads the file's state: the meta counter and whether the rows match it exactly.
struct Counted {
  std::uint64_t n = 0;
  std::uint64_t rows = 0;
  bool consistent = true;
};

// Reads the counter and the rows in one read transaction, so both belong to the same commit.
// Missing tables count as zero, which makes a file without any commit consistent.
Counted count(Database& db) {
  Counted c;
  auto r = db.begin_read();
  EXPECT_TRUE(r);
  if (auto meta = r->open_plain("meta")) {
    auto v = meta->get(b("n"));
    if (v && *v) c.n = std::stoull(str(**v));
  }
  if (auto rows = r->open_plain("rows")) {
    EXPECT_TRUE(rows->for_each([&](ByteView k, ByteView v) {
      const auto key = str(k);
      const auto batch = std::stoull(key.substr(0, key.find('/')));
      // A row numbered above the counter comes from a commit the counter does not know. The fill
      // byte is compared modulo 256: batch 300 must hold bytes of 44.
      if (batch > c.n || v.size() != 100 || v[0] != static_cast<std::uint8_t>(batch)) c.consistent = false;
      ++c.rows;
      return true;
    }));
  }
  // Finds missing rows, which the loop cannot see: with the counter at 3 there must be exactly 60.
  if (c.rows != c.n * 20) c.consistent = false;
  return c;
}

TEST(KvCrash, SigkillNeverLosesACommitAndReopenForcesItToDisk) {
  TempDir dir;
  const auto path = dir.file();
  std::mt19937 rng(12345);
  std::uint64_t last = 0;
  // All rounds use the same file, so each child carries on from what the previous kill left
  // behind.
  for (int round = 0; round < 6; ++round) {
    const std::string marker = path.string() + ".busy";
    // A marker left from the round before would end the wait at once, before the new child had
    // committed anything.
    fs::remove(marker);
    auto pid = test::spawn_self("KvChild.DISABLED_WriteUntilKilled", {{"KV_CHILD_PATH", path.string()}});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::wait_for_marker(marker, 60'000));
    // A random delay of up to 300 ms lets the kill land at different points of a commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    ::kill(pid, SIGKILL);
    const int status = test::wait_child(pid);
    // A child that ended by itself failed one of its own checks, and the round would then say
    // nothing about kills.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    // What a crashed writer committed without durability is on disk now: the WAL was folded in.
    std::error_code ec;
    const auto wal_size = fs::file_size(path.string() + "-wal", ec);
    // The WAL may be gone or empty. A missing file sets ec, so both outcomes pass.
    EXPECT_TRUE(ec || wal_size == 0) << wal_size;
    const Counted c = count(**db);
    EXPECT_TRUE(c.consistent) << "round " << round << " n=" << c.n << " rows=" << c.rows;
    // The counter may not fall below what the last round read back, since that state was already
    // forced to disk.
    EXPECT_GE(c.n, last);
    last = c.n;
    // Closes the database first, because the integrity check opens the file through plain SQLite.
    db->reset();
    EXPECT_EQ(integrity(path), "ok");
  }
  EXPECT_GT(last, 0u);
}

TEST(KvPowerLoss, StateIsAWholeCommitAtOrAfterTheLastDurableOne) {
  auto& vfs = test::PowerLossVfs::instance();
  // Sends the database's file access through the test VFS, which can stop writes and simulate the
  // loss of power.
  const Options options{test::PowerLossVfs::kName};
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    const auto path = dir.file();
    vfs.reset();
    std::uint64_t durable = 0;  // the last commit known to be durable
    std::uint64_t committed = 0;
    {
      auto db = Database::open(path, options);
      ASSERT_TRUE(db) << db.error().message;
      // Armed only after the open has succeeded, so the crash hits the commits. The random point
      // lets each round stop somewhere else.
      vfs.crash_after(std::uniform_int_distribution<std::int64_t>(1, 400)(rng));
      for (std::uint64_t n = 1; n <= 200 && !vfs.crashed(); ++n) {
        // A durable commit, a commit made durable afterwards by sync_wal, or neither.
        const int kind = std::discrete_distribution<int>({15, 10, 75})(rng);
        const bool sync = kind == 0;
        auto w = (*db)->begin_write(sync ? Durability::Immediate : Durability::None);
        if (!w) break;
        // Failures are expected once the crash point is reached, so they are collected in ok and
        // end the loop instead of failing the test.
        bool ok = true;
        auto rows = w->open_plain("rows");
        ok = rows.has_value();
        for (int i = 0; ok && i < 20; ++i) {
          const std::string key = std::to_string(n) + "/" + std::to_string(i);
          ok = rows->insert(b(key), Bytes(100, static_cast<std::uint8_t>(n))).has_value();
        }
        if (ok) {
          auto meta = w->open_plain("meta");
          ok = meta && meta->insert(b("n"), b(std::to_string(n)));
        }
        if (!ok || !w->commit()) break;
        // Raised before sync_wal() runs: if that call fails, the commit still counts as made but
        // not as durable, and the final state may be with or without it.
        committed = n;
        if (sync) durable = n;
        if (kind == 1) {
          if (!(*db)->sync_wal()) break;
          durable = n;
        }
      }
    }
    // Half the rounds: the process died and a new one read the file back before the power went.
    // What it read back counts as durable from then on.
    std::uint64_t read_back = 0;
    if (round % 2 == 0) {
      vfs.process_crash_only();
      auto db = Database::open(path, options);
      ASSERT_TRUE(db) << "round " << round << ": " << db.error().message;
      read_back = count(**db).n;
      // A process crash alone must not lose a durable commit, and may keep later ones.
      EXPECT_GE(read_back, durable);
      vfs.crash_after(1);  // the power goes now: nothing more reaches the disk
    }
    vfs.power_loss(rng, 0.5, 0.2);
    auto db = Database::open(path, options);
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().message;
    const Counted c = count(**db);
    EXPECT_TRUE(c.consistent) << "round " << round << " n=" << c.n << " rows=" << c.rows;
    // Together with the next check this sets the allowed range. If commits 1 to 9 were made and 4
    // was the last durable one, any state from 4 to 9 is right, but 3 has lost a promised commit.
    EXPECT_GE(c.n, std::max(durable, read_back)) << "round " << round;
    // A commit that reported failure must not turn up after the restart.
    EXPECT_LE(c.n, committed) << "round " << round;
    db->reset();
    EXPECT_EQ(integrity(path), "ok") << "round " << round;
  }
}

}  // namespace
}  // namespace ruvel::kv
