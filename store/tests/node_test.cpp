// The database node on one voter: settings, start and restart, group commit, waits, reads and
// the write path's errors.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "node/node_internal.h"
#include "ruvel/node_test_util.h"
#include "raft_test_util.h"
#include "ruvel/duration_text.h"
#include "ruvel/node.h"
#include "ruvel/node_reads.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/txn.h"
#include "test_util.h"

namespace ruvel {
namespace {

using namespace std::chrono_literals;
using raft::test::ScratchDir;
using test::Item;
using test::Runner;
namespace asio = boost::asio;

// The lag threshold is twice snapshot_logs, but at least 1000 and capped at the largest 64-bit
// value. 1000 gives 2000; 300 would give 600 and is raised to 1000; 2^63 doubled would wrap to 0,
// so the cap applies.
TEST(NodeSettings, LagThresholdAndDurationTexts) {
  struct Lag {
    std::uint64_t snapshot_logs;
    std::uint64_t threshold;
  };
  for (const Lag& c : {Lag{1000, 2000}, Lag{300, 1000}, Lag{UINT64_MAX / 2 + 1, UINT64_MAX},
                       Lag{0, 1000}}) {
    Runner r;
    ScratchDir dir;
    auto config = test::node_config(r.io(), 1, dir.file(""));
    config.snapshot_logs = c.snapshot_logs;
    const raft::Config rc = raft_config_for(config);
    EXPECT_EQ(rc.replication_lag_threshold, c.threshold) << c.snapshot_logs;
    // Unlike the lag threshold, these two settings take snapshot_logs unscaled, even when it is 0.
    EXPECT_EQ(rc.snapshot_logs_since_last, c.snapshot_logs);
    EXPECT_EQ(rc.max_in_snapshot_log_to_keep, c.snapshot_logs);
  }
  {
    // The per-chunk snapshot bound: 200 ms unless set.
    Runner r;
    ScratchDir dir;
    auto config = test::node_config(r.io(), 1, dir.file(""));
    EXPECT_EQ(raft_config_for(config).install_snapshot_timeout_ms, 200u);
    config.install_snapshot_timeout_ms = 5000;
    EXPECT_EQ(raft_config_for(config).install_snapshot_timeout_ms, 5000u);
  }

  struct Text {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The text uses a unit that keeps the whole part at one or more and drops trailing zeros: 1500ms
  // becomes 1.5s. Nothing is rounded, so 999'999ns stays below a millisecond as 999.999µs and one
  // extra nanosecond on a second shows all nine decimals.
  for (const Text& c : {Text{10s, "10s"}, Text{500ms, "500ms"}, Text{1500ms, "1.5s"},
                        Text{1200ms, "1.2s"}, Text{0ns, "0ns"}, Text{1ns, "1ns"},
                        Text{1500ns, "1.5\u00b5s"}, Text{1'000'000'001ns, "1.000000001s"},
                        Text{999'999ns, "999.999\u00b5s"}}) {
    EXPECT_EQ(compact_duration(c.d), c.text);
  }
}

TEST(NodeSettings, InvalidElectionTimesFailBeforeTheLogFileOpens) {
  struct Case {
    std::uint64_t heartbeat, min, max;
    const char* text;
  };
  // Each case breaks exactly one rule, by equality, since both comparisons are strict. The first
  // has heartbeat 100 below min 300, so only min = max trips; the second has min 300 below max
  // 600, so only heartbeat = min trips.
  for (const Case& c : {Case{100, 300, 300, "election timeout: min(300) must be < max(300)"},
                        Case{300, 300, 600,
                             "election timeout(300) must be > heartbeat interval(300)"}}) {
    Runner r;
    ScratchDir dir;
    auto config = test::node_config(r.io(), 1, dir.file(""));
    config.heartbeat_ms = c.heartbeat;
    config.election_min_ms = c.min;
    config.election_max_ms = c.max;
    auto built = test::build_node(r, std::move(config));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), RuvelError(RuvelError::Raft{c.text}));
    // A refused configuration must leave no raft log behind, which shows the times are checked
    // before that file is created.
    EXPECT_FALSE(std::filesystem::exists(dir.file(kRaftLogFileName)));
  }
}

// ---- reads, over a store file filled directly ----

class NodeReads : public ::testing::Test {
 protected:
  // The table goes in through its own write set first, because the second transaction stages rows
  // against a table that must already be in the store.
  void SetUp() override {
    store_ = raft::test::must(Store::open(dir_.file("store.db")));
    Txn create(*store_);
    ASSERT_TRUE(create.create_table(Item::table_def()));
    ASSERT_TRUE(store_->apply_write_set(std::move(create).into_write_set(), {}));
    Txn rows(*store_);
    // The ids sit on the edges of the prefix "b/". "b" sorts just before it, and "b0" directly
    // after the whole range because '0' is the byte following '/'. Five rows get group b and only
    // "c/" gets group c.
    for (const char* id : {"b", "b/", "b/a", "b/z", "b0", "c/"})
      ASSERT_TRUE(rows.upsert(Item::TABLE, Item{id, id[0] == 'c' ? "c" : "b", 1}.to_row()));
    ASSERT_TRUE(store_->apply_write_set(std::move(rows).into_write_set(), {}));
  }

  // A failed scan is recorded as a test failure before the empty list is returned, so a case that
  // expects no rows cannot pass because of an error.
  std::vector<std::string> ids(std::string_view prefix, std::optional<std::string_view> after,
                               std::optional<std::size_t> limit) {
    auto got = records_of<Item>(rows_with_text_prefix(*store_, Item::TABLE, prefix, after, limit));
    std::vector<std::string> out;
    if (!got) {
      ADD_FAILURE() << got.error().to_string();
      return out;
    }
    for (const auto& it : *got) out.push_back(it.id);
    return out;
  }

  // Members are destroyed in reverse order, so the store goes before the directory object that
  // holds its file.
  ScratchDir dir_;
  std::optional<Store> store_;
};

TEST_F(NodeReads, TextPrefixScanBounds) {
  using V = std::vector<std::string>;
  struct Case {
    const char* prefix;
    std::optional<std::string_view> after;
    std::optional<std::size_t> limit;
    V ids;
  };
  // `after` is exclusive: after "b/a" only "b/z" is left. A limit of 0 means no rows, not
  // unlimited. A position past the prefix range, such as "c", gives an empty result rather than an
  // error, and an empty prefix walks the whole table in key order.
  const Case cases[] = {
      {"b/", std::nullopt, std::nullopt, V{"b/", "b/a", "b/z"}},
      {"b/", "b/a", std::nullopt, V{"b/z"}},
      {"b/", std::nullopt, 1, V{"b/"}},
      {"b/", std::nullopt, 0, V{}},
      {"b/", "b/z", std::nullopt, V{}},
      {"b/", "c", std::nullopt, V{}},
      {"", std::nullopt, std::nullopt, V{"b", "b/", "b/a", "b/z", "b0", "c/"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.prefix, c.after, c.limit), c.ids)
        << c.prefix << " after " << c.after.value_or("-") << " limit "
        << (c.limit ? std::to_string(*c.limit) : "-");
  }
  // The explicit length 2 keeps the NUL byte in the view; built from the bare literal it would end
  // after "b" and be a valid prefix.
  auto nul = rows_with_text_prefix(*store_, Item::TABLE, std::string_view("b\0", 2), {}, {});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is<RuvelError::NulInText>());
}

TEST_F(NodeReads, FindAndColumnReads) {
  // An absent key is a successful read holding nullopt. Errors are kept for requests that cannot
  // be answered: a NUL in the key or an unknown table.
  EXPECT_EQ(raft::test::must(find_record<Item>(*store_, "b/a")), (Item{"b/a", "b", 1}));
  EXPECT_EQ(raft::test::must(find_record<Item>(*store_, "nope")), std::nullopt);
  EXPECT_TRUE(find_record<Item>(*store_, std::string_view("a\0b", 3)).error().is<RuvelError::NulInText>());
  EXPECT_TRUE(find_row(*store_, "missing", "x").error().is<RuvelError::UnknownTable>());

  // The column lookup works on a non-key column here and on the key column below, and both must
  // find exactly the one matching row.
  auto by_index = raft::test::must(records_of<Item>(rows_by_column(*store_, Item::TABLE, "grp", "c")));
  ASSERT_EQ(by_index.size(), 1u);
  EXPECT_EQ(by_index[0].id, "c/");
  auto by_scan = raft::test::must(records_of<Item>(rows_by_column(*store_, Item::TABLE, "id", "b0")));
  ASSERT_EQ(by_scan.size(), 1u);
  // An unknown column yields an empty result, unlike an unknown table, which is an error.
  EXPECT_TRUE(raft::test::must(rows_by_column(*store_, Item::TABLE, "nope", "b")).empty());
  EXPECT_EQ(raft::test::must(all_rows(*store_, Item::TABLE)).size(), 6u);
}

// ---- one voter on real files ----

class OneNode : public ::testing::Test {
 protected:
  // Returns without waiting for a leader. Pass true only for a directory whose voters were never
  // set: a restarted node elects itself without it, and a second initialisation is refused.
  std::unique_ptr<Node> start(bool initialize) {
    auto built = test::build_node(r_, test::node_config(r_.io(), 1, dir_.file("")));
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      return nullptr;
    }
    auto node = std::move(*built);
    if (initialize) {
      // The endpoint is read from the built node, so this list can only be made after the build.
      // The id 1 must match the one given to node_config.
      std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters{{1, node->addr()}};
      auto init = r_.run(node->initialize_voters(voters));
      EXPECT_TRUE(init) << init.error().to_string();
    }
    return node;
  }

  // An initialised node that leads, with the item table applied.
  std::unique_ptr<Node> start_with_table() {
    auto node = start(true);
    // If initialisation failed in start, the node is still returned, and this wait is what turns
    // that into a null result.
    if (!node || !r_.run(node->wait_for_leader(30s))) return nullptr;
    auto created = r_.run(node->create_table(Item::table_def()));
    // create_table returns a log index; the table can be relied on in the store only once that
    // index is applied.
    if (!created || !r_.run(node->wait_applied(*created, 30s))) return nullptr;
    return node;
  }

  // Shutdown has to run on the loop while the node still exists. The reset then destroys it, so
  // that a test can open the same directory again.
  void stop(std::unique_ptr<Node>& node) {
    if (!node) return;
    r_.run(node->shutdown());
    node.reset();
  }

  // Runs one write to its end before returning, so two calls in a row never share a log entry.
  // Tests that need a shared entry spawn their writes together instead.
  std::expected<std::uint64_t, RuvelError> upsert(Node& node, const Item& it) {
    return r_.run(node.upsert(it));
  }

  ScratchDir dir_;
  // Nodes run on this runner's io context and are locals of the test bodies, so they are destroyed
  // before it.
  Runner r_;
};

TEST_F(OneNode, FirstStartElectsOnlyAfterInitializeAndRestartKeepsRows) {
  // Capturing starts before the node is built, because a repair would be logged during the build.
  // A fresh directory must log none.
  quorv::log::Capture capture;
  auto node = start(false);
  ASSERT_TRUE(node);
  EXPECT_TRUE(std::filesystem::exists(dir_.file(kStoreFileName)));
  EXPECT_TRUE(std::filesystem::exists(dir_.file(kRaftLogFileName)));
  EXPECT_TRUE(capture.find("raft storage was repaired at boot").empty());

  // Without voters the node has nobody to elect, so the wait must run out instead of finding a
  // leader.
  auto none = r_.run(node->wait_for_leader(700ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "timeout: no leader within the timeout");
  auto early = r_.run(node->confirm_leadership(200ms));
  ASSERT_FALSE(early);
  // The error carries neither a leader id nor an address, as no leader is known yet.
  EXPECT_EQ(early.error(), RuvelError(RuvelError::NotLeader{}));

  std::vector<std::pair<std::uint64_t, asio::ip::tcp::endpoint>> voters{{1, node->addr()}};
  ASSERT_TRUE(r_.run(node->initialize_voters(voters)));
  auto leader = r_.run(node->wait_for_leader(30s));
  ASSERT_TRUE(leader);
  EXPECT_EQ(*leader, 1u);
  EXPECT_TRUE(r_.run(node->confirm_leadership(1s)));

  node->set_write_timeout(10s);
  auto created = r_.run(node->create_table(Item::table_def()));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(r_.run(node->wait_applied(*created, 30s)));
  auto again = r_.run(node->create_table(Item::table_def()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "constraint violated: table item already exists");

  auto first = upsert(*node, Item{"k", "g", 1});
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = upsert(*node, Item{"k", "g", 2});
  ASSERT_TRUE(second);
  // Replacing a row is a new log entry, so the index grows. Entries are applied in log order, so
  // waiting for the second index covers the first as well.
  EXPECT_GT(*second, *first);
  ASSERT_TRUE(r_.run(node->wait_applied(*second, 30s)));
  EXPECT_EQ(raft::test::must(node->find<Item>("k")), (Item{"k", "g", 2}));

  // Nothing staged: no entry, the applied index back.
  const auto last_before = node->metrics().last_log_id;
  auto nothing = r_.run(node->delete_row<Item>("absent"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, node->applied_index());
  // An unchanged last log id shows that deleting an absent row proposed nothing, not even an empty
  // entry.
  EXPECT_EQ(node->metrics().last_log_id, last_before);

  auto removed = r_.run(node->delete_row<Item>("k"));
  ASSERT_TRUE(removed);
  ASSERT_TRUE(r_.run(node->wait_applied(*removed, 30s)));
  EXPECT_EQ(raft::test::must(node->find<Item>("k")), std::nullopt);
  ASSERT_TRUE(upsert(*node, Item{"kept", "g", 7}));
  auto last = upsert(*node, Item{"kept2", "g", 8});
  ASSERT_TRUE(last);
  ASSERT_TRUE(r_.run(node->wait_applied(*last, 30s)));

  stop(node);
  // No initialisation this time: the voters must come back from the files for the node to elect
  // itself.
  node = start(false);
  ASSERT_TRUE(node);
  auto reelected = r_.run(node->wait_for_leader(30s));
  ASSERT_TRUE(reelected) << reelected.error().to_string();
  EXPECT_EQ(*reelected, 1u);
  // "k" was deleted before the stop, so just "kept" and "kept2" remain.
  EXPECT_EQ(raft::test::must(node->list<Item>()).size(), 2u);
  auto refused = r_.run(node->initialize_voters(voters));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<RuvelError::Raft>());
  stop(node);
}

TEST_F(OneNode, ConcurrentUpsertsShareEntriesOfAtMost256AndABadRowFailsAlone) {
  auto node = start_with_table();
  ASSERT_TRUE(node);
  // This row must be applied before the batch starts, so that the later insert of the same key
  // collides with a stored row.
  ASSERT_TRUE(r_.run(node->wait_applied(*r_.run(node->enqueue_write(
                                            WriteRequest{WriteKind::Insert, Item::TABLE,
                                                         Item{"dup", "g", 0}.to_row()})),
                                        30s)));

  constexpr int kWriters = 1000;
  std::vector<WriteOutcome> outcomes(kWriters);
  WriteOutcome bad, dup;
  r_.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Counts the 1000 good writes plus the two that must fail. It is a plain int, so it needs
    // completions that do not run in parallel.
    int pending = kWriters + 2;
    auto [done_tx, done_rx] = quorv::async::make_oneshot<int>();
    auto finished = [&]() {
      if (--pending == 0) done_tx.send(0);
    };
    // All are queued before the committer first runs.
    for (int i = 0; i < kWriters; ++i) {
      // The lambdas refer to locals of the outer coroutine, which stays suspended on done_rx until
      // the last write has finished. The index is captured by value because the loop moves on
      // before the writes complete.
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        const Item item{"row" + std::to_string(i), "g", i};
        outcomes[i] = co_await node->upsert(item);
        finished();
      }, asio::detached);
      // Both failing requests enter the queue right after row10, in the midst of good rows that
      // must still succeed.
      if (i == 10) {
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          WriteRequest req{WriteKind::Upsert, "no_such_table", Item{"x", "g", 0}.to_row()};
          bad = co_await node->enqueue_write(std::move(req));
          finished();
        }, asio::detached);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          WriteRequest req{WriteKind::Insert, Item::TABLE, Item{"dup", "g", 1}.to_row()};
          dup = co_await node->enqueue_write(std::move(req));
          finished();
        }, asio::detached);
      }
    }
    // `finished` sends only when the count reaches zero, so every outcome slot is filled once this
    // returns.
    co_await done_rx.async_receive(asio::use_awaitable);
  }());

  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RuvelError(RuvelError::UnknownTable{"no_such_table"}));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<RuvelError::DuplicateKey>());
  std::map<std::uint64_t, int> per_entry;
  std::uint64_t highest = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o) << o.error().to_string();
    // Writes that report the same index were committed in the same log entry, so counting per
    // index gives the size of each group.
    ++per_entry[*o];
    highest = std::max(highest, *o);
  }
  for (const auto& [index, n] : per_entry) EXPECT_LE(n, 256) << index;
  // Three entries could hold only 768 rows at 256 each, so four is the fewest possible for 1000
  // and shows that the groups are filled rather than cut short.
  EXPECT_EQ(per_entry.size(), 4u);  // 256 + 256 + 256 + 232 (plus the two that failed alone)
  ASSERT_TRUE(r_.run(node->wait_applied(highest, 10s)));
  // The extra row is the "dup" seeded at the start; the failed insert adds nothing.
  EXPECT_EQ(raft::test::must(node->list<Item>()).size(), kWriters + 1u);
  EXPECT_EQ(raft::test::must(node->find_by_column<Item>("grp", "g")).size(), kWriters + 1u);
  stop(node);
}

