// Crash safety of the Raft storage as a whole: entries are appended durably, applied without
// durability, snapshots take durable checkpoints and purge the log. After a SIGKILL at a random
// point, or a simulated power loss that discards unsynced writes, boot repair followed by
// re-applying the committed entries from the log must give the store that applying the same
// entries without a crash gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "child_process.h"
#include "powerloss_vfs.h"
#include "raft_test_util.h"
#include "ruvel/codec.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/recover.h"
#include "ruvel/raft/state_machine.h"
#include "ruvel/store.h"

namespace ruvel::raft {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr NodeId kNode = 1;
constexpr int kSnapshotEvery = 8;  // appended batches between snapshot builds

// The entries of the workload: a deterministic function of the index, so that a reference store
// can be rebuilt after the log has been purged. Upserts and deletes on a table with a
// non-unique index, with blank and membership entries among them.
class Workload {
 public:
  Workload() {
    def_ = *TableDef::make("c", {{"id", ColumnType::Text, true}, {"v", ColumnType::Int, false}},
                           {"id"});
    def_ = std::move(def_).with_index("by_v", {"v"}, false);
  }

  // The next entry. Like an initialised log, it starts at index 0 with the first membership.
  Entry next() {
    const std::uint64_t i = next_++;
    const LogId id = lid(1, kNode, i);
    if (i == 0) return {id, MembershipPayload{one_voter(kNode)}};
    if (i == 1) return normal(id, {{WriteOp::CreateTable{def_}}});
    if (i % 11 == 0) return {id, BlankPayload{}};
    WriteSet ws;
    upsert(ws, "k" + std::to_string(i * 13 % 40), static_cast<std::int64_t>(i % 7));
    if (i % 5 == 0) remove(ws, "k" + std::to_string(i * 7 % 40));
    return normal(id, ws);
  }
  std::uint64_t next_index() const { return next_; }

  static Bytes value_key(std::int64_t v) {
    const Value k[] = {Value::Int(v)};
    return *encode_key(k);
  }

 private:
  static Bytes pk(const std::string& id) {
    const Value k[] = {Value::Text(id)};
    return *encode_key(k);
  }
  void upsert(WriteSet& ws, const std::string& id, std::int64_t v) {
    if (auto it = rows_.find(id); it != rows_.end())
      ws.push_back({WriteOp::MultiDelete{"i:c:by_v", value_key(it->second), pk(id)}});
    Row row{{"id", Value::Text(id)}, {"v", Value::Int(v)}};
    ws.push_back({WriteOp::Put{"t:c", pk(id), *encode_row(def_, row)}});
    ws.push_back({WriteOp::MultiPut{"i:c:by_v", value_key(v), pk(id)}});
    rows_[id] = v;
  }
  void remove(WriteSet& ws, const std::string& id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    ws.push_back({WriteOp::Delete{"t:c", pk(id)}});
    ws.push_back({WriteOp::MultiDelete{"i:c:by_v", value_key(it->second), pk(id)}});
    rows_.erase(it);
  }

  TableDef def_;
  std::map<std::string, std::int64_t> rows_;
  std::uint64_t next_ = 0;
};

// One node's Raft storage: opened, repaired and caught up with its log as the node would at
// start, then driven as the engine drives it.
struct RaftNode {
  std::optional<Store> store;
  std::optional<LogStore> log;
  DurableApplied durable;
  std::optional<StateMachine> sm;
  Workload workload;
  std::uint64_t next = 0;      // the first index not yet applied
  std::uint64_t appended = 0;  // the index after the last entry whose durable append returned
  int batches = 0;
  bool late_purge = false;

