/*
 * Checks how a transaction stages inserts, upserts, removals and new tables over a store, and
 * which operations end up in its write set. The fixture opens a store in a temporary directory,
 * and commit fills it with tables and rows before a test starts its own transactions. Table-driven
 * tests hand lists of steps to run, which plays them on a new transaction and compares either the
 * last error text or the summarized write set. The other tests drive a transaction directly to
 * look at encoded values, cascade depth, savepoints and the store after a write set is applied.
 * Taking the write set consumes the transaction, so it comes last.
 */
#include "ruvel/txn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "file_util.h"
#include "ruvel/codec.h"
#include "test_util.h"

namespace ruvel {
namespace {

using test::TempDir;
using Step = std::function<std::expected<void, RuvelError>(Txn&)>;

// A record type that only names its table, for Txn::remove.
template <std::size_t N>
struct Name {
  // N counts the literal's terminating NUL, which is copied too. "plain" gives N = 6, and Rec's
  // TABLE, built from a char pointer, stops at the NUL with length 5.
  char text[N];
  constexpr Name(const char (&v)[N]) { std::copy_n(v, N, text); }
};
// The table name is part of the type, so a test can write Rec<"plain"> without declaring a struct
// per table. The row conversions are stubs, because these tests pass rows directly and use Rec
// just for removal.
template <Name N>
struct Rec {
  static constexpr std::string_view TABLE{N.text};
  static TableDef table_def() { return {}; }
  Row to_row() const { return {}; }
  static std::expected<Rec, RuvelError> from_row(Row) { return Rec{}; }
};

TableDef def(std::string name, std::vector<ColumnDef> columns, std::vector<std::string> pk = {"id"}) {
  return table_def_or_die(TableDef::make(name, std::move(columns), std::move(pk)));
}
ColumnDef text(std::string name, bool not_null = false) { return {std::move(name), ColumnType::Text, not_null}; }
ColumnDef col(std::string name, ColumnType ty, bool not_null = false) { return {std::move(name), ty, not_null}; }

TableDef with_fk(TableDef d, std::string column, std::string ref, OnDelete on_delete) {
  // The key is added after TableDef::make has returned, so make never sees it. This lets a test
  // declare a reference to a table that is not there.
  d.foreign_keys.push_back({std::move(column), std::move(ref), on_delete});
  return d;
}

Value t(std::string s) { return Value::Text(std::move(s)); }
// Encodes a one-column TEXT key in the form the store's lookups take. The result is dereferenced
// unchecked, so s must be encodable, which rules out an embedded NUL.
Bytes text_key(std::string_view s) { return *encode_key(std::vector<Value>{t(std::string(s))}); }

// "Put t:item" for each operation, in order.
std::vector<std::string> summary(const WriteSet& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    // The last branch takes whatever alternative is left, so a new kind of operation would be
    // reported as MultiDelete until it gets a branch of its own.
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, WriteOp::CreateTable>) out.push_back("CreateTable " + o.def.name);
          else if constexpr (std::is_same_v<T, WriteOp::Put>) out.push_back("Put " + o.table);
          else if constexpr (std::is_same_v<T, WriteOp::Delete>) out.push_back("Delete " + o.table);
          else if constexpr (std::is_same_v<T, WriteOp::MultiPut>) out.push_back("MultiPut " + o.table);
          else out.push_back("MultiDelete " + o.table);
        },
        op.op);
  }
  return out;
}

// item: id TEXT key; name TEXT unique (u_name); tag TEXT indexed (by_tag); size INT not null;
// ts TIMESTAMP; flag BOOL; data BLOB.
TableDef item_table() {
  // name is nullable although its index is unique; the cases with missing unique values depend on
  // that.
  return def("item", {text("id", true), text("name"), text("tag"), col("size", ColumnType::Int, true),
                      col("ts", ColumnType::Timestamp), col("flag", ColumnType::Bool), col("data", ColumnType::Blob)})
      .with_index("u_name", {"name"}, true)
      .with_index("by_tag", {"tag"}, false);
}

Row item(std::string id, std::optional<std::string> name = std::nullopt, std::string tag = "g") {
  Row r{{"id", t(std::move(id))}, {"tag", t(std::move(tag))}, {"size", Value::Int(1)}};
  // Without a name the column is left out of the row altogether, not set to Null, and the row then
  // gets no u_name entry.
  if (name) r.emplace("name", t(std::move(*name)));
  return r;
}

