/*
 * Tests Store on real files: opening and locking, reads through the catalog, atomic write sets,
 * dumps, restores, and survival of kills and power loss. Most tests open a store in a TempDir,
 * write through apply_ok or insert_rows, and read back both decoded rows and the raw key-value
 * tables behind them. A store holds its file, so inner scopes close it before the file is reopened
 * or inspected. The crash tests share a numbered write set, whose position is stored with its
 * rows, so check_applied can tell from the file alone which sets it must hold.
 */
#include "ruvel/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "child_process.h"
#include "file_util.h"
#include "powerloss_vfs.h"
#include "ruvel/codec.h"
#include "ruvel/entity.h"
#include "ruvel/txn.h"
#include "test_util.h"

namespace ruvel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The failure is recorded first, with its text; the abort follows because there is no Store to
// return.
Store open_ok(const std::filesystem::path& path, const kv::Options& options = {}) {
  auto store = Store::open(path, options);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
  if (!store) std::abort();
  return *store;
}

// The returned count is the number of operations, including those that change nothing, such as
// deleting an absent key. A failed assertion leaves this helper only, and the calling test goes
// on.
void apply_ok(const Store& store, const WriteSet& ops, std::span<const MetaRow> meta = {}) {
  auto r = store.apply_write_set(ops, meta);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, ops.size());
}

WriteOp create_op(TableDef def) { return {WriteOp::CreateTable{std::move(def)}}; }
// Takes the name of a key-value table, such as "t:obj", not of a catalog table, and writes the
// bytes as given. No index is updated, which lets tests plant damaged or uncatalogued rows.
WriteOp put_op(std::string table, Bytes key, Bytes value) {
  return {WriteOp::Put{std::move(table), std::move(key), std::move(value)}};
}

// The result is dereferenced unchecked, so the values must be encodable; a text key with a NUL is
// not.
Bytes key_of(std::vector<Value> values) { return *encode_key(values); }
Bytes text_key(std::string_view s) { return key_of({Value::Text(std::string(s))}); }

// Columns k1 TEXT, note TEXT, k2 INT, size INT; primary key (k2, k1).
TableDef two_key_table() {
  // The key columns are neither first nor in column order, so code that mixes up the two orders
  // gives a visibly wrong row.
  return *TableDef::make("tk",
                         {{"k1", ColumnType::Text, true},
                          {"note", ColumnType::Text, false},
                          {"k2", ColumnType::Int, true},
                          {"size", ColumnType::Int, false}},
                         {"k2", "k1"});
}

// id TEXT key, bucket TEXT (non-unique index), etag TEXT (unique index), size INT.
TableDef object_table() {
  // by_bucket is indexes[0] and by_etag is indexes[1]; a restore test below changes them by
  // position.
  return table_def_or_die(TableDef::make("obj",
                                         {{"id", ColumnType::Text, true},
                                          {"bucket", ColumnType::Text, true},
                                          {"etag", ColumnType::Text, false},
                                          {"size", ColumnType::Int, false}},
                                         {"id"}))
      .with_index("by_bucket", {"bucket"}, false)
      .with_index("by_etag", {"etag"}, true);
}

Row object_row(std::string id, std::string bucket, std::optional<std::string> etag, std::int64_t size) {
  Row row{{"id", Value::Text(std::move(id))}, {"bucket", Value::Text(std::move(bucket))},
          {"size", Value::Int(size)}};
  // Without an etag the column is left out. Several such rows can be inserted together although
  // by_etag is unique, as the range scan test does.
  if (etag) row.emplace("etag", Value::Text(std::move(*etag)));
  return row;
}

// Goes through Txn so that index entries are produced along with the rows, and applies them as one
// write set. If an insert is refused, the helper returns before anything is applied.
void insert_rows(const Store& store, std::string_view table, std::vector<Row> rows) {
  Txn txn(store);
  for (auto& row : rows) ASSERT_TRUE(txn.insert(table, std::move(row)));
  apply_ok(store, std::move(txn).into_write_set());
}

std::vector<std::string> names_of(const FullRow& row) {
  std::vector<std::string> out;
  for (const auto& [name, value] : row) out.push_back(name);
  return out;
}

std::vector<std::string> ids_of(const std::vector<KeyedRow>& rows) {
  std::vector<std::string> out;
  // Needs a text column named id. The ids come out in the order of the rows given, so comparisons
  // also check the scan order.
  for (const auto& [key, row] : rows) out.push_back(*to_row(row).at("id").if_text());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(StoreOpen, CreatesTheFile0600AndTightensAnExistingOne) {
  TempDir dir;
  const auto path = dir.file();
  {
    Store store = open_ok(path);
    EXPECT_EQ(test::file_mode(path), 0600);
    EXPECT_TRUE(store.catalog_snapshot().tables.empty());
  }
  // Loosens the mode while the store is closed, so the 0600 seen next must come from the second
  // open.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Store store = open_ok(path);
  EXPECT_EQ(test::file_mode(path), 0600);
  // Nothing was created by opening.
  EXPECT_TRUE(store.dump_consistent({})->first.tables.empty());
}

TEST(StoreOpen, MissingDirectoryIsIo) {
  TempDir dir;
  auto store = Store::open(dir.file("no/such/dir/store.db"));
  ASSERT_FALSE(store);
  // A missing parent directory is reported, not created.
  EXPECT_TRUE(store.error().is<RuvelError::Io>()) << store.error().debug();
}

TEST(StoreOpen, SecondOpenInProcessFailsAfterAboutOneSecond) {
  TempDir dir;
  Store store = open_ok(dir.file());
  const auto start = std::chrono::steady_clock::now();
  auto second = Store::open(dir.file());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<RuvelError::Kv>()) << second.error().debug();
  // The lower limit shows that the open kept trying before giving up; the upper one is wide to
  // allow for a slow machine.
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 5s);
}

