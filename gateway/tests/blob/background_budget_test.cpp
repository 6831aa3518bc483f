/*
 * Checks the byte limit on replica sends that outlive the write that began them. The budget is
 * first driven alone, by taking and releasing holds, then from inside a Blobs client over three
 * fixture servers, one of them slow or hung. There the two quick replicas are enough to
 * acknowledge a write, and the third send either takes room and goes on or is dropped. The
 * counters tell which happened, and the io_context must be run further for late sends to finish.
 */
#include "gateway/blob/background_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/crypto.h"
#include "blob/stripe_writer.h"
#include "support/blob_fixture.h"
#include "testing/blob_server.h"
#include "testing/body.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::run_until_done;
using testing::one_group;
using testing::servers;

TEST(BackgroundBudget, TakesRoomUpToTheLimitAndGivesItBack) {
  const std::uint64_t one = BackgroundBudget::charge(1000, 1);
  // The 10 spare bytes are too few for a third hold, even one for an empty blob, which is still
  // charged the overhead of its send.
  auto budget = BackgroundBudget::create(2 * one + 10);
  auto a = budget->try_take(1000, 1);
  auto b = budget->try_take(1000, 1);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(budget->try_take(1000, 1)) << "a third blob does not fit";
  EXPECT_FALSE(budget->try_take(0, 1)) << "a send costs room even for an empty blob";
  EXPECT_EQ(budget->stats().in_use, 2 * one);
  {
    auto moved = std::move(*a);
    // The moved-from hold must give nothing back here; the room returns once, when moved leaves
    // the scope.
    a.reset();
    EXPECT_EQ(budget->stats().in_use, 2 * one) << "moving a hold keeps its room";
  }
  EXPECT_EQ(budget->stats().in_use, one);
  EXPECT_TRUE(budget->try_take(1000, 1));  // taken and given back at once
  b.reset();
  const auto stats = budget->stats();
  EXPECT_EQ(stats.in_use, 0u);
  // The peak stays at two holds after use falls to zero. Kept counts a, b and the temporary hold;
  // dropped counts the two refusals, each of a single send.
  EXPECT_EQ(stats.peak, 2 * one);
  EXPECT_EQ(stats.kept, 3u);
  EXPECT_EQ(stats.dropped, 2u);
  EXPECT_EQ(stats.dropped_sends, 2u);

  // Two sends of one blob are charged the blob once.
  auto c = budget->try_take(1000, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(budget->stats().in_use, 1000 + 2 * BackgroundBudget::kSendOverhead);
}

TEST(BackgroundBudget, ConcurrentWritesBesideASlowReplicaStayWithinIt) {
  constexpr std::size_t kStripe = 64 * 1024;
  constexpr int kWriters = 12;
  auto group = servers(3);
  group[2]->set_delay(std::chrono::milliseconds(200));
  const std::uint64_t room = 3 * BackgroundBudget::charge(kStripe, 1);
  const auto blobs = std::make_shared<const Blobs>(one_group(group, 0, BackgroundBudget::create(room)));
  auto inflight = InflightBlobs::create();

  std::vector<std::string> bodies;
  // Body 0 is 4 * 65536 + 1 = 262145 bytes, so it takes five stripes, the last of one byte. Body
  // 11 ends in a stripe of 1101 bytes, so the twelve bodies make sixty stripes.
  for (int i = 0; i < kWriters; ++i) bodies.push_back(quorv::testing::pattern(4 * kStripe + 100 * i + 1, i));
  std::vector<std::optional<std::expected<StripedData, StripeWriteError>>> stored(kWriters);
  boost::asio::io_context io;
  for (int i = 0; i < kWriters; ++i) {
    boost::asio::co_spawn(io, store_bytes(blobs, *inflight, bodies[i], kStripe),
                          [&stored, i](std::exception_ptr, std::expected<StripedData, StripeWriteError> r) {
                            stored[i] = std::move(r);
                          });
  }
  // Stepping one handler at a time stops at the last acknowledgement, while slow sends may still
  // be pending; run() would wait for those too and leave nothing to observe.
  const auto all_in = [&] { return std::ranges::all_of(stored, [](const auto& s) { return s.has_value(); }); };
  while (!all_in()) io.run_one();

  const auto during = blobs->background();
  EXPECT_LE(during.peak, room);
  EXPECT_GT(during.dropped, 0u) << "sixty stripes beside a replica 200 ms slow cannot all fit";

  // Acknowledged data reads back whole from the replicas that hold it.
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(*stored[i]) << stored[i]->error().message;
    const StripedData& data = **stored[i];
    EXPECT_EQ(data.etag, hex_lower(md5(bodies[i])));
    std::string back;
    for (const BlobRef& ref : data.manifest) {
      auto got = run_until_done(io, blobs->get(ref.pg, ref.blob));
      ASSERT_TRUE(got && *got) << i;
      back.append(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
    }
    EXPECT_EQ(back, bodies[i]) << i;
  }

  // The sends that went on give their room back as the slow replica answers.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (blobs->background().in_use > 0 && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(blobs->background().in_use, 0u);
}

TEST(BackgroundBudget, ADroppedSendLetsGoOfTheBlobAtOnce) {
  // The slow replica never answers and the client would wait 30 s for it.
  auto group = servers(3);
  group[1]->set_fault(BlobFault::Hang);
  // With no room at all, the send left over at quorum cannot be kept and has to be dropped.
  const Blobs blobs = one_group(group, 0, BackgroundBudget::create(0));
  // The test's own pointer is one reference, so a higher count means a send still keeps the bytes
  // alive.
  auto data = std::make_shared<const ByteBuffer>(ByteBuffer::copy_of(std::vector<std::uint8_t>(4096, 7)));
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(Uuid::random_v4(), data));
  ASSERT_TRUE(r) << r.error().message;
  // Ten seconds is well short of the client's own wait, so a timeout there cannot make the checks
  // below pass.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((data.use_count() > 1 || group[1]->open_connections() > 0) && std::chrono::steady_clock::now() < end)
    io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(data.use_count(), 1) << "the dropped send still holds the blob";
  EXPECT_EQ(group[1]->open_connections(), 0u) << "the dropped send still holds its connection";
  const auto stats = blobs.background();
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.dropped_sends, 1u);
  EXPECT_EQ(stats.peak, 0u);
}

}  // namespace
}  // namespace quorv::gw
