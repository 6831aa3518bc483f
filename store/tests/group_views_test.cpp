// The summaries the store keeps in memory per value of a text column: they must always equal what
// the rows say, read afresh, whether a write came before or after a value was first asked about,
// whether the value is found through an index or by reading the table, and across a restore.
#include "ruvel/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_util.h"
#include "ruvel/entity.h"
#include "ruvel/txn.h"

namespace ruvel {
namespace {

using test::TempDir;

// id TEXT key, bucket TEXT, size INT, with or without an index on bucket.
template <bool Indexed>
struct Obj {
  // The two variants need different table names as well as definitions; the tests reach the table
  // through E::TABLE and so run unchanged on either.
  static constexpr std::string_view TABLE = Indexed ? "obj" : "plain";
  std::string id;
  std::string bucket;
  std::int64_t size = 0;

  static TableDef table_def() {
    TableDef def = table_def_or_die(TableDef::make(TABLE,
                                                   {{"id", ColumnType::Text, true},
                                                    {"bucket", ColumnType::Text, true},
                                                    {"size", ColumnType::Int, true}},
                                                   {"id"}));
    if constexpr (Indexed) return std::move(def).with_index("by_bucket", {"bucket"}, false);
    return def;
  }
  Row to_row() const {
    return Row{{"id", Value::Text(id)}, {"bucket", Value::Text(bucket)}, {"size", Value::Int(size)}};
  }
  static std::expected<Obj, RuvelError> from_row(Row row) {
    Obj o;
    auto id = take_field<std::string>(row, "id");
    auto bucket = take_field<std::string>(row, "bucket");
    auto size = take_field<std::int64_t>(row, "size");
    // All three fields are read before the check, and any failure becomes the same error, so the
    // cause of a bad field is not passed on.
    if (!id || !bucket || !size) return std::unexpected(RuvelError::Codec{"bad row"});
    o.id = std::move(*id);
    o.bucket = std::move(*bucket);
    o.size = *size;
    return o;
  }
};

// Aborts when the open fails, because there is no Store to return and an ASSERT cannot be used in
// a function that returns a value.
Store open_ok(const std::filesystem::path& path) {
  auto store = Store::open(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
  if (!store) std::abort();
  return *store;
}

// Consumes the transaction: its changes reach the store only as the write set applied here. The
// ASSERT leaves this helper, not the test that called it.
void commit(const Store& store, Txn txn) {
  auto r = store.apply_write_set(std::move(txn).into_write_set(), {});
  ASSERT_TRUE(r) << r.error().to_string();
}

template <class E>
void create(const Store& store) {
  Txn txn(store);
  ASSERT_TRUE(txn.create_table(E::table_def()));
  commit(store, std::move(txn));
}

// One write set: the rows put, then the ids removed.
template <class E>
void write(const Store& store, const std::vector<E>& put, const std::vector<std::string>& removed = {}) {
  Txn txn(store);
  for (const E& row : put) ASSERT_TRUE(txn.upsert(E::TABLE, row.to_row()));
  for (const std::string& id : removed) ASSERT_TRUE(txn.remove<E>(id));
  commit(store, std::move(txn));
}

// What one value of the grouping column adds up to. A sum of nullopt means the total does not fit
// a signed 64-bit number; the keys are still valid then.
struct Summary {
  std::optional<std::int64_t> sum;
  std::vector<Bytes> keys;
  bool operator==(const Summary&) const = default;
};

// What the rows say, read afresh.
template <class E>
Summary truth(const Store& store, const std::string& bucket) {
  // The sum starts at 0 and not at nullopt, so a bucket without rows is expected to answer 0 and
  // no keys.
  Summary s{0, {}};
  auto rows = store.scan_full_rows(E::TABLE);
  EXPECT_TRUE(rows);
  for (auto& [pk, full] : rows.value_or(std::vector<KeyedRow>{})) {
    const Row row = to_row(full);
    if (*row.at("bucket").if_text() != bucket) continue;
    *s.sum += *row.at("size").if_int();
    // Keys are collected in scan order and later compared as vectors, so group_keys() has to
    // return them in that same order.
    s.keys.push_back(pk);
  }
  return s;
}

template <class E>
Summary kept(const Store& store, const std::string& bucket) {
  // Asks two separate questions, so sum and keys belong together only while no other thread
  // writes. An error in either is recorded as a test failure, and an empty answer takes its place.
  auto sum = store.group_sum(E::TABLE, "bucket", bucket, "size");
  auto keys = store.group_keys(E::TABLE, "bucket", bucket);
  EXPECT_TRUE(sum && keys) << bucket;
  return {sum.value_or(std::nullopt), keys.value_or(std::vector<Bytes>{})};
}

template <class E>
class GroupViews : public ::testing::Test {};
using Tables = ::testing::Types<Obj<true>, Obj<false>>;
// Runs each typed test twice, once on the table with an index on bucket and once on the one
// without.
TYPED_TEST_SUITE(GroupViews, Tables);

TYPED_TEST(GroupViews, FollowEveryWrite) {
  using E = TypeParam;
  TempDir dir;
  const Store store = open_ok(dir.file());
  create<E>(store);
  // "ab" starts with "a", so a lookup that matched by prefix would mix the two buckets. "c" and
  // "ab" have no rows at the first check, which leaves them asked about while empty.
  const std::vector<std::string> buckets{"a", "b", "c", "ab"};
  const auto check = [&](std::string_view step) {
    for (const auto& b : buckets) EXPECT_EQ(kept<E>(store, b), truth<E>(store, b)) << step << ": " << b;
  };
  write<E>(store, {{"1", "a", 5}, {"2", "a", 7}, {"3", "b", 1}});
  check("first questions");
  struct Step {
    std::string_view name;
    std::vector<E> put;
    std::vector<std::string> removed;
  };
  // The first check has asked about every bucket, so from here on the writes must update known
  // summaries. At first a sums to 12 and b to 1. Moving row 1 to b with size 6 gives 7 and 7,
  // shrinking row 2 to 1 leaves a at 1, and removing row 3 leaves b at 6.
  const Step steps[] = {
      {"a row in a value asked about while empty", {{"4", "c", 3}}, {}},
      {"a row moves and grows", {{"1", "b", 6}}, {}},
      {"a row shrinks", {{"2", "a", 1}}, {}},
      {"removed", {}, {"3"}},
      {"removed and put back elsewhere in one write set", {{"2", "ab", 9}}, {"2"}},
      {"put back where it was", {{"2", "a", 4}}, {}},
      {"removing an absent row", {}, {"nothing"}},
  };
  for (const Step& s : steps) {
    write<E>(store, s.put, s.removed);
    // Checks all buckets, not just those the step touched, so a change booked to the wrong one
    // shows up.
    check(s.name);
  }
}

TYPED_TEST(GroupViews, ARestoreIsReadAgain) {
  using E = TypeParam;
  TempDir dir;
  const Store store = open_ok(dir.file("a.db"));
  create<E>(store);
  write<E>(store, {{"1", "a", 5}});
  // Asking now puts a summary for "a" in memory before the restore; otherwise the later question
  // would be a first one and could not reveal a stale answer.
  EXPECT_EQ(kept<E>(store, "a"), truth<E>(store, "a"));

  const Store other = open_ok(dir.file("b.db"));
  create<E>(other);
  write<E>(other, {{"7", "a", 70}, {"8", "a", 80}, {"9", "b", 1}});
  auto dump = other.dump_consistent({});
  ASSERT_TRUE(dump);
  ASSERT_TRUE(store.restore(dump->first, {}));
  // The expected side is read from the other store, whose dump was restored, so the check covers
  // the restored rows and the summaries together.
  for (const char* b : {"a", "b"}) EXPECT_EQ(kept<E>(store, b), truth<E>(other, b)) << b;
  // The restore replaced the old rows, so row 1 counts as new and the sum is 70 + 80 + 5 = 155.
  write<E>(store, {{"1", "a", 5}});
  EXPECT_EQ(kept<E>(store, "a").sum, 155);
}

TEST(GroupViews, ColumnsOfOtherTypesAreRefused) {
  using E = Obj<true>;
  TempDir dir;
  const Store store = open_ok(dir.file());
  create<E>(store);
  // Grouping takes a text column and summing an integer one. Both columns exist here, but one of
  // the wrong type is reported as UnknownColumn, the same as a missing one.
  EXPECT_TRUE(store.group_sum("obj", "bucket", "a", "bucket").error().is<RuvelError::UnknownColumn>());
  EXPECT_TRUE(store.group_sum("obj", "size", "a", "size").error().is<RuvelError::UnknownColumn>());
  EXPECT_TRUE(store.group_sum("obj", "bucket", "a", "").error().is<RuvelError::UnknownColumn>());
  EXPECT_TRUE(store.group_keys("obj", "nope", "a").error().is<RuvelError::UnknownColumn>());
  EXPECT_TRUE(store.group_keys("none", "bucket", "a").error().is<RuvelError::UnknownTable>());
}

TEST(GroupViews, SumsOutsideTheSignedRangeAreNoNumber) {
  using E = Obj<true>;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  TempDir dir;
  const Store store = open_ok(dir.file());
  create<E>(store);
  write<E>(store, {{"1", "a", kMax}, {"2", "a", kMax}});
  // The question succeeds and carries nullopt in place of a number. truth() is not used here,
  // because its own 64-bit addition would overflow.
  EXPECT_EQ(kept<E>(store, "a").sum, std::nullopt);
  // Replacing row 2 brings the exact total back to kMax - kMax = 0. This works only if the store
  // kept the true total while it was out of range, or reads the rows again.
  write<E>(store, {{"2", "a", -kMax}});
  EXPECT_EQ(kept<E>(store, "a").sum, 0);
}

// Values asked about for the first time while write sets are applied on another thread: each write
// set is counted once, either in the rows the first read sees or as a change after it.
TEST(GroupViews, FirstQuestionsBesideWrites) {
  using E = Obj<true>;
  TempDir dir;
  const Store store = open_ok(dir.file());
  create<E>(store);
  constexpr int kBuckets = 12;
  const auto bucket = [](std::uint64_t n) { return "b" + std::to_string(n % kBuckets); };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A fixed seed keeps the writes the same in every run; only their timing against the questions
    // varies. With 300 ids and 12 buckets, rows are often overwritten and moved between buckets.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 400; ++round) {
      std::vector<E> put;
      for (int i = 0; i < 4; ++i) {
        put.push_back({std::to_string(rng() % 300), bucket(rng()), static_cast<std::int64_t>(rng() % 1000)});
      }
      write<E>(store, put, {std::to_string(rng() % 300)});
    }
    done = true;
  });
  // The first 12 passes ask about each bucket for the first time while the writer may be at work.
  // Only success is checked, as the right answer changes from one write to the next.
  for (std::uint64_t n = 0; !done; ++n) {
    const std::string b = bucket(n);
    EXPECT_TRUE(store.group_sum(E::TABLE, "bucket", b, "size"));
    EXPECT_TRUE(store.group_keys(E::TABLE, "bucket", b));
  }
  // kept() and truth() read at different moments, so they can be compared only once the writer has
  // finished.
  writer.join();
  for (std::uint64_t n = 0; n < kBuckets; ++n) {
    EXPECT_EQ(kept<E>(store, bucket(n)), truth<E>(store, bucket(n))) << bucket(n);
  }
}

}  // namespace
}  // namespace ruvel
