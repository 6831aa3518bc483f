// Applying write sets of 256 object-shaped upserts to the store file, against the same rows put
// into an equivalent raw SQLite table with prepared statements, 256 rows per transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ruvel/catalog.h"
#include "ruvel/codec.h"
#include "ruvel/entity.h"
#include "ruvel/store.h"
#include "ruvel/txn.h"
#include "testing/temp_dir.h"

namespace {

using namespace ruvel;

constexpr int kBatch = 256;

using quorv::testing::TempDir;

// Shaped like the object table: a text key of about 60 bytes, one non-unique index (bucket),
// rows of about 200 bytes.
TableDef object_table() {
  return table_def_or_die(TableDef::make("obj",
                                         {{"id", ColumnType::Text, true},
                                          {"bucket", ColumnType::Text, true},
                                          {"key", ColumnType::Text, true},
                                          {"size", ColumnType::Int, true},
                                          {"etag", ColumnType::Text, true},
                                          {"content_type", ColumnType::Text, true},
                                          {"manifest", ColumnType::Text, true},
                                          {"created", ColumnType::Timestamp, true}},
                                         {"id"}))
      .with_index("by_bucket", {"bucket"}, false);
}

struct Object {
  std::string id, bucket, key, etag, content_type, manifest;
  std::int64_t size, created;
};

// Object n, keys in a scattered order as clients write them.
Object object(std::uint64_t n) {
  const std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  char key[64];
  std::snprintf(key, sizeof key, "photos/2026/%016llx/image-%08llu.jpeg",
                static_cast<unsigned long long>(h), static_cast<unsigned long long>(n));
  Object o;
  o.bucket = "bucket-" + std::to_string(n % 16);
  o.key = key;
  o.id = o.bucket + "/" + o.key;
  o.size = static_cast<std::int64_t>(n * 7919 % 10'000'000);
  o.etag = "0123456789abcdef0123456789abcdef";
  o.content_type = "image/jpeg";
  o.manifest = "[{\"pg\":" + std::to_string(n % 64) + ",\"id\":\"" + std::to_string(h) + "\",\"len\":123}]";
  o.created = 1'765'000'000'000 + static_cast<std::int64_t>(n);
  return o;
}

Row to_row(const Object& o) {
  return {{"id", Value::Text(o.id)},           {"bucket", Value::Text(o.bucket)},
          {"key", Value::Text(o.key)},         {"size", Value::Int(o.size)},
          {"etag", Value::Text(o.etag)},       {"content_type", Value::Text(o.content_type)},
          {"manifest", Value::Text(o.manifest)}, {"created", Value::Timestamp(o.created)}};
}

Store open_store(const TempDir& dir) {
  auto store = Store::open(dir.file("store.db"));
  if (!store) std::abort();
  Txn txn(*store);
  if (!txn.create_table(object_table())) std::abort();
  if (!store->apply_write_set(std::move(txn).into_write_set(), {})) std::abort();
  return *store;
}

WriteSet batch_write_set(const Store& store, std::uint64_t first) {
  Txn txn(store);
  for (std::uint64_t n = first; n < first + kBatch; ++n) {
    if (!txn.upsert("obj", to_row(object(n)))) std::abort();
  }
  return std::move(txn).into_write_set();
}

Bytes applied_meta(std::uint64_t n) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

// The apply path alone: write sets built beforehand, applied with their meta row.
void BM_ApplyWriteSet(benchmark::State& state) {
  TempDir dir;
  Store store = open_store(dir);
  std::uint64_t next = 0, entry = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const WriteSet ops = batch_write_set(store, next);
    next += kBatch;
    const std::vector<MetaRow> meta{{"applied", applied_meta(++entry)}};
    state.ResumeTiming();
    if (!store.apply_write_set(ops, meta)) state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ApplyWriteSet)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// What a group commit costs end to end: staging 256 upserts in a transaction (which reads the
// store for each row) and applying its write set.
void BM_TxnAndApply(benchmark::State& state) {
  TempDir dir;
  Store store = open_store(dir);
  std::uint64_t next = 0, entry = 0;
  for (auto _ : state) {
    const WriteSet ops = batch_write_set(store, next);
    next += kBatch;
    const std::vector<MetaRow> meta{{"applied", applied_meta(++entry)}};
    if (!store.apply_write_set(ops, meta)) state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TxnAndApply)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// One point read of a stored row (each read is its own read transaction).
void BM_FullRow(benchmark::State& state) {
  TempDir dir;
  Store store = open_store(dir);
  constexpr std::uint64_t kRows = 20'000;
  for (std::uint64_t n = 0; n < kRows; n += kBatch) {
    if (!store.apply_write_set(batch_write_set(store, n), {})) std::abort();
  }
  std::uint64_t i = 0;
  for (auto _ : state) {
    const Bytes pk = *encode_key(std::vector<Value>{Value::Text(object(i++ * 7 % kRows).id)});
    auto row = store.full_row("obj", pk);
    if (!row || !*row) state.SkipWithError("row missing");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err);
    std::abort();
  }
}

// The same rows in an equivalent table of plain SQLite: same journal, sync level and cache.
void BM_RawSqlite(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.file("raw.db").c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=NORMAL");
  exec(db, "PRAGMA cache_size=-32768");
  exec(db,
       "CREATE TABLE obj(id TEXT PRIMARY KEY, bucket TEXT NOT NULL, key TEXT NOT NULL, size INTEGER NOT NULL,"
       " etag TEXT NOT NULL, content_type TEXT NOT NULL, manifest TEXT NOT NULL, created INTEGER NOT NULL)"
       " WITHOUT ROWID");
  exec(db, "CREATE INDEX by_bucket ON obj(bucket)");
  exec(db, "CREATE TABLE meta(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID");
  sqlite3_stmt *put = nullptr, *meta = nullptr, *begin = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO obj VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", -1, &put, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta VALUES('applied',?1)", -1, &meta, nullptr);
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  auto step = [&](sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(st);
  };
  std::uint64_t next = 0, entry = 0;
  std::vector<Object> objects;
  for (auto _ : state) {
    state.PauseTiming();
    objects.clear();
    for (int i = 0; i < kBatch; ++i) objects.push_back(object(next++));
    const Bytes applied = applied_meta(++entry);
    state.ResumeTiming();
    step(begin);
    for (const Object& o : objects) {
      sqlite3_bind_text(put, 1, o.id.data(), static_cast<int>(o.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(put, 2, o.bucket.data(), static_cast<int>(o.bucket.size()), SQLITE_STATIC);
      sqlite3_bind_text(put, 3, o.key.data(), static_cast<int>(o.key.size()), SQLITE_STATIC);
      sqlite3_bind_int64(put, 4, o.size);
      sqlite3_bind_text(put, 5, o.etag.data(), static_cast<int>(o.etag.size()), SQLITE_STATIC);
      sqlite3_bind_text(put, 6, o.content_type.data(), static_cast<int>(o.content_type.size()), SQLITE_STATIC);
      sqlite3_bind_text(put, 7, o.manifest.data(), static_cast<int>(o.manifest.size()), SQLITE_STATIC);
      sqlite3_bind_int64(put, 8, o.created);
      step(put);
    }
    sqlite3_bind_blob(meta, 1, applied.data(), static_cast<int>(applied.size()), SQLITE_STATIC);
    step(meta);
    step(commit);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (sqlite3_stmt* st : {put, meta, begin, commit}) sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
