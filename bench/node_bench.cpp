// Row upserts through Node::upsert on a one-voter node with real files, with 1, 16 and 256
// concurrent writers (each awaits its own rows one by one), against the same rows put into plain
// SQLite in 256-row durable transactions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/oneshot.h"
#include "ruvel/entity.h"
#include "ruvel/node.h"
#include "testing/temp_dir.h"

namespace {

using namespace ruvel;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using quorv::testing::TempDir;

// Object-shaped rows: a text key of about 60 bytes, a bucket with a non-unique index, about 200
// bytes in all.
struct Obj {
  static constexpr std::string_view TABLE = "obj";
  std::string id, bucket, etag, manifest;
  std::int64_t size = 0;

  // The id is the primary key and by_bucket a second, non-unique index, the same shape the plain
  // SQLite benchmark creates by hand, so both sides maintain two indexes per row.
  static TableDef table_def() {
    return table_def_or_die(TableDef::make(TABLE,
                                           {{"id", ColumnType::Text, true},
                                            {"bucket", ColumnType::Text, true},
                                            {"size", ColumnType::Int, true},
                                            {"etag", ColumnType::Text, true},
                                            {"manifest", ColumnType::Text, true}},
                                           {"id"}))
        .with_index("by_bucket", {"bucket"}, false);
  }
  Row to_row() const {
    return {{"id", Value::Text(id)},
            {"bucket", Value::Text(bucket)},
            {"size", Value::Int(size)},
            {"etag", Value::Text(etag)},
            {"manifest", Value::Text(manifest)}};
  }
  static std::expected<Obj, RuvelError> from_row(Row) { return Obj{}; }
};

// Builds row n from n alone, so both benchmarks write identical rows. The odd multiplier maps
// different n to different h modulo 2^64, which scatters the keys over the keyspace instead of
// appending them in order.
Obj object(std::uint64_t n) {
  const std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  // The longest key fits: 12 + 16 + 7 + 5 fixed characters and at most 20 digits of n make 60,
  // plus the terminator.
  char key[64];
  std::snprintf(key, sizeof key, "photos/2026/%016llx/image-%08llu.jpeg",
                static_cast<unsigned long long>(h), static_cast<unsigned long long>(n));
  Obj o;
  o.bucket = "bucket-" + std::to_string(n % 16);
  o.id = o.bucket + "/" + key;
  // Stays below 10,000,000: n = 2000 gives 15,838,000, which wraps to 5,838,000.
  o.size = static_cast<std::int64_t>(n * 7919 % 10'000'000);
  o.etag = "0123456789abcdef0123456789abcdef";
  o.manifest = "[{\"pg\":" + std::to_string(n % 64) + ",\"id\":\"" + std::to_string(h) +
               "\",\"len\":123}]";
  return o;
}

// A one-voter node on a temporary directory, leading, with the table created.
struct Bench {
  // Members are destroyed in reverse order, so the directory outlives the node and the io_context
  // that use it.
  TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Declared after the work guard, without which run() could return at once for lack of work. The
  // thread already runs when the constructor body starts, which run() below depends on.
  std::thread runner{[this] { io.run(); }};
  std::unique_ptr<Node> node;