// folder <- file (cascade, non-unique index) <- note (restrict, unique index); loose has a
// foreign key to folder without an index on it.
std::vector<TableDef> fk_tables() {
  // Both delete rules and both index kinds appear here, so removals are tested through a unique
  // and a non-unique index.
  return {def("folder", {text("id", true)}),
          with_fk(def("file", {text("id", true), text("folder")}), "folder", "folder", OnDelete::Cascade)
              .with_index("by_folder", {"folder"}, false),
          with_fk(def("note", {text("id", true), text("file")}), "file", "file", OnDelete::Restrict)
              .with_index("by_file", {"file"}, true)};
}

class TxnTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so no test sees rows from another. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    auto s = Store::open(dir_.file());
    ASSERT_TRUE(s) << s.error().to_string();
    store_.emplace(std::move(*s));
  }

  // Creates the tables and inserts the rows, committed to the store.
  void commit(const std::vector<TableDef>& tables, std::vector<std::pair<std::string, Row>> rows = {}) {
    // Tables are applied in a write set of their own before the rows are staged. The assertions
    // return from commit alone, so a calling test carries on after a failure here.
    Txn txn(*store_);
    for (const auto& d : tables) ASSERT_TRUE(txn.create_table(d));
    if (!tables.empty()) {
      ASSERT_TRUE(store_->apply_write_set(std::move(txn).into_write_set(), {}));
      // The old transaction was consumed by into_write_set, so the rows need a new one. With no
      // tables to create, the first transaction is still unused and serves for the rows.
      txn = Txn(*store_);
    }
    // Rows are staged in the given order within one transaction, so a referenced row must be
    // listed before the rows that point to it.
    for (auto& [table, row] : rows) {
      auto r = txn.insert(table, std::move(row));
      ASSERT_TRUE(r) << r.error().to_string();
    }
    ASSERT_TRUE(store_->apply_write_set(std::move(txn).into_write_set(), {}));
  }

  Store& store() { return *store_; }

  struct Case {
    std::string name;
    std::vector<Step> steps;           // all but the last must succeed
    std::optional<std::string> error;  // the last step's error text, or success
    // The default is a marker that turns the comparison off, while an empty list demands an empty
    // write set. The field is read only when the case expects success.
    std::vector<std::string> ops = {"(not checked)"};  // the write set after the steps
  };

  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // A new transaction per case, never applied to the store, keeps the cases independent: they
      // all start from what commit stored.
      Txn txn(store());
      std::expected<void, RuvelError> last;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        last = c.steps[i](txn);
        // With two steps, only step 0 is asserted here; the result of step 1 stays in last for the
        // checks below. A failed assertion leaves run, so later cases are skipped.
        if (i + 1 < c.steps.size()) {
          ASSERT_TRUE(last) << c.name << " step " << i << ": " << last.error().to_string();
        }
      }
      if (c.error) {
        ASSERT_FALSE(last) << c.name;
        EXPECT_EQ(last.error().to_string(), *c.error) << c.name;
      } else {
        EXPECT_TRUE(last) << c.name << ": " << last.error().to_string();
        if (c.ops != std::vector<std::string>{"(not checked)"}) {
          EXPECT_EQ(summary(std::move(txn).into_write_set()), c.ops) << c.name;
        }
      }
    }
  }

  // The factories capture by value, so a step stays usable after the row it was built from has
  // gone or changed.
  static Step insert(std::string table, Row row) {
    return [table, row](Txn& txn) { return txn.insert(table, row); };
  }
  static Step upsert(std::string table, Row row) {
    return [table, row](Txn& txn) { return txn.upsert(table, row); };
  }
  template <class E>
  static Step remove(std::string id) {
    return [id](Txn& txn) { return txn.template remove<E>(id); };
  }

 private:
  // Declared before store_, because members are destroyed in reverse order and the store must be
  // gone before its directory object is.
  TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(TxnTest, RowValidation) {
  commit({item_table(), def("nk", {text("id"), text("note")})});
  // Two errors in one row: an undeclared column and a text in size. The expected message names
  // zzz, which pins the order of the checks.
  Row extra = item("a");
  extra.emplace("zzz", Value::Int(1));
  extra["size"] = t("not a number");
  Row int_ts = item("a");
  int_ts.emplace("ts", Value::Int(5));
  Row ts_int = item("a");
  // The same number 5 is tried both ways, as Int in ts and as Timestamp in size, to show that
  // neither type is converted to the other.
  ts_int["size"] = Value::Timestamp(5);
  Row missing = item("a");
  missing.erase("size");
  Row null_size = item("a");
  null_size["size"] = Value::Null();
  Row bool_blob = item("a");
  bool_blob.emplace("flag", Value::Blob({1}));
  Row good = item("a");
  good.emplace("ts", Value::Timestamp(5));
  good.emplace("flag", Value::Bool(true));
  good.emplace("data", Value::Blob({0}));

  // Strings with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL. In nk the key column is declared nullable, yet a missing key is still refused. The good
  // row has no name, so its write set holds the row and its by_tag entry but nothing for u_name.
  run({
      {"undeclared column wins over a type error", {insert("item", extra)}, "unknown column zzz in table item"},
      {"Int in a Timestamp column", {insert("item", int_ts)}, "type mismatch for column ts: expected TIMESTAMP, got INT"},
      {"Timestamp in an Int column", {insert("item", ts_int)}, "type mismatch for column size: expected INT, got TIMESTAMP"},
      {"Blob in a Bool column", {insert("item", bool_blob)}, "type mismatch for column flag: expected BOOL, got BLOB"},
      {"absent not-null column", {insert("item", missing)}, "column size must not be NULL"},
      {"Null in a not-null column", {upsert("item", null_size)}, "column size must not be NULL"},
      {"nullable key column without a value", {insert("nk", {{"note", t("x")}})}, "column id must not be NULL"},
      {"NUL in the primary key", {insert("item", item(std::string("a\0b", 3)))}, "TEXT value contains forbidden NUL byte"},
      {"NUL in an indexed column", {insert("item", item("a", std::string("n\0", 2)))}, "TEXT value contains forbidden NUL byte"},
      {"unknown table", {insert("nope", item("a"))}, "unknown table: nope"},
      {"every type in its column", {insert("item", good)}, std::nullopt, {"Put t:item", "MultiPut i:item:by_tag"}},
  });

  // An omitted nullable column is written as a Null cell.
  Txn txn(store());
  ASSERT_TRUE(txn.insert("nk", {{"id", t("k")}}));
  const WriteSet ops = std::move(txn).into_write_set();
  // nk has no indexes, so the row's Put is the only operation.
  ASSERT_EQ(ops.size(), 1u);
  // The single byte belongs to note; the key column id adds nothing to the value.
  EXPECT_EQ(to_hex(std::get<WriteOp::Put>(ops[0].op).value), "00");
}