  // Empty on success, else what went wrong.
  std::string start(const fs::path& dir, const kv::Options& options) {
    auto s = Store::open(dir / "store.db", options);
    if (!s) return "store open: " + s.error().to_string();
    store.emplace(std::move(*s));
    auto l = LogStore::open(dir / "raft.db", options);
    if (!l) return "log open: " + l.error().to_string();
    log.emplace(std::move(*l));
    auto outcome = check_and_repair(kNode, *store, *log);
    if (!outcome) return "boot repair: " + outcome.error().to_string();
    auto a = read_applied(*store);
    if (!a) return "read applied: " + a.error().to_string();
    durable = DurableApplied(*a);
    log->set_durable(durable);
    auto m = StateMachine::create(*store, nullptr, durable, *log);
    if (!m) return "state machine: " + m.error().to_string();
    sm.emplace(std::move(*m));

    // Re-apply what the log holds beyond the store, as the engine does with committed entries.
    next = next_index(*a);
    auto state = log->log_state();
    if (!state) return "log state: " + state.error().to_string();
    const std::uint64_t end = next_index(state->last_log_id);
    if (end > next) {
      auto es = log->read_entries(next, end);
      if (!es) return "read entries: " + es.error().to_string();
      if (es->size() != end - next)
        return "log lost committed entries: has " + std::to_string(es->size()) + " of [" +
               std::to_string(next) + ", " + std::to_string(end) + ")";
      if (auto r = sm->apply(*es); !r) return "re-apply: " + r.error().to_string();
      next = end;
    }
    appended = next;
    while (workload.next_index() < next) workload.next();
    return {};
  }

  // Appends one to three entries durably and applies them; now and then builds a snapshot and
  // purges up to it. False once a storage call fails.
  bool step(std::mt19937_64& rng) {
    std::vector<Entry> batch;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) batch.push_back(workload.next());
    if (!log->append(batch, {})) return false;
    appended = batch.back().log_id.index + 1;
    if (!sm->apply(batch)) return false;
    next = batch.back().log_id.index + 1;
    if (++batches % kSnapshotEvery == 0) {
      auto snap = sm->snapshot_builder()->build_snapshot();
      if (!snap) return false;
      if (rng() % 2 == 0) {
        if (snap->meta.last_log_id && !log->purge(*snap->meta.last_log_id)) return false;
      } else {
        late_purge = true;
      }
    } else if (late_purge) {
      // Entries applied between a build's checkpoint and its dump are in the snapshot but not
      // yet durable, so the engine may ask to purge past the checkpoint: ask for that here.
      late_purge = false;
      if (!log->purge(batch.back().log_id)) return false;
    }
    return true;
  }

  void close() {
    sm.reset();
    log.reset();
    store.reset();
  }
};

// A store built by applying the workload's entries without any crash, kept in step.
class Reference {
 public:
  explicit Reference(const fs::path& dir) {
    auto s = Store::open(dir / "reference.db");
    EXPECT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  // Applies the entries below `next`.
  void advance_to(std::uint64_t next) {
    while (workload_.next_index() < next) {
      const Entry e = workload_.next();
      if (const auto* p = std::get_if<NormalPayload>(&e.payload)) {
        ASSERT_TRUE(store_->apply_write_set(*decode_write_set(write_set_bytes(*p)), {}));
      }
    }
  }
  const Store& store() const { return *store_; }

 private:
  std::optional<Store> store_;
  Workload workload_;
};

// The rows, the catalog and every index lookup agree.
void expect_same(const Store& got, const Store& want, const std::string& where) {
  const std::string no_keys[] = {"applied"};
  auto a = got.dump_consistent(no_keys);
  auto b = want.dump_consistent(no_keys);
  ASSERT_TRUE(a && b) << where;
  EXPECT_TRUE(a->first == b->first) << where << ": the recovered store differs";
  for (std::int64_t v = 0; v < 7; ++v) {
    auto x = got.index_pks("i:c:by_v", Workload::value_key(v));
    auto y = want.index_pks("i:c:by_v", Workload::value_key(v));
    ASSERT_TRUE(x.has_value() == y.has_value()) << where;
    if (x) {
      EXPECT_EQ(*x, *y) << where << ": index lookup of " << v;
    }
  }
}

// Child side: runs the node until it is killed.
TEST(RaftStorageChild, DISABLED_RunUntilKilled) {
  const char* dir = std::getenv("RAFT_CRASH_DIR");
  ASSERT_NE(dir, nullptr);
  RaftNode node;
  const std::string failure = node.start(dir, {});
  if (!failure.empty()) {
    std::fprintf(stderr, "child start failed: %s\n", failure.c_str());
    std::_Exit(3);
  }
  if (const char* ready = std::getenv("RAFT_CRASH_READY")) std::ofstream{ready};
  std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()));
  for (;;) {
    if (!node.step(rng)) std::_Exit(4);
  }
}