TEST(StoreOpen, WaitingOpenSucceedsWhenTheFileIsReleased) {
  TempDir dir;
  // Held in an optional so that the test can close the store in the middle with reset().
  std::optional<Store> store = open_ok(dir.file());
  apply_ok(*store, {create_op(object_table())});
  auto second = std::async(std::launch::async, [&] { return Store::open(dir.file()); });
  // 200 ms lies well inside the second that an open waits. If the other thread starts late it
  // finds the file free, and the test still passes.
  std::this_thread::sleep_for(200ms);
  store.reset();
  auto opened = second.get();
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->has_table("obj"));
}

// Child side: opens the store named by STORE_CHILD_PATH; exits 3 when refused with Kv after at
// least 900 ms, 0 when opened, 4 otherwise.
TEST(StoreChild, DISABLED_Open) {
  // The DISABLED_ prefix keeps this out of normal runs; the parent test starts it by name in a new
  // process and passes the path through the environment.
  const char* path = std::getenv("STORE_CHILD_PATH");
  ASSERT_NE(path, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto store = Store::open(path);
  const auto waited = std::chrono::steady_clock::now() - start;
  // _Exit skips the test framework's own ending, so the parent sees exactly this code.
  if (store) std::_Exit(0);
  std::_Exit(store.error().is<RuvelError::Kv>() && waited >= 900ms ? 3 : 4);
}

TEST(StoreOpen, OpenFromAnotherProcessFailsAfterAboutOneSecond) {
  TempDir dir;
  std::optional<Store> store = open_ok(dir.file());
  auto pid = test::spawn_self("StoreChild.DISABLED_Open", {{"STORE_CHILD_PATH", dir.file().string()}});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::exit_code(test::wait_child(pid)), 3);
  // With the file released, the same child must now succeed, which ties the first refusal to the
  // open store.
  store.reset();
  pid = test::spawn_self("StoreChild.DISABLED_Open", {{"STORE_CHILD_PATH", dir.file().string()}});
  EXPECT_EQ(test::exit_code(test::wait_child(pid)), 0);
}