TEST_F(OneNode, EntriesStayWithinTheMessageBoundAndAnOversizedRowFailsAlone) {
  auto node = start_with_table();
  ASSERT_TRUE(node);

  // A group of about 1.2 MiB each (row and index entry), and one of about 4 MiB.
  const std::string big(600 * 1024, 'b'), huge(2 * 1024 * 1024, 'h');
  // The huge row stands between two pairs to show that its refusal harms neither the rows queued
  // before it nor those after it.
  const std::vector<Item> items = {{"a", big + "a", 1}, {"b", big + "b", 2}, {"huge", huge, 3},
                                   {"c", big + "c", 4}, {"d", big + "d", 5}};
  std::vector<WriteOutcome> out(items.size());
  r_.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::size_t pending = items.size();
    auto [done_tx, done_rx] = quorv::async::make_oneshot<int>();
    for (std::size_t i = 0; i < items.size(); ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        out[i] = co_await node->upsert(items[i]);
        if (--pending == 0) done_tx.send(0);
      }, asio::detached);
    }
    co_await done_rx.async_receive(asio::use_awaitable);
  }());

  ASSERT_FALSE(out[2]);
  EXPECT_TRUE(out[2].error().is<RuvelError::Raft>());
  EXPECT_TRUE(out[2].error().to_string().starts_with(
      "raft: row of item does not fit one raft entry: "))
      << out[2].error().to_string();
  for (std::size_t i : {0, 1, 3, 4}) ASSERT_TRUE(out[i]) << i << ": " << out[i].error().to_string();
  // Two rows to an entry, in queue order.
  EXPECT_EQ(*out[0], *out[1]);
  EXPECT_EQ(*out[3], *out[4]);
  // The pairs land in different entries, the later pair at the higher index, so waiting for out[4]
  // below covers all four stored rows.
  EXPECT_GT(*out[3], *out[0]);
  ASSERT_TRUE(r_.run(node->wait_applied(*out[4], 30s)));
  EXPECT_EQ(raft::test::must(node->list<Item>()).size(), 4u);
  EXPECT_EQ(raft::test::must(node->find<Item>("huge")), std::nullopt);

  // Deletes and table creation propose their own write sets: the same bound refuses them.
  WriteSet oversized{WriteOp{WriteOp::Put{row_table("item"), Bytes(4 * 1024 * 1024, 1), {}}}};
  // This call hands over a finished write set, so there is no row to single out and the message
  // names the write set instead.
  auto refused = r_.run(node->propose(std::move(oversized)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("raft: write set of ")) << refused.error().to_string();
  stop(node);
}