TEST_F(TxnTest, KeysAndUniqueIndexes) {
  commit({item_table()}, {{"item", item("stored", "taken", "g1")}});
  // The write set is a log and not a merged result: insert then upsert of one key keeps all eight
  // operations. The upsert drops the old index entries before adding new ones, which is why a row
  // may keep its own unique value. The row itself is not deleted first, as the second Put replaces
  // it.
  run({
      {"same key twice", {insert("item", item("a")), insert("item", item("a"))}, "primary key collision in table item"},
      {"key already stored", {insert("item", item("stored"))}, "primary key collision in table item"},
      {"insert then upsert of one key",
       {insert("item", item("a", "n1")), upsert("item", item("a", "n2"))},
       std::nullopt,
       {"Put t:item", "Put i:item:u_name", "MultiPut i:item:by_tag", "Delete i:item:u_name", "MultiDelete i:item:by_tag",
        "Put t:item", "Put i:item:u_name", "MultiPut i:item:by_tag"}},
      {"upsert of a stored row removes its stored entries first",
       {upsert("item", item("stored", "taken", "g2"))},
       std::nullopt,
       {"Delete i:item:u_name", "MultiDelete i:item:by_tag", "Put t:item", "Put i:item:u_name", "MultiPut i:item:by_tag"}},
      {"unique value twice in one transaction",
       {insert("item", item("a", "n")), insert("item", item("b", "n"))},
       "constraint violated: unique index u_name violated on table item"},
      {"unique value of a stored row", {insert("item", item("a", "taken"))},
       "constraint violated: unique index u_name violated on table item"},
      {"missing unique values never collide",
       {insert("item", item("a")), insert("item", item("b"))},
       std::nullopt,
       {"Put t:item", "MultiPut i:item:by_tag", "Put t:item", "MultiPut i:item:by_tag"}},
      {"upsert twice keeping the unique value", {upsert("item", item("a", "n")), upsert("item", item("a", "n"))}, std::nullopt},
  });
}