TEST(StoreOpen, BadCatalogRowFailsAndReleasesTheFile) {
  TempDir dir;
  {
    Store store = open_ok(dir.file());
    // Applying accepts the bad bytes because the row is written as a plain put; they are parsed
    // when the next open loads the catalog.
    apply_ok(store, {put_op(std::string(kCatalogTable), bytes_of("x"), bytes_of("{not json"))});
  }
  auto store = Store::open(dir.file());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is<RuvelError::Serialization>()) << store.error().debug();
  // Released: the next attempt fails the same way at once instead of waiting for the file.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Store::open(dir.file()).error().is<RuvelError::Serialization>());
  // Waiting for a held file would take a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(StoreOpen, CatalogSurvivesReopen) {
  TempDir dir;
  {
    Store store = open_ok(dir.file());
    apply_ok(store, {create_op(object_table()), create_op(two_key_table())});
  }
  Store store = open_ok(dir.file());
  // Compares whole definitions, indexes included, after they have gone through the catalog row in
  // the file.
  EXPECT_EQ(*store.table_def("obj"), object_table());
  EXPECT_EQ(*store.table_def("tk"), two_key_table());
  EXPECT_EQ(store.catalog_snapshot().tables.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST(StoreRead, FullRowPairOrderIsNonKeyColumnsThenPrimaryKey) {
  TempDir dir;
  Store store = open_ok(dir.file());
  apply_ok(store, {create_op(two_key_table())});
  // The note column is left out, and must come back as an explicit Null in its place.
  insert_rows(store, "tk", {{{"k1", Value::Text("a")}, {"k2", Value::Int(7)}, {"size", Value::Int(3)}}});
  // Key values go in primary key order, k2 before k1, not in column order.
  const Bytes pk = key_of({Value::Int(7), Value::Text("a")});
  auto row = store.full_row("tk", pk);
  // Two levels: the outer test says that the read worked, the inner one that the row exists. An
  // absent key, as in the last line, is an empty inner value and no error.
  ASSERT_TRUE(row && *row) << (row ? "absent" : row.error().to_string());
  EXPECT_EQ(names_of(**row), (std::vector<std::string>{"note", "size", "k2", "k1"}));
  const FullRow want{{"note", Value::Null()}, {"size", Value::Int(3)}, {"k2", Value::Int(7)}, {"k1", Value::Text("a")}};
  EXPECT_EQ(**row, want);
  EXPECT_FALSE(*store.full_row("tk", key_of({Value::Int(8), Value::Text("a")})));
}

TEST(StoreRead, ShortRowReadsTrailingColumnsAsNull) {
  TempDir dir;
  Store store = open_ok(dir.file());
  // The stored row is one text cell: tag 02, the length 1 in four bytes with the lowest first, and
  // 62 for "b". The columns after it are missing from the bytes and read as Null, while id is
  // taken from the key.
  apply_ok(store, {create_op(object_table()),
                   put_op("t:obj", text_key("x"), hex("02 01 00 00 00 62"))});  // bucket only
  auto row = store.full_row("obj", text_key("x"));
  ASSERT_TRUE(row && *row);
  const FullRow want{{"bucket", Value::Text("b")}, {"etag", Value::Null()}, {"size", Value::Null()}, {"id", Value::Text("x")}};
  EXPECT_EQ(**row, want);
}

TEST(StoreRead, UnknownAndUndecodableTables) {
  TempDir dir;
  Store store = open_ok(dir.file());
  // Rows without a catalog entry are out of reach.
  apply_ok(store, {put_op("t:ghost", text_key("a"), {})});
  const RuvelError unknown = RuvelError::UnknownTable{"ghost"};
  EXPECT_EQ(store.full_row("ghost", text_key("a")).error(), unknown);
  EXPECT_EQ(store.scan_full_rows("ghost").error(), unknown);
  EXPECT_EQ(store.scan_range_rows("ghost", Bound::unbounded(), Bound::unbounded(), 1).error(), unknown);
  EXPECT_EQ(store.table_def("ghost").error(), unknown);
  EXPECT_FALSE(store.has_table("ghost"));
  // get_encoded works on key-value tables by name and does not ask the catalog, so the row is
  // there although the table is unknown.
  EXPECT_TRUE(*store.get_encoded("t:ghost", text_key("a")));

  // A catalogued table without a row table reads as empty; a bad row fails the whole scan.
  apply_ok(store, {create_op(object_table())});
  EXPECT_TRUE(store.scan_full_rows("obj")->empty());
  insert_rows(store, "obj", {object_row("a", "b", std::nullopt, 1)});
  // 07 is not a cell tag, so decoding this row fails.
  apply_ok(store, {put_op("t:obj", text_key("b"), hex("07"))});
  EXPECT_TRUE(store.scan_full_rows("obj").error().is<RuvelError::Codec>());
  EXPECT_EQ(store.full_row("obj", text_key("b")).error(), RuvelError(RuvelError::Codec{"unknown cell tag 7"}));
  // The damage is confined to its own row when rows are read by key; the scan above fails because
  // it has to decode both.
  EXPECT_TRUE(*store.full_row("obj", text_key("a")));

  // Absent key-value tables and keys are empty, never errors.
  EXPECT_FALSE(*store.get_encoded("t:none", text_key("a")));
  EXPECT_TRUE(store.index_pks("i:none:x", text_key("a"))->empty());
  EXPECT_TRUE(store.index_pks("i:obj:by_bucket", text_key("zzz"))->empty());
}

TEST(StoreRead, ScanRangeBoundsAndLimits) {
  TempDir dir;
  Store store = open_ok(dir.file());
  apply_ok(store, {create_op(object_table())});
  std::vector<Row> rows;
  for (auto id : {"a", "b", "c", "d", "e"}) rows.push_back(object_row(id, "bk", std::nullopt, 1));
  insert_rows(store, "obj", std::move(rows));

  const Bound none = Bound::unbounded();
  struct Case {
    const char* name;
    Bound lo, hi;
    std::optional<std::size_t> limit;
    std::vector<std::string> want;
  };
  // An empty limit means no limit, which differs from 0. The text prefix case takes keys from the
  // prefix "c" up to but not including the prefix "d", which selects just the keys that begin with
  // c.
  const std::vector<Case> cases = {
      {"inclusive lower at a key", Bound::included(text_key("b")), none, {}, {"b", "c", "d", "e"}},
      {"exclusive lower at a key", Bound::excluded(text_key("b")), none, {}, {"c", "d", "e"}},
      {"inclusive upper", none, Bound::included(text_key("c")), {}, {"a", "b", "c"}},
      {"exclusive upper", none, Bound::excluded(text_key("c")), {}, {"a", "b"}},
      {"text prefix", Bound::included(*encode_text_prefix("c")), Bound::excluded(*encode_text_prefix("d")), {}, {"c"}},
      {"limit 0", none, none, 0, {}},
      {"limit 2", none, none, 2, {"a", "b"}},
      {"limit above count", Bound::included(text_key("d")), none, 10, {"d", "e"}},
  };
  for (const Case& c : cases) {
    auto got = store.scan_range_rows("obj", c.lo, c.hi, c.limit);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(ids_of(*got), c.want) << c.name;
  }
  // With no bounds and no limit the range scan must equal the full scan, keys included.
  EXPECT_EQ(*store.scan_range_rows("obj", none, none, std::nullopt), *store.scan_full_rows("obj"));
}

TEST(StoreRead, IndexKeyForTakesColumnsInIndexOrder) {
  const FullRow row{{"b", Value::Int(2)}, {"a", Value::Text("x")}};
  // A column that the row lacks does not fail; it gives the one-byte key 01.
  EXPECT_EQ(to_hex(*index_key_for(IndexDef{"i", {"missing"}, false}, row)), "01");
  // The row lists b before a, but the key follows the index's column list.
  EXPECT_EQ(*index_key_for(IndexDef{"i", {"a", "b"}, true}, row), key_of({Value::Text("x"), Value::Int(2)}));
  // The explicit length 2 keeps the NUL in the string; the key encoding refuses it.
  EXPECT_EQ(index_key_for(IndexDef{"i", {"a"}, false}, {{"a", Value::Text(std::string("x\0", 2))}}).error(),
            RuvelError(RuvelError::NulInText{}));
}

// ---------------------------------------------------------------------------------------------
// Applying write sets, meta rows, checkpoints

TEST(StoreApply, EmptyWriteSetCreatesNoTable) {
  TempDir dir;
  {
    Store store = open_ok(dir.file());
    apply_ok(store, {});
  }
  // Checked after the store is closed, on the file itself: neither the open nor an empty write set
  // may leave a table behind.
  EXPECT_TRUE(test::kv_tables(dir.file()).empty());
}

TEST(StoreApply, CreateTableMakesRowAndIndexTablesOfTheRightKinds) {
  TempDir dir;
  {
    Store store = open_ok(dir.file());
    EXPECT_FALSE(store.has_table("obj"));
    // One operation writes the catalog row, makes the row table and makes a table for each index.
    apply_ok(store, {create_op(object_table())});
    EXPECT_TRUE(store.has_table("obj"));
    EXPECT_EQ(*store.get_encoded(kCatalogTable, bytes_of("obj")), bytes_of(table_def_to_json(object_table())));
    // The unique index is a plain table: a multimap operation on it fails and leaves nothing.
    auto wrong = store.apply_write_set({{WriteOp::MultiPut{"i:obj:by_etag", text_key("e"), text_key("a")}}}, {});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is<RuvelError::Kv>()) << wrong.error().debug();
  }
  // p marks a plain table with one value per key, m a multimap. A unique index is plain because a
  // key there has one primary key; by_bucket may have many.
  const std::map<std::string, char> want{
      {"_ruvel_catalog", 'p'}, {"t:obj", 'p'}, {"i:obj:by_bucket", 'm'}, {"i:obj:by_etag", 'p'}};
  EXPECT_EQ(test::kv_tables(dir.file()), want);
}