TEST_F(OneNode, SameKeyTwiceInOneBatchAndAFailedStageReleasesTheLock) {
  auto node = start_with_table();
  ASSERT_TRUE(node);

  // Requests in one batch see what earlier ones staged. The second upsert of "u" replaces the
  // first, while the second insert of "i" meets a key that is staged but not yet committed and
  // fails.
  const WriteRequest requests[] = {
      {WriteKind::Upsert, Item::TABLE, Item{"u", "g", 1}.to_row()},
      {WriteKind::Upsert, Item::TABLE, Item{"u", "g", 2}.to_row()},
      {WriteKind::Insert, Item::TABLE, Item{"i", "g", 1}.to_row()},
      {WriteKind::Insert, Item::TABLE, Item{"i", "g", 2}.to_row()},
  };
  std::vector<WriteOutcome> out(std::size(requests));
  r_.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = quorv::async::make_oneshot<int>();
    std::size_t left = std::size(requests);
    for (std::size_t i = 0; i < std::size(requests); ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        WriteRequest req = requests[i];
        out[i] = co_await node->enqueue_write(std::move(req));
        if (--left == 0) tx.send(0);
      }, asio::detached);
    }
    co_await rx.async_receive(asio::use_awaitable);
  }());
  // The duplicate is dropped from the batch alone: the other three still commit together under one
  // index.
  ASSERT_TRUE(out[0] && out[1] && out[2]);
  EXPECT_EQ(*out[0], *out[1]);
  EXPECT_EQ(*out[0], *out[2]);
  ASSERT_FALSE(out[3]);
  EXPECT_TRUE(out[3].error().is<RuvelError::DuplicateKey>());
  ASSERT_TRUE(r_.run(node->wait_applied(*out[0], 30s)));
  EXPECT_EQ(raft::test::must(node->find<Item>("u")), (Item{"u", "g", 2}));
  EXPECT_EQ(raft::test::must(node->find<Item>("i")), (Item{"i", "g", 1}));

  // This stage fails before anything is proposed, and build_and_commit must hand its error back
  // unchanged.
  Node::Stage failing = [](Txn&) -> std::expected<void, RuvelError> {
    return std::unexpected(RuvelError::Codec{"stage failed"});
  };
  auto failed = r_.run(node->build_and_commit(std::move(failing)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RuvelError(RuvelError::Codec{"stage failed"}));
  // A lock still held after the failed stage would keep this write from completing.
  auto next = upsert(*node, Item{"after", "g", 3});
  EXPECT_TRUE(next) << next.error().to_string();
  stop(node);
}