TEST_F(TxnTest, ForeignKeysAndTableCreation) {
  auto tables = fk_tables();
  // No table named ghost is ever created. Creating dangling still succeeds, and the error comes
  // only when a row with a non-Null ref is inserted.
  tables.push_back(with_fk(def("dangling", {text("id", true), text("ref")}), "ref", "ghost", OnDelete::Cascade));
  commit(tables, {{"folder", {{"id", t("f1")}}}});
  // Reference checks must see staged rows as well as stored ones, and Null skips them. Likewise,
  // the duplicate table check covers tables created earlier in the same transaction and tables in
  // the store.
  run({
      {"reference to a stored row", {insert("file", {{"id", t("x")}, {"folder", t("f1")}})}, std::nullopt},
      {"reference to a row staged earlier",
       {insert("folder", {{"id", t("f2")}}), insert("file", {{"id", t("x")}, {"folder", t("f2")}})}, std::nullopt},
      {"Null reference", {insert("file", {{"id", t("x")}, {"folder", Value::Null()}})}, std::nullopt},
      {"reference to a missing row", {upsert("file", {{"id", t("x")}, {"folder", t("nope")}})},
       "constraint violated: foreign key file.folder references a missing row in folder"},
      {"referenced table not in the catalog", {insert("dangling", {{"id", t("x")}, {"ref", t("r")}})}, "unknown table: ghost"},
      {"table created twice",
       {[](Txn& txn) { return txn.create_table(def("new", {text("id", true)})); },
        [](Txn& txn) { return txn.create_table(def("new", {text("id", true)})); }},
       "constraint violated: table new already exists"},
      {"table already in the store", {[](Txn& txn) { return txn.create_table(def("folder", {text("id", true)})); }},
       "constraint violated: table folder already exists"},
      {"insert into a table created in the transaction",
       {[](Txn& txn) { return txn.create_table(def("new", {text("id", true)}).with_index("u", {"id"}, true)); },
        insert("new", {{"id", t("a")}})},
       std::nullopt,
       {"CreateTable new", "Put t:new", "Put i:new:u"}},
  });
}

TEST_F(TxnTest, RemovalsAndCascades) {
  auto tables = fk_tables();
  // Sorts before "file", so its missing index is found before file's rows are visited.
  tables.push_back(with_fk(def("attic", {text("id", true), text("folder")}), "folder", "folder", OnDelete::Restrict));
  // The index on up matters: without it the removal would stop at the missing index instead of
  // following the reference.
  tables.push_back(with_fk(def("selfref", {text("id", true), text("up")}), "up", "selfref", OnDelete::Cascade)
                       .with_index("by_up", {"up"}, false));
  tables.push_back(def("plain", {text("id", true), text("v")}).with_index("u_v", {"v"}, true));
  // f1 precedes its files and b precedes n1, so references resolve during commit. s starts with a
  // Null up and is pointed at itself once it is stored.
  commit(tables, {{"folder", {{"id", t("f1")}}},
                  {"file", {{"id", t("a")}, {"folder", t("f1")}}},
                  {"file", {{"id", t("b")}, {"folder", t("f1")}}},
                  {"note", {{"id", t("n1")}, {"file", t("b")}}},
                  {"selfref", {{"id", t("s")}, {"up", Value::Null()}}},
                  {"plain", {{"id", t("p")}, {"v", t("x")}}}});
  // selfref row s references itself.
  {
    Txn txn(store());
    ASSERT_TRUE(txn.upsert("selfref", {{"id", t("s")}, {"up", t("s")}}));
    // This has to reach the store, because run opens new transactions that would not see a change
    // staged here.
    ASSERT_TRUE(store().apply_write_set(std::move(txn).into_write_set(), {}));
  }
  // Removing an absent row succeeds and stages nothing. That is why removing folder "nope" passes
  // while f1 fails: attic's missing index matters only once a row is found, even though attic
  // itself is empty. Row s keeps finding itself as its own referrer, so the depth limit ends the
  // recursion. Row b is held by n1, while a has no note and goes, index entry first.
  run({
      {"absent row", {remove<Rec<"plain">>("nope")}, std::nullopt, {}},
      {"row with its unique entry", {remove<Rec<"plain">>("p")}, std::nullopt, {"Delete i:plain:u_v", "Delete t:plain"}},
      {"restricted by a stored reference", {remove<Rec<"file">>("b")},
       "constraint violated: delete of file restricted: note still references it"},
      {"unreferenced row of a restricting table", {remove<Rec<"file">>("a")}, std::nullopt,
       {"MultiDelete i:file:by_folder", "Delete t:file"}},
      {"referencing table without an index on the column", {remove<Rec<"folder">>("nope"), remove<Rec<"folder">>("f1")},
       "constraint violated: no index on foreign key column attic.folder"},
      {"self reference", {remove<Rec<"selfref">>("s")}, "constraint violated: cascade delete too deep (cycle?)"},
      {"unknown table", {remove<Rec<"ghost">>("x")}, "unknown table: ghost"},
  });
}