  // Blocks the caller until the coroutine has finished on the runner thread, so a body may capture
  // the caller's locals by reference. Calling it from the runner thread would deadlock, as that
  // single thread would wait for itself.
  template <class F>
  void run(F body) {
    std::promise<void> done;
    asio::co_spawn(io, std::move(body), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
  }

  Bench() {
    run([this]() -> asio::awaitable<void> {
      NodeConfig config{.id = 1,
                        .listener = asio::ip::tcp::acceptor(
                            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                        .data_dir = dir.path()};
      auto built = co_await Node::build(std::move(config));
      if (!built) std::abort();
      node = std::move(*built);
      // The listener was bound to port 0, so the real port is known only from the built node.
      std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters{{1, node->addr()}};
      if (!co_await node->initialize_voters(voters)) std::abort();
      if (!co_await node->wait_for_leader(10s)) std::abort();
      node->set_write_timeout(10s);
      auto created = co_await node->create_table(Obj::table_def());
      // Waits until the table creation is applied, so that the first timed upsert finds the table.
      if (!created || !co_await node->wait_applied(*created, 10s)) std::abort();
    });
  }
  ~Bench() {
    // Shutdown is a coroutine and needs the loop still running. Only after it may the node go and
    // the guard be released; run() then returns once no work is left, and the join can finish.
    run([this]() -> asio::awaitable<void> { co_await node->shutdown(); });
    node.reset();
    work.reset();
    runner.join();
  }
};

void BM_NodeUpsert(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  // With 16 writers each one awaits 256 rows per iteration, with 256 writers 16 rows; a lone
  // writer gets 64 to keep its iterations short.
  const int rows_per_iteration = writers == 1 ? 64 : 4096;
  Bench bench;
  // Carries on across iterations, so each upsert inserts a new key and none overwrites an earlier
  // row.
  std::uint64_t next = 0;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const std::uint64_t first = next;
    next += static_cast<std::uint64_t>(rows_per_iteration);
    bench.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = quorv::async::make_oneshot<int>();
      // A plain int is enough because the writers all run on the one runner thread. It starts at
      // the full count, so an early finisher cannot bring it to zero.
      int left = writers;
      for (int w = 0; w < writers; ++w) {
        asio::co_spawn(ex, [&, w]() -> asio::awaitable<void> {
          // Writers take disjoint strides: of 16 writers, number 3 takes rows 3, 19, 35 and so on
          // up to 4083.
          for (int i = w; i < rows_per_iteration; i += writers) {
            const Obj o = object(first + static_cast<std::uint64_t>(i));
            if (!co_await bench.node->upsert(o)) failed = true;
          }
          if (--left == 0) tx.send(0);
        }, asio::detached);
      }
      // Keeps this frame alive, and with it the locals the detached writers reference, until the
      // last writer sends.
      co_await rx.async_receive(asio::use_awaitable);
    });
  }
  if (failed) state.SkipWithError("an upsert failed");
  state.SetItemsProcessed(state.iterations() * rows_per_iteration);
}
// The work happens on other threads while the calling one is blocked, so rates must come from
// wall-clock time, not CPU time.
BENCHMARK(BM_NodeUpsert)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err);
    std::abort();
  }
}

// The same rows in plain SQLite, 256 per transaction, each transaction durable.
void BM_RawSqliteDurable256(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() / "raw.db").c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL");
  // In WAL mode FULL syncs the log at each commit; NORMAL would leave recent commits open to loss
  // on a power failure.
  exec(db, "PRAGMA synchronous=FULL");
  // WITHOUT ROWID keeps the rows in the primary key's own b-tree, so there is no separate rowid
  // table to write.
  exec(db,
       "CREATE TABLE obj(id TEXT PRIMARY KEY, bucket TEXT NOT NULL, size INTEGER NOT NULL,"
       " etag TEXT NOT NULL, manifest TEXT NOT NULL) WITHOUT ROWID");
  exec(db, "CREATE INDEX by_bucket ON obj(bucket)");
  sqlite3_stmt *put = nullptr, *begin = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO obj VALUES(?1,?2,?3,?4,?5)", -1, &put, nullptr);
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  // These statements return no rows, so one step must end in SQLITE_DONE. The reset makes the
  // statement ready for new bindings and the next run.
  auto step = [&](sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(st);
  };
  std::uint64_t next = 0;
  for (auto _ : state) {
    step(begin);
    for (int i = 0; i < 256; ++i) {
      const Obj o = object(next++);
      // SQLITE_TRANSIENT makes SQLite copy the text. Bindings survive a reset, so they would
      // otherwise point into a row object that is already gone.
      sqlite3_bind_text(put, 1, o.id.data(), static_cast<int>(o.id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 2, o.bucket.data(), static_cast<int>(o.bucket.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(put, 3, o.size);
      sqlite3_bind_text(put, 4, o.etag.data(), static_cast<int>(o.etag.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 5, o.manifest.data(), static_cast<int>(o.manifest.size()), SQLITE_TRANSIENT);
      step(put);
    }
    step(commit);
  }
  // Statements must be finalized first, since sqlite3_close refuses to close a connection that
  // still has some.
  sqlite3_finalize(put);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RawSqliteDurable256)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