TEST_F(OneNode, WaitsAndErrorsOfTheWritePath) {
  auto node = start(false);
  ASSERT_TRUE(node);
  // Index 0 is already reached on a new node, so even a zero timeout succeeds.
  EXPECT_TRUE(r_.run(node->wait_applied(0, 0ns)));
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing can be applied without voters, so the index stays at 0 and only the timeout ends the
  // wait. The bounds below check that it ends neither early nor much too late.
  auto late = r_.run(node->wait_applied(5, 50ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "timeout: apply timeout: at 0 instead of 5");
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);

  auto not_leader = r_.run(node->enqueue_write(
      WriteRequest{WriteKind::Upsert, Item::TABLE, Item{"a", "g", 1}.to_row()}));
  ASSERT_FALSE(not_leader);
  // No table yet on a node that is not initialised: staging fails first.
  EXPECT_TRUE(not_leader.error().is<RuvelError::UnknownTable>());
  // An empty write set skips staging and therefore gets as far as the leadership check, which the
  // request above never reached.
  WriteSet ws;
  auto proposal = r_.run(node->propose(std::move(ws)));
  ASSERT_FALSE(proposal);
  EXPECT_TRUE(proposal.error().is<RuvelError::NotLeader>()) << proposal.error().to_string();

  // Shut down directly rather than through stop(), since the node object is still needed for the
  // next call.
  r_.run(node->shutdown());
  auto after = r_.run(node->enqueue_write(
      WriteRequest{WriteKind::Upsert, Item::TABLE, Item{"a", "g", 1}.to_row()}));
  ASSERT_FALSE(after);
  // The table is still absent, so this error instead of UnknownTable shows that a stopped
  // committer is noticed before staging.
  EXPECT_EQ(after.error(), RuvelError(RuvelError::Raft{"write committer stopped"}));
}