TEST_F(TxnTest, CascadeDepth) {
  // c0 <- c1 <- ... <- c65, each cN.up referencing c(N-1) with cascade and an index.
  std::vector<TableDef> tables{def("c0", {text("id", true)})};
  for (int i = 1; i <= 65; ++i) {
    const std::string name = "c" + std::to_string(i);
    // Even levels get a unique index and odd levels a non-unique one, so the cascade alternates
    // between both kinds of lookup.
    tables.push_back(with_fk(def(name, {text("id", true), text("up")}), "up", "c" + std::to_string(i - 1), OnDelete::Cascade)
                         .with_index("by_up", {"up"}, i % 2 == 0));
  }
  std::vector<std::pair<std::string, Row>> rows{{"c0", {{"id", t("r")}}}};
  // Stops at c64, leaving c65 empty, so the deepest row is 64 levels below c0. This is the longest
  // chain expected to succeed.
  for (int i = 1; i <= 64; ++i) rows.push_back({"c" + std::to_string(i), {{"id", t("r")}, {"up", t("r")}}});
  commit(tables, rows);

  Txn txn(store());
  ASSERT_TRUE(txn.remove<Rec<"c0">>("r"));
  const WriteSet ops = std::move(txn).into_write_set();
  // Deepest first: every row's index entry and row, c64 up to c0.
  const auto s = summary(ops);
  // Levels c1 to c64 give two operations each, an index entry and a row; c0 has no index and gives
  // one, so 64 * 2 + 1 = 129.
  ASSERT_EQ(s.size(), 64u * 2 + 1);
  EXPECT_EQ(s[0], "Delete i:c64:by_up");  // unique index (even level)
  EXPECT_EQ(s[2], "MultiDelete i:c63:by_up");
  EXPECT_EQ(s[1], "Delete t:c64");
  EXPECT_EQ(s.back(), "Delete t:c0");

  // The removal applied, the chain is gone.
  ASSERT_TRUE(store().apply_write_set(ops, {}));
  // The outer dereference unwraps the call's result, and what is tested is whether a value was
  // found under the key.
  for (int i = 0; i <= 64; ++i)
    EXPECT_FALSE(*store().get_encoded("t:c" + std::to_string(i), text_key("r"))) << i;

  // One level more fails.
  rows.clear();
  rows.push_back({"c0", {{"id", t("r")}}});
  // Now c65 has a row too, giving 65 levels below c0, one past the limit.
  for (int i = 1; i <= 65; ++i) rows.push_back({"c" + std::to_string(i), {{"id", t("r")}, {"up", t("r")}}});
  // The tables are already in the store, and creating them again would fail, so only rows are
  // passed.
  commit({}, rows);
  Txn deep(store());
  EXPECT_EQ(deep.remove<Rec<"c0">>("r").error().to_string(), "constraint violated: cascade delete too deep (cycle?)");
}

TEST_F(TxnTest, RowReachedTwiceIsRemovedOnce) {
  // pair.a and pair.b both reference base with cascade.
  auto pair = def("pair", {text("id", true), text("a"), text("b")});
  pair.foreign_keys = {{"a", "base", OnDelete::Cascade}, {"b", "base", OnDelete::Cascade}};
  pair = std::move(pair).with_index("by_a", {"a"}, false).with_index("by_b", {"b"}, false);
  commit({def("base", {text("id", true)}), pair},
         {{"base", {{"id", t("x")}}}, {"pair", {{"id", t("p")}, {"a", t("x")}, {"b", t("x")}}}});
  Txn txn(store());
  ASSERT_TRUE(txn.remove<Rec<"base">>("x"));
  // Row p is reachable through by_a and by_b. The first visit removes the row and both index
  // entries, and the second must find it gone; otherwise its three deletions would be staged
  // twice.
  EXPECT_EQ(summary(std::move(txn).into_write_set()),
            (std::vector<std::string>{"MultiDelete i:pair:by_a", "MultiDelete i:pair:by_b", "Delete t:pair", "Delete t:base"}));
}

