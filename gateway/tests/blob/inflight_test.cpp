/*
 * Checks how a registry of blob ids being written reports them to passes. A write collects ids,
 * and snapshots include them while it is active. Settling removes them at once, while an uncertain
 * end or plain destruction keeps them for two more snapshots. Taking a snapshot therefore changes
 * state, and the number of calls matters.
 */
#include "gateway/blob/inflight.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorv::gw {
namespace {

TEST(InflightBlobs, SettledWritesLeaveAtOnce) {
  auto reg = InflightBlobs::create();
  const Uuid a = Uuid::random_v4(), b = Uuid::random_v4();
  {
    auto w = reg->begin();
    w.add(a);
    w.add(b);
    EXPECT_EQ(reg->snapshot_for_pass(), (InflightBlobs::IdSet{a, b}));
    w.settle();
    EXPECT_TRUE(reg->snapshot_for_pass().empty());
    // Settling twice, and the destructor after settling, change nothing.
    w.settle();
  }
  EXPECT_EQ(reg->active_count(), 0u);
  EXPECT_EQ(reg->lingering_count(), 0u);
}

TEST(InflightBlobs, UncertainOrDroppedWritesLingerForTwoPasses) {
  auto reg = InflightBlobs::create();
  const Uuid timed_out = Uuid::random_v4(), dropped = Uuid::random_v4();
  auto w = reg->begin();
  w.add(timed_out);
  w.settle_uncertain();
  {
    auto cancelled = reg->begin();
    cancelled.add(dropped);
  }  // a request task torn down mid-write
  EXPECT_EQ(reg->active_count(), 0u);
  // Each snapshot counts as one pass: two still report both ids and the third finds none, so an
  // extra call before these would break the expectations.
  EXPECT_EQ(reg->snapshot_for_pass(), (InflightBlobs::IdSet{timed_out, dropped}));
  EXPECT_EQ(reg->snapshot_for_pass(), (InflightBlobs::IdSet{timed_out, dropped}));
  EXPECT_TRUE(reg->snapshot_for_pass().empty());
}

TEST(InflightBlobs, ActiveWritesStayAcrossPassesAndMovesKeepOneOwner) {
  auto reg = InflightBlobs::create();
  const Uuid a = Uuid::random_v4();
  auto w = reg->begin();
  w.add(a);
  // Five passes exceed the two an ended write lingers for, so the id must come from the active
  // write.
  for (int pass = 0; pass < 5; ++pass) EXPECT_TRUE(reg->snapshot_for_pass().contains(a));
  InflightBlobs::Write moved = std::move(w);
  // Still one, as the move hands the write over and registers no second one.
  EXPECT_EQ(reg->active_count(), 1u);
  moved.settle();
  EXPECT_EQ(reg->active_count(), 0u);
  EXPECT_EQ(reg->lingering_count(), 0u);
}

TEST(InflightBlobs, ConcurrentWritersAndPasses) {
  auto reg = InflightBlobs::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto w = reg->begin();
        w.add(Uuid::random_v4());
        w.add(Uuid::random_v4());
        w.settle();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) reg->snapshot_for_pass();
  });
  // Joining first means all 4 * 500 = 2000 writes have settled before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg->active_count(), 0u);
}

}  // namespace
}  // namespace quorv::gw