TEST_F(OneNode, RepairedBootLogsOneWarningAndStillBuilds) {
  auto node = start_with_table();
  ASSERT_TRUE(node);
  const auto last = node->metrics().last_log_id;
  ASSERT_TRUE(last);
  // The newest entry must be applied before the stop. Otherwise cutting it from the log would not
  // leave the log behind the store.
  ASSERT_TRUE(r_.run(node->wait_applied(last->index, 30s)));
  stop(node);

  // Drop the newest entry from the log: every remaining entry lies below the applied one.
  {
    // The log is opened directly, which needs the node gone first; the block closes it again
    // before the next start. If the last index is N, the log then ends at N-1 while the store has
    // applied N.
    auto log = raft::test::must(raft::LogStore::open(dir_.file(kRaftLogFileName)));
    ASSERT_TRUE(log.truncate(*last));
  }
  // Created after the first run, so the count below covers only the repairing start.
  quorv::log::Capture capture;
  node = start(false);
  ASSERT_TRUE(node);
  const auto events = capture.find("raft storage was repaired at boot");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, quorv::log::Level::warn);
  EXPECT_EQ(events[0].field("node"), "1");
  EXPECT_EQ(events[0].field("repair"), "LogBehindStateMachine");
  EXPECT_TRUE(r_.run(node->wait_for_leader(30s)));
  // The repair concerns the log; what the store had already applied is kept.
  EXPECT_TRUE(node->store().has_table(Item::TABLE));
  stop(node);
}