TEST(StoreApply, PrimitiveOperations) {
  TempDir dir;
  Store store = open_ok(dir.file());
  const std::string idx = "i:obj:by_bucket";
  // Operations run in order. The pair b, 1 is put twice but kept once, the deletes of absent
  // entries do nothing, and the second put on k replaces the first. 2 is put before 1, yet the
  // index returns them sorted.
  apply_ok(store, {create_op(object_table()),
                   {WriteOp::MultiPut{idx, text_key("b"), text_key("2")}},
                   {WriteOp::MultiPut{idx, text_key("b"), text_key("1")}},
                   {WriteOp::MultiPut{idx, text_key("b"), text_key("1")}},
                   {WriteOp::MultiDelete{idx, text_key("b"), text_key("9")}},
                   {WriteOp::MultiDelete{idx, text_key("none"), text_key("9")}},
                   put_op("t:obj", text_key("k"), hex("00")),
                   put_op("t:obj", text_key("k"), hex("00 00")),
                   {WriteOp::Delete{"t:obj", text_key("absent")}}});
  EXPECT_EQ(*store.index_pks(idx, text_key("b")), (std::vector<Bytes>{text_key("1"), text_key("2")}));
  EXPECT_EQ(**store.get_encoded("t:obj", text_key("k")), hex("00 00"));
  // Deleting from a multimap removes one pair, so the key b keeps its other value.
  apply_ok(store, {{WriteOp::MultiDelete{idx, text_key("b"), text_key("1")}}, {WriteOp::Delete{"t:obj", text_key("k")}}});
  EXPECT_EQ(*store.index_pks(idx, text_key("b")), std::vector<Bytes>{text_key("2")});
  EXPECT_FALSE(*store.get_encoded("t:obj", text_key("k")));
}

TEST(StoreApply, FailedOperationLeavesNothingOfTheCall) {
  TempDir dir;
  Store store = open_ok(dir.file());
  apply_ok(store, {create_op(object_table())});
  TableDef other = two_key_table();
  struct Case {
    const char* name;
    WriteOp bad;
  };
  // Two ways for the key-value layer to refuse an operation: a multimap put on a plain table, and
  // a table without a name.
  const Case cases[] = {
      {"wrong kind", {WriteOp::MultiPut{"t:obj", text_key("x"), text_key("y")}}},
      {"empty table name", put_op("", text_key("x"), {})},
  };
  for (const Case& c : cases) {
    const MetaRow meta[] = {{"applied", hex("01")}};
    // The bad operation comes last, so a table creation and a row have already been handled when
    // it fails. The checks below look for them in the file and in the loaded catalog, and for the
    // meta row as well.
    auto r = store.apply_write_set({create_op(other), put_op("t:obj", text_key("1"), {}), c.bad}, meta);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is<RuvelError::Kv>()) << c.name << " " << r.error().debug();
    EXPECT_FALSE(*store.get_encoded("t:obj", text_key("1"))) << c.name;
    EXPECT_FALSE(*store.get_encoded(kCatalogTable, bytes_of("tk"))) << c.name;
    // has_table asks the catalog in memory, which must not get ahead of the file when the write is
    // rolled back.
    EXPECT_FALSE(store.has_table("tk")) << c.name;
    EXPECT_FALSE(*store.get_encoded(kMetaTable, bytes_of("applied"))) << c.name;
  }
}

TEST(StoreApply, MetaRowsAndDurableCheckpointCounter) {
  TempDir dir;
  {
    Store store = open_ok(dir.file());
    // put_meta with nothing to write still creates the meta table.
    ASSERT_TRUE(store.put_meta({}));
    const MetaRow meta[] = {{"applied", hex("05")}, {"membership", hex("aa")}};
    // Meta rows are written even when the write set itself is empty.
    apply_ok(store, {}, meta);
    const std::vector<std::string> keys{"applied", "never", "membership"};
    auto first = store.checkpoint_reading(keys);
    ASSERT_TRUE(first) << first.error().to_string();
    // Values come back in the order of the keys asked for, with an empty value for the key that
    // was never written.
    EXPECT_EQ(*first, (std::vector<std::optional<Bytes>>{hex("05"), std::nullopt, hex("aa")}));
    // The counter is eight bytes, lowest first, and goes up by one per checkpoint; the next
    // checkpoint moves it to 2 although it reads no keys.
    EXPECT_EQ(to_hex(**store.get_encoded(kMetaTable, bytes_of(kDurableCkptKey))), "01 00 00 00 00 00 00 00");
    ASSERT_TRUE(store.checkpoint_reading({}));
    EXPECT_EQ(to_hex(**store.get_encoded(kMetaTable, bytes_of(kDurableCkptKey))), "02 00 00 00 00 00 00 00");
    const MetaRow later[] = {{"applied", hex("06")}};
    ASSERT_TRUE(store.put_meta(later));
    EXPECT_EQ(**store.get_encoded(kMetaTable, bytes_of("applied")), hex("06"));
    // A damaged counter is reported, not reset.
    const MetaRow damaged[] = {{std::string(kDurableCkptKey), hex("01 02")}};
    // Two bytes cannot be an eight-byte counter. An ordinary meta row is enough to plant them,
    // since the counter lives in the same table.
    ASSERT_TRUE(store.put_meta(damaged));
    EXPECT_TRUE(store.checkpoint_reading({}).error().is<RuvelError::Codec>());
  }
  EXPECT_EQ(test::kv_tables(dir.file()).at("_ruvel_meta"), 'p');
}