TEST_F(TxnTest, SavepointsUndoFailedOperations) {
  commit({item_table()}, {{"item", item("stored", "taken")}});
  Txn txn(store());
  ASSERT_TRUE(txn.insert("item", item("a", "n1")));
  // The expected write set comes from a second transaction with the same insert, because taking it
  // from txn would consume the transaction under test.
  const WriteSet before = [&] {
    Txn copy(store());
    EXPECT_TRUE(copy.insert("item", item("a", "n1")));
    return std::move(copy).into_write_set();
  }();

  const Savepoint sp = txn.savepoint();
  // Fails on its unique value after the row's Put is staged.
  EXPECT_FALSE(txn.insert("item", item("b", "n1")));
  // The failed insert does not clean up after itself; the caller returns to the savepoint to drop
  // what was staged.
  txn.rollback_to(sp);
  // A failed upsert of the first row: its index deletes are staged, then the unique check fails.
  const Savepoint sp2 = txn.savepoint();
  // "taken" belongs to the stored row, so the check fails after a's claim on n1 has been
  // withdrawn. The rollback has to bring that claim back.
  EXPECT_FALSE(txn.upsert("item", item("a", "taken")));
  txn.rollback_to(sp2);
  // a still holds n1 after the rollback.
  const Savepoint sp_taken = txn.savepoint();
  // A collision here proves that n1 is claimed again; a rollback that dropped only operations
  // would let z take it.
  EXPECT_EQ(txn.insert("item", item("z", "n1")).error().to_string(),
            "constraint violated: unique index u_name violated on table item");
  txn.rollback_to(sp_taken);

  // Fails on its tag after its unique value was taken: the value is free again afterwards.
  const Savepoint sp_nul = txn.savepoint();
  // The name n5 is claimed before the tag's NUL is found, so this rollback must release a unique
  // value, the reverse of the case above.
  EXPECT_EQ(txn.insert("item", item("d", "n5", std::string("x\0", 2))).error(), RuvelError(RuvelError::NulInText{}));
  txn.rollback_to(sp_nul);

  const Savepoint sp3 = txn.savepoint();
  // Succeeds only if n5 was released along with d.
  ASSERT_TRUE(txn.insert("item", item("e", "n5")));
  // After the rollbacks: the key b and the value n1 of a are as before.
  ASSERT_TRUE(txn.insert("item", item("b", "n2")));
  ASSERT_TRUE(txn.upsert("item", item("a", "n1")));  // a's pending row is intact: n1 is its own
  // n2 now belongs to the staged row b, so uniqueness is still enforced after several rollbacks.
  EXPECT_FALSE(txn.insert("item", item("c", "n2")));
  // Undoes the successful work on e, b and a together with the failed insert of c.
  txn.rollback_to(sp3);
  // Compares complete operations, keys and values included, where a summary would show just kinds
  // and table names.
  EXPECT_EQ(std::move(txn).into_write_set(), before);
}

TEST_F(TxnTest, WriteSetAppliesToTheStore) {
  commit({item_table()}, {{"item", item("a", "n", "g")}, {"item", item("b", std::nullopt, "g")}});
  Txn txn(store());
  // Changes both indexed columns of a: name from n to m and tag from g to h, so old entries must
  // go and new ones appear in both indexes.
  ASSERT_TRUE(txn.upsert("item", item("a", "m", "h")));
  ASSERT_TRUE(txn.remove<Rec<"item">>("b"));
  ASSERT_TRUE(store().apply_write_set(std::move(txn).into_write_set(), {}));
  EXPECT_EQ(*store().index_pks("i:item:by_tag", text_key("h")), std::vector<Bytes>{text_key("a")});
  // Both rows had tag g; a moved to h and b was removed, so the list is empty, which is a
  // successful result and not an error.
  EXPECT_TRUE(store().index_pks("i:item:by_tag", text_key("g"))->empty());
  EXPECT_FALSE(*store().get_encoded("i:item:u_name", text_key("n")));
  // The second dereference takes the value found: a unique index entry stores the encoded primary
  // key of its row.
  EXPECT_EQ(**store().get_encoded("i:item:u_name", text_key("m")), text_key("a"));
  EXPECT_FALSE(*store().full_row("item", text_key("b")));
}

}  // namespace
}  // namespace ruvel