TEST(NodeErrors, MapWriteErrTable) {
  // The same error object feeds the input and the expected text, so the table does not depend on
  // how it is worded.
  raft::StorageError storage = raft::StorageError::io(raft::subject::Logs{}, raft::ErrorVerb::write, "disk full");
  struct Case {
    raft::ClientError in;
    RuvelError out;
  };
  // A forward keeps the leader's id and address when they are known and leaves both empty
  // otherwise. The three fatal causes become Shutdown, each with its own reason text.
  const Case cases[] = {
      {raft::ClientError{raft::ForwardToLeader{2, raft::AddressRecord{"127.0.0.1:9"}}},
       RuvelError::NotLeader{2, "127.0.0.1:9"}},
      {raft::ClientError{raft::ForwardToLeader{}}, RuvelError::NotLeader{}},
      {raft::ClientError{raft::Fatal{raft::Panicked{}}}, RuvelError::Shutdown{"raft panicked"}},
      {raft::ClientError{raft::Fatal{raft::Stopped{}}}, RuvelError::Shutdown{"raft stopped"}},
      {raft::ClientError{raft::Fatal{storage}},
       RuvelError::Shutdown{"raft storage failure: " + storage.to_string()}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_write_err(c.in), c.out) << c.out.to_string();
  // An error that is neither a forward nor fatal, here a membership change in progress, falls
  // through to Raft with its text kept.
  const raft::ClientError other{raft::ChangeMembershipError{raft::ChangeMembershipError::Kind::InProgress}};
  EXPECT_EQ(map_write_err(other), RuvelError(RuvelError::Raft{other.to_string()}));
}

}  // namespace
}  // namespace ruvel