// ---------------------------------------------------------------------------------------------
// Dumps and restores

TEST(StoreDumpForm, ByteFormAndDecoding) {
  EXPECT_EQ(to_hex(StoreDump{}.serialize()), "00");
  const StoreDump one{{{"t:x", {{hex("00 61 00"), hex("00")}}}}};
  // Reads as one table; a name of 3 bytes, t:x; one pair; a key of 3 bytes, 00 61 00; a value of 1
  // byte, 00. Keys and values carry lengths, so NUL bytes in them need no escaping.
  EXPECT_EQ(to_hex(one.serialize()), "01 03 74 3a 78 01 03 00 61 00 01 00");
  EXPECT_EQ(*StoreDump::decode(one.serialize()), one);
  // Covers input cut at several depths, a byte after the end, a name that is not UTF-8, and a
  // count whose varint is too long. They must all map to the same kind of error.
  for (std::string_view bad : {"", "01", "01 03 74 3a", "01 03 74 3a 78 01 03 00 61", "00 00",
                               "01 02 ff fe 00", "ff ff ff ff ff ff ff ff ff ff 01"}) {
    auto r = StoreDump::decode(hex(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<RuvelError::Serialization>()) << bad << " " << r.error().debug();
  }
}

TEST(StoreDumpTest, NewFileAndUnwrittenTable) {
  TempDir dir;
  Store store = open_ok(dir.file());
  const std::vector<std::string> keys{"applied"};
  auto empty = store.dump_consistent(keys);
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_hex(empty->first.serialize()), "00");
  // One value per key asked for, so an absent key still takes its place.
  EXPECT_EQ(empty->second, std::vector<std::optional<Bytes>>{std::nullopt});

  const MetaRow meta[] = {{"applied", hex("07")}};
  apply_ok(store, {create_op(object_table()), put_op("t:ghost", text_key("a"), {})}, meta);
  auto dump = store.dump_consistent(keys);
  ASSERT_TRUE(dump);
  // The dump holds the catalog and the row tables it names. The uncatalogued t:ghost, the index
  // tables and the meta table are left out, and the empty t:obj stays in with no pairs.
  ASSERT_EQ(dump->first.tables.size(), 2u);
  EXPECT_EQ(dump->first.tables[0].name, "_ruvel_catalog");
  EXPECT_EQ(dump->first.tables[1].name, "t:obj");
  EXPECT_TRUE(dump->first.tables[1].pairs.empty());
  EXPECT_EQ(dump->second, std::vector<std::optional<Bytes>>{hex("07")});
}