TEST(RaftStorageCrash, SigkillAtRandomPointsLosesNoCommittedEntry) {
  ScratchDir dir;
  const fs::path path = dir.file("node");
  fs::create_directories(path);
  Reference reference(dir.file(""));
  std::mt19937 rng(4242);
  std::uint64_t last_next = 0;
  int kills = 0;
  const fs::path ready = dir.file("ready");
  for (int round = 0; round < 60; ++round) {
    fs::remove(ready);
    const pid_t pid = ruvel::test::spawn_self("RaftStorageChild.DISABLED_RunUntilKilled",
                                              {{"RAFT_CRASH_DIR", path.string()}, {"RAFT_CRASH_READY", ready.string()}});
    ASSERT_GT(pid, 0);
    // Every other round kills only once recovery is over, so that a slow start on a loaded
    // machine cannot starve the workload; the others may kill during recovery itself.
    if (round % 2 == 0) {
      for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(40, 260)(rng)));
    ::kill(pid, SIGKILL);
    const int status = ruvel::test::wait_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": child ended by itself with "
                                     << ruvel::test::exit_code(status);
    ++kills;

    RaftNode node;
    const std::string failure = node.start(path, {});
    ASSERT_EQ(failure, "") << "round " << round;
    EXPECT_GE(node.next, last_next) << "round " << round << ": a committed entry was lost";
    last_next = node.next;
    reference.advance_to(node.next);
    expect_same(*node.store, reference.store(), "round " + std::to_string(round));
    node.close();
  }
  EXPECT_GE(kills, 50);
  EXPECT_GT(last_next, 6u * kSnapshotEvery) << "the workload made too little progress";
}

TEST(RaftStoragePowerLoss, DurableAppliedIndexKeepsEveryCommittedEntryRecoverable) {
  auto& vfs = ruvel::test::PowerLossVfs::instance();
  const kv::Options options{ruvel::test::PowerLossVfs::kName};
  std::mt19937_64 rng(777);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const fs::path path = dir.file("node");
    fs::create_directories(path);
    Reference reference(dir.file(""));
    vfs.reset();
    std::uint64_t acknowledged = 0;  // the last entry whose append returned: committed
    // A few lives per round: run until the simulated crash, lose power (or, on some lives,
    // crash only the process so the next start reads back what the page cache held), restart.
    for (int life = 0; life < 4; ++life) {
      RaftNode node;
      const std::string failure = node.start(path, options);
      ASSERT_EQ(failure, "") << "life " << life;
      // Committed entries stay recoverable: the log ends at or after the last acknowledged one,
      // and the store was caught up with it.
      EXPECT_GE(node.next, acknowledged) << "life " << life;
      acknowledged = node.next;
      reference.advance_to(node.next);
      expect_same(*node.store, reference.store(), "life " + std::to_string(life));

      vfs.crash_after(std::uniform_int_distribution<std::int64_t>(20, 900)(rng));
      while (!vfs.crashed() && node.step(rng)) {
      }
      acknowledged = std::max(acknowledged, node.appended);
      node.close();
      if (life % 2 == 1)
        vfs.process_crash_only();
      else
        vfs.power_loss(rng, 0.5, 0.2);
    }
    vfs.reset();
  }
}

}  // namespace
}  // namespace ruvel::raft