// The streamed dump is the byte form of the collected one, whatever the block boundaries fall
// on, and a sink that fails ends it with the sink's error.
TEST(StoreDumpTest, StreamedDumpIsTheSameBytes) {
  TempDir dir;
  Store store = open_ok(dir.file());
  const std::vector<std::string> keys{"applied", "absent"};
  // Returns the streamed bytes and the serialized collected dump as a pair. It uses EXPECT
  // throughout because a fatal assertion needs a function that returns void.
  auto streamed = [&](std::size_t* calls = nullptr) {
    Bytes out;
    auto values = store.dump_consistent_to(keys, [&](ByteView piece) -> std::expected<void, RuvelError> {
      out.insert(out.end(), piece.begin(), piece.end());
      if (calls != nullptr) ++*calls;
      return {};
    });
    EXPECT_TRUE(values) << values.error().debug();
    auto collected = store.dump_consistent(keys);
    EXPECT_TRUE(collected);
    if (values && collected) {
      // The meta values must agree between the two ways of dumping, not just the rows.
      EXPECT_EQ(*values, collected->second);
    }
    return std::pair{out, collected ? collected->first.serialize() : Bytes{}};
  };
  {
    auto [got, want] = streamed();
    EXPECT_EQ(to_hex(got), "00");
    EXPECT_EQ(got, want);
  }
  const MetaRow meta[] = {{"applied", hex("07")}};
  apply_ok(store, {create_op(object_table()), create_op(two_key_table())}, meta);
  // Values large enough that the rows span several blocks of the stream.
  const std::string big(300'000, 'v');
  std::vector<Row> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(object_row("k" + std::to_string(i), "b" + big, "e" + std::to_string(i), i));
  insert_rows(store, "obj", rows);
  std::size_t calls = 0;
  auto [got, want] = streamed(&calls);
  EXPECT_EQ(got, want);
  EXPECT_GT(calls, 1u);
  ASSERT_TRUE(StoreDump::decode(got));

  auto failed = store.dump_consistent_to(keys, [&](ByteView) -> std::expected<void, RuvelError> {
    // The sink refuses its first piece, and the caller must get that same error back unchanged.
    return std::unexpected(io_error("disk full"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), io_error("disk full"));
}

TEST(StoreRestore, IntoAnotherStoreGivesTheSameAnswers) {
  TempDir dir;
  Store source = open_ok(dir.file("source.db"));
  apply_ok(source, {create_op(object_table()), create_op(two_key_table())});
  insert_rows(source, "obj", {object_row("a", "b1", "e1", 1), object_row("b", "b1", std::nullopt, 2),
                              object_row("c", "b2", "e3", 3)});
  insert_rows(source, "tk", {{{"k1", Value::Text("x")}, {"k2", Value::Int(1)}}});
  auto dump = source.dump_consistent({});
  ASSERT_TRUE(dump);
  // Goes through the byte form, so the restore uses what another machine would receive and not the
  // objects in memory.
  auto decoded = StoreDump::decode(dump->first.serialize());
  ASSERT_TRUE(decoded);

  Store target = open_ok(dir.file("target.db"));
  // Sets the target's own counter to 1 before the restore, so the last check can tell whether it
  // was kept.
  ASSERT_TRUE(target.checkpoint_reading({}));
  const MetaRow meta[] = {{"applied", hex("09")}};
  ASSERT_TRUE(target.restore(*decoded, meta));
  EXPECT_EQ(target.catalog_snapshot(), source.catalog_snapshot());
  for (auto table : {"obj", "tk"}) EXPECT_EQ(*target.scan_full_rows(table), *source.scan_full_rows(table)) << table;
  // The index tables are not part of the dump, so equal answers mean that the restore rebuilt them
  // from the rows. b3 exists in neither store and compares two empty results.
  for (auto bucket : {"b1", "b2", "b3"})
    EXPECT_EQ(*target.index_pks("i:obj:by_bucket", text_key(bucket)), *source.index_pks("i:obj:by_bucket", text_key(bucket)));
  for (auto etag : {"e1", "e3"})
    EXPECT_EQ(*target.get_encoded("i:obj:by_etag", text_key(etag)), *source.get_encoded("i:obj:by_etag", text_key(etag)));
  EXPECT_EQ(**target.get_encoded(kMetaTable, bytes_of("applied")), hex("09"));
  // The checkpoint counter is the file's own and survives.
  EXPECT_EQ(to_hex(**target.get_encoded(kMetaTable, bytes_of(kDurableCkptKey))), "01 00 00 00 00 00 00 00");
}

TEST(StoreRestore, OverAStoreWithOtherRowsLeavesNoStaleIndexEntries) {
  TempDir dir;
  Store source = open_ok(dir.file("source.db"));
  apply_ok(source, {create_op(object_table())});
  insert_rows(source, "obj", {object_row("a", "b1", "e1", 1)});
  auto dump = source.dump_consistent({});

  Store target = open_ok(dir.file("target.db"));
  apply_ok(target, {create_op(object_table()), create_op(two_key_table())});
  // Chosen to collide with the source: old1 shares the bucket b1 with the new row, and old2 holds
  // the etag e1 that row a takes over. b9 and e1x belong to old rows alone and must vanish.
  insert_rows(target, "obj", {object_row("old1", "b1", "e1x", 1), object_row("old2", "b9", "e1", 2)});
  insert_rows(target, "tk", {{{"k1", Value::Text("x")}, {"k2", Value::Int(1)}}});
  ASSERT_TRUE(target.restore(dump->first, {}));

  EXPECT_EQ(ids_of(*target.scan_full_rows("obj")), std::vector<std::string>{"a"});
  EXPECT_EQ(*target.index_pks("i:obj:by_bucket", text_key("b1")), std::vector<Bytes>{text_key("a")});
  EXPECT_TRUE(target.index_pks("i:obj:by_bucket", text_key("b9"))->empty());
  // e1 led to old2 before the restore and must now lead to a.
  EXPECT_EQ(**target.get_encoded("i:obj:by_etag", text_key("e1")), text_key("a"));
  EXPECT_FALSE(*target.get_encoded("i:obj:by_etag", text_key("e1x")));
  // A table missing from the dump's catalog is out of reach; its rows stay in the file.
  EXPECT_FALSE(target.has_table("tk"));
  EXPECT_TRUE(*target.get_encoded("t:tk", key_of({Value::Int(1), Value::Text("x")})));
}

TEST(StoreRestore, UniqueIndexKeepsTheLaterRowAndIndexKindMayChange) {
  TempDir dir;
  Store store = open_ok(dir.file());
  apply_ok(store, {create_op(object_table())});
  insert_rows(store, "obj", {object_row("a", "b1", "e", 1)});
  // A dump whose definition turns by_bucket into a unique index and holds two rows of one bucket.
  TableDef changed = object_table();
  // Swaps both kinds: by_bucket goes from multimap to plain table and by_etag the other way, so
  // the restore has to recreate the two index tables and not merely empty them.
  changed.indexes[0].unique = true;
  changed.indexes[1].unique = false;
  Bytes row_b1, row_b2;
  {
    Row r1 = object_row("x", "same", "e", 1), r2 = object_row("y", "same", "e", 2);
    row_b1 = *encode_row(changed, r1);
    row_b2 = *encode_row(changed, r2);
  }
  // Built by hand because inserting two rows of one bucket under a unique index is not what a
  // normal write would be asked to do. The pairs are in key order, x before y.
  const StoreDump dump{{{"_ruvel_catalog", {{bytes_of("obj"), bytes_of(table_def_to_json(changed))}}},
                        {"t:obj", {{text_key("x"), row_b1}, {text_key("y"), row_b2}}}}};
  ASSERT_TRUE(store.restore(dump, {}));
  // Both rows give the index key "same" and the table holds one value per key, so the entry for y
  // replaces the one for x. No error is raised.
  EXPECT_EQ(**store.get_encoded("i:obj:by_bucket", text_key("same")), text_key("y"));
  EXPECT_EQ(*store.index_pks("i:obj:by_etag", text_key("e")), (std::vector<Bytes>{text_key("x"), text_key("y")}));
  EXPECT_EQ(*store.table_def("obj"), changed);
}

TEST(StoreRestore, FailuresChangeNothing) {
  TempDir dir;
  Store store = open_ok(dir.file());
  apply_ok(store, {create_op(object_table())});
  insert_rows(store, "obj", {object_row("a", "b1", "e1", 1)});
  const Catalog catalog = store.catalog_snapshot();
  const auto rows = *store.scan_full_rows("obj");
  const std::string json = table_def_to_json(object_table());

  TableDef nul_index = object_table();
  // The row encoding accepts a NUL in a text column that is not part of the key; it is refused
  // later, when the restore builds the by_bucket key.
  const Bytes nul_row = *encode_row(nul_index, object_row("z", std::string("b\0", 2), std::nullopt, 1));
  struct Case {
    const char* name;
    StoreDump dump;
    // Compared with the index of the error's alternative in RuvelError, so reordering the
    // alternatives changes these numbers.
    std::size_t error_case;
  };
  // In the first two cases an empty t:obj comes before the bad entry, so a restore that kept
  // partial work would show up as lost rows. The last case names an existing multimap as if it
  // were a row table.
  const std::vector<Case> cases = {
      {"catalog row not JSON", {{{"t:obj", {}}, {"_ruvel_catalog", {{bytes_of("obj"), bytes_of("nope")}}}}}, 9},
      {"empty table name", {{{"t:obj", {}}, {"", {}}}}, 8},
      {"undecodable row", {{{"_ruvel_catalog", {{bytes_of("obj"), bytes_of(json)}}}, {"t:obj", {{text_key("q"), hex("09")}}}}}, 7},
      {"NUL in an indexed text", {{{"_ruvel_catalog", {{bytes_of("obj"), bytes_of(json)}}}, {"t:obj", {{text_key("z"), nul_row}}}}}, 6},
      {"dumped name is a multimap", {{{"_ruvel_catalog", {{bytes_of("obj"), bytes_of(json)}}}, {"i:obj:by_bucket", {}}}}, 8},
  };
  for (const Case& c : cases) {
    // The meta row is sent along to check that it is dropped with the rest.
    auto r = store.restore(c.dump, std::vector<MetaRow>{{"applied", hex("01")}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().index(), c.error_case) << c.name << " " << r.error().debug();
    EXPECT_EQ(store.catalog_snapshot(), catalog) << c.name;
    EXPECT_EQ(*store.scan_full_rows("obj"), rows) << c.name;
    EXPECT_EQ(*store.index_pks("i:obj:by_bucket", text_key("b1")), std::vector<Bytes>{text_key("a")}) << c.name;
    EXPECT_FALSE(*store.get_encoded(kMetaTable, bytes_of("applied"))) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Crashes and power loss

// Write set n: ten rows of table "r" (id INT key, n INT indexed, pad TEXT) and meta "applied" = n.
constexpr int kRowsPerSet = 10;

TableDef crash_table() {
  // by_n is not unique, so one value of n leads to the ten rows of its write set.
  return table_def_or_die(TableDef::make(
             "r", {{"id", ColumnType::Int, true}, {"n", ColumnType::Int, true}, {"pad", ColumnType::Text, false}},
             {"id"}))
      .with_index("by_n", {"n"}, false);
}

Bytes le64(std::uint64_t v) {
  Bytes out(8);
  // Lowest byte first: 300 becomes 2c 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::uint64_t read_le64(const Bytes& b) {
  std::uint64_t v = 0;
  // Starts at the highest byte and shifts it up, undoing le64. at() throws if the value has fewer
  // than eight bytes.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(static_cast<std::size_t>(i));
  return v;
}

// Errors are returned and not asserted, because the power-loss test expects some of these calls to
// fail.
std::expected<std::size_t, RuvelError> apply_numbered(const Store& store, std::uint64_t n) {
  Txn txn(store);
  for (int i = 0; i < kRowsPerSet; ++i) {
    // The ids run from n * 10 to n * 10 + 9, so set 3 takes 30 to 39 and sets never overlap. That
    // is what lets the row count prove how many sets are present.
    Row row{{"id", Value::Int(static_cast<std::int64_t>(n * kRowsPerSet + i))},
            {"n", Value::Int(static_cast<std::int64_t>(n))},
            {"pad", Value::Text(std::string(150, static_cast<char>('a' + n % 26)))}};
    if (auto r = txn.insert("r", std::move(row)); !r) return std::unexpected(r.error());
  }
  // The position goes into the same call as the rows, so the two are committed together or not at
  // all.
  const MetaRow meta[] = {{"applied", le64(n)}};
  return store.apply_write_set(std::move(txn).into_write_set(), meta);
}

// The applied position of the file, after checking that the rows and the index hold exactly the
// write sets up to it.
std::uint64_t check_applied(const Store& store) {
  auto applied = store.get_encoded(kMetaTable, bytes_of("applied"));
  EXPECT_TRUE(applied);
  // A missing value means that no numbered set has been applied; the sets start at 1, so 0 is free
  // for this.
  const std::uint64_t n = applied && *applied ? read_le64(**applied) : 0;
  if (!store.has_table("r")) {
    // Without the table there can be no rows, so a stored position would be a broken state.
    EXPECT_EQ(n, 0u);
    return n;
  }
  auto rows = store.scan_full_rows("r");
  EXPECT_TRUE(rows);
  // At position 7 there must be exactly 70 rows: more would mean rows without their position,
  // fewer a position without its rows.
  EXPECT_EQ(rows->size(), n * kRowsPerSet);
  // The row count alone would miss a damaged index, so the ten entries of each set are counted
  // too. The lookup of n + 1 afterwards catches index entries from a set that was not committed.
  for (std::uint64_t k = 1; k <= n; ++k)
    EXPECT_EQ(store.index_pks("i:r:by_n", key_of({Value::Int(static_cast<std::int64_t>(k))}))->size(),
              static_cast<std::size_t>(kRowsPerSet));
  EXPECT_TRUE(store.index_pks("i:r:by_n", key_of({Value::Int(static_cast<std::int64_t>(n + 1))}))->empty());
  return n;
}

// Child side of the crash test: applies numbered write sets without durability, with a durable
// checkpoint every 5th, until killed.
TEST(StoreChild, DISABLED_ApplyUntilKilled) {
  const char* path = std::getenv("STORE_CHILD_PATH");
  ASSERT_NE(path, nullptr);
  Store store = open_ok(path);
  // Later rounds reuse the file, so the table is created just once and the numbering goes on from
  // the stored position.
  if (!store.has_table("r")) apply_ok(store, {create_op(crash_table())});
  auto applied = store.get_encoded(kMetaTable, bytes_of("applied"));
  std::uint64_t n = applied && *applied ? read_le64(**applied) : 0;
  for (;;) {
    ASSERT_TRUE(apply_numbered(store, ++n));
    if (n % 5 == 0) {
      ASSERT_TRUE(store.checkpoint_reading(std::vector<std::string>{"applied"}));
    }
    // Tells the parent that writing is under way; the first marker appears no later than 20 sets
    // after the start.
    if (n % 20 == 0) test::create_marker(std::string(path) + ".busy");
  }
}

TEST(StoreCrash, SigkillAtRandomPointsLeavesAConsistentFile) {
  TempDir dir;
  const auto path = dir.file();
  std::mt19937 rng(99);
  std::uint64_t last = 0;
  for (int round = 0; round < 6; ++round) {
    const std::string marker = path.string() + ".busy";
    // A marker left by the round before would end the wait at once, perhaps before the new child
    // has opened the store.
    std::filesystem::remove(marker);
    auto pid = test::spawn_self("StoreChild.DISABLED_ApplyUntilKilled", {{"STORE_CHILD_PATH", path.string()}});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::wait_for_marker(marker, 60'000));
    // The fixed seed repeats the delays, though the exact point of the kill still depends on
    // timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    ::kill(pid, SIGKILL);
    const int status = test::wait_child(pid);
    // A child that ended by itself, for instance on a failed assertion, did not test a kill, so
    // the round must not pass.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    {
      Store store = open_ok(path);
      const std::uint64_t n = check_applied(store);
      // The file is kept between rounds, so the position may stand still but never fall below what
      // an earlier round read from it.
      EXPECT_GE(n, last) << "round " << round;
      last = n;
    }
    // Runs after the scope above has closed the store, as the file is held while it is open.
    EXPECT_EQ(test::integrity_check(path), "ok") << "round " << round;
  }
  EXPECT_GT(last, 0u);
}

TEST(StorePowerLoss, FileHoldsAWholeStateAtOrAfterTheLastCheckpoint) {
  auto& vfs = test::PowerLossVfs::instance();
  const kv::Options options{test::PowerLossVfs::kName};
  std::mt19937_64 rng(77);
  for (int round = 0; round < 30; ++round) {
    TempDir dir;
    const auto path = dir.file();
    vfs.reset();
    // The two limits for the state found after the crash: durable is the last set covered by a
    // successful checkpoint, applied the last set whose call succeeded.
    std::uint64_t durable = 0, applied = 0;
    {
      Store store = open_ok(path, options);
      ASSERT_TRUE(store.put_meta({}));
      apply_ok(store, {create_op(crash_table())});
      // The table is made durable before the crash is armed, so the round can demand at its end
      // that the table exists.
      ASSERT_TRUE(store.checkpoint_reading({}));
      vfs.crash_after(std::uniform_int_distribution<std::int64_t>(1, 300)(rng));
      for (std::uint64_t n = 1; n <= 100; ++n) {
        // A failure is the expected end of the loop and not an error of the test. A failed set
        // does not raise applied, so it must not be visible later.
        if (!apply_numbered(store, n)) break;
        applied = n;
        // About one set in five is followed by a checkpoint, so there are usually sets in between
        // that may be lost.
        if (std::bernoulli_distribution(0.2)(rng)) {
          auto values = store.checkpoint_reading(std::vector<std::string>{"applied"});
          // A checkpoint that fails promises nothing, so durable stays at the earlier one.
          if (!values) break;
          durable = read_le64(*values->at(0));
          EXPECT_EQ(durable, n);
        }
      }
    }
    // Comes after the scope has closed the store, so no open handle remains when the file is put
    // into its state after the power loss.
    vfs.power_loss(rng, 0.5, 0.2);
    {
      Store store = open_ok(path, options);
      const std::uint64_t n = check_applied(store);
      // For example, with a checkpoint at 12 and sets applied up to 15, any state from 12 to 15 is
      // right, as long as check_applied finds it whole.
      EXPECT_GE(n, durable) << "round " << round;
      EXPECT_LE(n, applied) << "round " << round;
      EXPECT_TRUE(store.has_table("r"));
    }
    EXPECT_EQ(test::integrity_check(path), "ok") << "round " << round;
  }
}

TEST(StoreDumpTest, RowsAndMetaValuesAreOneStateWhileWritesGoOn) {
  TempDir dir;
  Store store = open_ok(dir.file());
  apply_ok(store, {create_op(crash_table())});
  std::atomic<bool> done{false};
  // The writer runs on its own thread and shares the store with the dumps below.
  auto writer = std::async(std::launch::async, [&] {
    for (std::uint64_t n = 1; n <= 150; ++n) {
      if (!apply_numbered(store, n)) return false;
    }
    done = true;
    return true;
  });
  int dumps = 0;
  const std::vector<std::string> keys{"applied"};
  // Dumps run back to back while the writer is busy, so they fall between different write sets.
  while (!done) {
    auto dump = store.dump_consistent(keys);
    ASSERT_TRUE(dump) << dump.error().to_string();
    // An absent value is position 0, the state before the first numbered set, and then the table
    // must have no rows.
    const std::uint64_t applied = dump->second[0] ? read_le64(*dump->second[0]) : 0;
    std::size_t rows = 0;
    for (const auto& table : dump->first.tables)
      if (table.name == "t:r") rows = table.pairs.size();
    // Rows and position have to come from one snapshot. If they were read one after the other, a
    // set committed in between could show 50 rows with position 4.
    EXPECT_EQ(rows, applied * kRowsPerSet);
    ++dumps;
  }
  EXPECT_TRUE(writer.get());
  // Makes sure that the comparison above ran at least once before the writer finished.
  EXPECT_GT(dumps, 0);
}

}  // namespace
}  // namespace ruvel
