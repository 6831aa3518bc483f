/*
 * Drives the replicated blob client against test servers with injected faults, delays and epoch
 * floors. Most tests start a few servers, build a placement of one group over them and run a
 * coroutine on a local io_context. A put returns once a majority has acknowledged it, and slower
 * sends advance only while that io_context is run, so tests of late effects keep running it up to
 * a deadline. The last tests cover the byte budget that decides whether such sends may go on or
 * are dropped.
 */
#include "gateway/blob/blobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/log.h"
#include "blob/stripe_writer.h"
#include "testing/blob_server.h"
#include "testing/body.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::BlobServer;
using quorv::testing::run_until_done;

std::vector<std::unique_ptr<BlobServer>> servers(int n) {
  std::vector<std::unique_ptr<BlobServer>> out;
  for (int i = 0; i < n; ++i) {
    auto s = BlobServer::start();
    EXPECT_TRUE(s) << s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

// One group holding the given servers, at `epoch`.
Blobs one_group(const std::vector<std::unique_ptr<BlobServer>>& replicas, std::uint64_t epoch = 0,
                std::shared_ptr<BackgroundBudget> background = nullptr) {
  // With a single group every id maps to group 0, so tests can pass 0 as the group to servers and
  // reads. Replicas keep the order of the vector, which the read tests depend on.
  Placement p;
  p.pg_count = 1;
  p.replicas.resize(1);
  for (const auto& s : replicas) p.replicas[0].push_back(s->address());
  p.epochs = {epoch};
  return Blobs(PlacementHandle(std::move(p)), {}, std::move(background));
}

std::vector<std::uint8_t> data_of(std::string_view s) { return {s.begin(), s.end()}; }
// The buffer is shared because a send to a slow replica can outlive the put that started it.
std::shared_ptr<const quorv::ByteBuffer> buffer_of(std::string_view s) {
  return std::make_shared<const quorv::ByteBuffer>(quorv::ByteBuffer::copy_of(data_of(s)));
}

TEST(Blobs, PlacementGroupOfABlob) {
  // The id's last byte is 0x10, which alone settles the result for group counts that divide 256:
  // 16 % 4 is 0, and 16 % 256 is 16.
  const Uuid id = *Uuid::parse("0123456789abcdeffedcba9876543210");
  EXPECT_EQ(Blobs::pg_of(id, 1), 0u);
  EXPECT_EQ(Blobs::pg_of(id, 4), 0x10u % 4);
  EXPECT_EQ(Blobs::pg_of(id, 256), 0x10u);
  // The reference result reads the 16 bytes as one big-endian 128-bit number and takes the
  // remainder. Counts that are not powers of two depend on every byte, so a version that used only
  // the low bytes would fail here.
  unsigned __int128 whole = 0;
  for (auto b : id.bytes) whole = whole << 8 | b;
  for (std::uint32_t n : {3u, 7u, 1000u, 1048576u, 4294967295u})
    EXPECT_EQ(Blobs::pg_of(id, n), static_cast<std::uint32_t>(whole % n)) << n;
}

TEST(Blobs, QuorumOfReplicas) {
  struct Case {
    // A majority is needed: 1 of 1, 2 of 2 and 2 of 3. Two replicas therefore tolerate no failure,
    // and three tolerate one, whatever its kind.
    std::string_view name;
    std::vector<BlobFault> faults;  // one per replica
    bool ok;
  } cases[] = {
      {"one replica", {BlobFault::None}, true},
      {"one replica down", {BlobFault::Refuse}, false},
      {"two replicas both needed", {BlobFault::None, BlobFault::ServerError}, false},
      {"two replicas", {BlobFault::None, BlobFault::None}, true},
      {"three, one hangs", {BlobFault::None, BlobFault::Hang, BlobFault::None}, true},
      {"three, crc mismatch counts as one failure", {BlobFault::WrongCrc, BlobFault::None, BlobFault::None}, true},
      {"three, two hang", {BlobFault::Hang, BlobFault::None, BlobFault::Close}, false},
      {"three, two fail", {BlobFault::None, BlobFault::ServerError, BlobFault::Refuse}, false},
  };
  // The outcome is the same whether the slower replicas may go on in the background or not.
  for (const std::uint64_t room : {BackgroundBudget::kDefaultBytes, std::uint64_t{0}}) {
    // Fresh servers for each case keep faults and stored blobs from leaking into the next one.
    for (const auto& c : cases) {
      auto group = servers(static_cast<int>(c.faults.size()));
      for (std::size_t i = 0; i < c.faults.size(); ++i) group[i]->set_fault(c.faults[i]);
      Placement p;
      p.pg_count = 1;
      p.replicas = {{}};
      p.epochs = {0};
      for (const auto& s : group) p.replicas[0].push_back(s->address());
      // Limits short enough that a hanging majority fails the put quickly, and long enough for
      // the replicas that answer on a loaded machine.
      const Blobs blobs(PlacementHandle(std::move(p)), {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)},
                        BackgroundBudget::create(room));
      boost::asio::io_context io;
      auto r = run_until_done(io, blobs.put(Uuid::random_v4(), buffer_of("stripe")));
      EXPECT_EQ(r.has_value(), c.ok) << c.name << ", room " << room << ": " << (r ? "" : r.error().message);
      if (r) {
        // A successful put yields the placement group it wrote to, which is 0 because there is
        // just one.
        EXPECT_EQ(*r, 0u) << c.name;
      }
    }
  }
}

TEST(Blobs, PutReturnsAtQuorumAndSlowReplicaFinishesLater) {
  auto group = servers(3);
  // Slow enough that the other two answer first on a loaded machine too.
  group[2]->set_delay(std::chrono::milliseconds(2000));
  // The epoch 7 is checked below in the request that the slow replica received.
  const Blobs blobs = one_group(group, 7);
  const Uuid id = Uuid::random_v4();
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(id, buffer_of("abc")));
  ASSERT_TRUE(r);
  // Checked before the io_context runs again, so both acknowledging replicas must hold the blob by
  // the time the put returns.
  EXPECT_TRUE(group[0]->holds(0, id));
  EXPECT_TRUE(group[1]->holds(0, id));
  // The slow replica's task keeps running in the background after the put returned.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waiting for the connection to close as well as for the blob lets the late send finish
  // completely before the requests are examined.
  const auto answered = [&] { return group[2]->holds(0, id) && group[2]->open_connections() == 0; };
  while (!answered() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(20));
  const auto reqs = group[2]->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].epoch, 7u);
  EXPECT_TRUE(group[2]->holds(0, id));
}

TEST(Blobs, FailedQuorumNamesEveryFailureInArrivalOrder) {
  auto group = servers(3);
  group[1]->set_fault(BlobFault::ServerError);
  // The writer's epoch is 4, below this floor of 5, so the third replica refuses the put as
  // fenced.
  group[2]->set_epoch_floor(0, 5);
  // Orders the two failures, on a loaded machine too.
  group[2]->set_delay(std::chrono::milliseconds(1000));
  const Blobs blobs = one_group(group, 4);
  const Uuid id = *Uuid::parse("00000000-0000-0000-0000-00000000000a");
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(id, buffer_of("abc")));
  ASSERT_FALSE(r);
  // The list must follow the order in which failures arrive. One acknowledgement of three misses
  // the quorum of 2, and the caller gets both reasons rather than just the last.
  EXPECT_EQ(r.error().message,
            fmt::format("blob 00000000-0000-0000-0000-00000000000a pg 0: only 1/3 replicas acked (quorum 2); errors: "
                        "[\"{}: server: injected fault\", \"{}: fenced: writer epoch below the PG floor 5\"]",
                        group[1]->address(), group[2]->address()));
  // Nothing is undone on the replica that stored it.
  EXPECT_TRUE(group[0]->holds(0, id));
}

TEST(Blobs, UnplacedGroupRefusesPuts) {
  // Group 0 has a replica and group 1 has none. The id below is the number 1, and 1 % 2 picks the
  // empty group, so the put must fail with the placement message and not with a connection error.
  Placement p;
  p.pg_count = 2;
  p.replicas = {{"127.0.0.1:1"}, {}};
  p.epochs = {0, 0};
  const Blobs blobs{PlacementHandle(std::move(p))};
  const Uuid odd = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(odd, buffer_of("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pg 1 has no placement yet (cplane has not placed it)");
}

TEST(Blobs, ReadPrecedence) {
  const Uuid id = Uuid::random_v4();
  const auto good = data_of("the copy");
  // The replicas are listed in the order they are asked. A sound copy wins over everything, a
  // plain absence wins over failures, and an error is returned only if no replica gave either
  // answer.
  struct Case {
    std::string_view name;
    std::vector<BlobFault> faults;  // BlobFault::None: holds the blob; NotFound: lacks it
    enum { Bytes, Absent, Error } want;
  } cases[] = {
      {"fail, absent, good", {BlobFault::ServerError, BlobFault::NotFound, BlobFault::None}, Case::Bytes},
      {"corrupt copy skipped", {BlobFault::CorruptData, BlobFault::None}, Case::Bytes},
      {"absent outweighs failure", {BlobFault::NotFound, BlobFault::ServerError}, Case::Absent},
      {"all fail: the last error", {BlobFault::Refuse, BlobFault::ServerError}, Case::Error},
  };
  for (const auto& c : cases) {
    auto group = servers(static_cast<int>(c.faults.size()));
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      // Failing replicas hold the blob too, so what the read skips is a bad answer and not a
      // missing copy.
      if (c.faults[i] != BlobFault::NotFound) group[i]->insert(0, id, good);
      // NotFound is only the table's mark for a replica without the blob. The server runs with no
      // fault and gives its ordinary answer for a missing blob.
      group[i]->set_fault(c.faults[i] == BlobFault::NotFound ? BlobFault::None : c.faults[i]);
    }
    const Blobs blobs = one_group(group);
    boost::asio::io_context io;
    auto r = run_until_done(io, blobs.get(0, id));
    // The result has two layers: the outer one tells success from error, and an empty inner
    // pointer means the blob is absent. Absence is thus a successful read.
    switch (c.want) {
      case Case::Bytes:
        ASSERT_TRUE(r && *r) << c.name;
        EXPECT_TRUE(std::ranges::equal((*r)->span(), good)) << c.name;
        break;
      case Case::Absent:
        ASSERT_TRUE(r) << c.name;
        EXPECT_FALSE(*r) << c.name;
        break;
      case Case::Error:
        ASSERT_FALSE(r) << c.name;
        // The message names the last replica asked, and the reason is kept apart as the cause.
        EXPECT_EQ(r.error().message, fmt::format("get blob {} pg 0 → {}", id.to_string(), group.back()->address()));
        ASSERT_TRUE(r.error().cause);
        EXPECT_EQ(r.error().cause->message(), "server: injected fault");
        break;
    }
  }
  // The first sound copy ends the read: later replicas are not asked.
  auto group = servers(2);
  group[0]->insert(0, id, good);
  group[1]->insert(0, id, good);
  boost::asio::io_context io;
  ASSERT_TRUE(run_until_done(io, one_group(group).get(0, id)));
  EXPECT_EQ(group[1]->count(BlobOp::Get), 0u);
  // A group without replicas (or beyond the placement) is absent without any traffic.
  auto none = run_until_done(io, one_group({}).get(0, id));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The placement has only group 0, so 9 lies beyond it.
  EXPECT_FALSE(*run_until_done(io, one_group(group).get(9, id)));
}

TEST(Blobs, DeleteGoesToEveryReplicaAndOnlyLogsFailures) {
  auto group = servers(3);
  const Uuid id = Uuid::random_v4();
  // The blobs are placed directly in the servers, so the delete is the first request each of them
  // sees.
  for (auto& s : group) s->insert(0, id, data_of("x"));
  group[0]->erase(0, id);  // answers Deleted(false): still a success
  group[1]->set_fault(BlobFault::ServerError);
  log::Capture capture;
  boost::asio::io_context io;
  run_until_done(io, one_group(group, 3).remove(0, id));
  // One request each shows that a failure on the second replica neither stops the others nor is
  // retried.
  for (auto& s : group) EXPECT_EQ(s->count(BlobOp::Delete), 1u);
  EXPECT_FALSE(group[2]->holds(0, id));
  // Deletes carry the group's epoch, as puts do.
  EXPECT_EQ(group[2]->requests().at(0).epoch, 3u);
  const auto warnings = capture.find("blob delete on a replica failed (will be GC'd)");
  // Exactly one warning: the replica that had nothing to delete must not be logged.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("addr"), group[1]->address());
  EXPECT_EQ(warnings[0].field("blob"), id.to_string());
  EXPECT_EQ(warnings[0].field("pg"), "0");
  EXPECT_EQ(warnings[0].field("error"), "server: injected fault");

  // Without replicas there is nothing to ask, and that must stay silent too.
  capture.clear();
  run_until_done(io, one_group({}).remove(0, id));
  EXPECT_TRUE(capture.events().empty());
}

TEST(BackgroundBudget, TakesRoomUpToTheLimitAndGivesItBack) {
  const std::uint64_t one = BackgroundBudget::charge(1000, 1);
  // Two holds fit and leave 10 bytes. That is less than the overhead of one send, so even the
  // empty blob below is refused.
  auto budget = BackgroundBudget::create(2 * one + 10);
  auto a = budget->try_take(1000, 1);
  auto b = budget->try_take(1000, 1);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(budget->try_take(1000, 1)) << "a third blob does not fit";
  EXPECT_FALSE(budget->try_take(0, 1)) << "a send costs room even for an empty blob";
  EXPECT_EQ(budget->stats().in_use, 2 * one);
  {
    // The optional still contains the moved-from hold, and the reset destroys it. Only the new
    // owner may give the room back, which happens at the end of this scope.
    auto moved = std::move(*a);
    a.reset();
    EXPECT_EQ(budget->stats().in_use, 2 * one) << "moving a hold keeps its room";
  }
  EXPECT_EQ(budget->stats().in_use, one);
  // The temporary hold is gone by the end of the statement, but it still counts as kept.
  EXPECT_TRUE(budget->try_take(1000, 1));  // taken and given back at once
  b.reset();
  const auto stats = budget->stats();
  EXPECT_EQ(stats.in_use, 0u);
  EXPECT_EQ(stats.peak, 2 * one);
  // The three kept are a, b and the temporary. The two dropped are the refusals above, each asking
  // for a single send. The peak stays at two holds because the temporary was taken after the first
  // was released.
  EXPECT_EQ(stats.kept, 3u);
  EXPECT_EQ(stats.dropped, 2u);
  EXPECT_EQ(stats.dropped_sends, 2u);

  // Two sends of one blob are charged the blob once.
  auto c = budget->try_take(1000, 2);
  ASSERT_TRUE(c);
  // The charge is the blob's bytes once plus an overhead for each send.
  EXPECT_EQ(budget->stats().in_use, 1000 + 2 * BackgroundBudget::kSendOverhead);
}

TEST(BackgroundBudget, ConcurrentWritesBesideASlowReplicaStayWithinIt) {
  constexpr std::size_t kStripe = 64 * 1024;
  constexpr int kWriters = 12;
  auto group = servers(3);
  group[2]->set_delay(std::chrono::milliseconds(200));
  // The room covers three full stripes with one late send each, far less than the writers produce
  // together.
  const std::uint64_t room = 3 * BackgroundBudget::charge(kStripe, 1);
  const auto blobs = std::make_shared<const Blobs>(one_group(group, 0, BackgroundBudget::create(room)));
  auto inflight = InflightBlobs::create();

  std::vector<std::string> bodies;
  // Each body is four full stripes and a short fifth of 100 * i + 1 bytes, so 12 writers make 60
  // stripes. The differing seeds and lengths would expose data mixed up between writers.
  for (int i = 0; i < kWriters; ++i) bodies.push_back(quorv::testing::pattern(4 * kStripe + 100 * i + 1, i));
  // The optional tells whether a writer has finished, and the expected inside tells how it ended.
  // The vector has its full size from the start because the completion handlers write into it by
  // index.
  std::vector<std::optional<std::expected<StripedData, StripeWriteError>>> stored(kWriters);
  boost::asio::io_context io;
  for (int i = 0; i < kWriters; ++i) {
    boost::asio::co_spawn(io, store_bytes(blobs, *inflight, bodies[i], kStripe),
                          [&stored, i](std::exception_ptr, std::expected<StripedData, StripeWriteError> r) {
                            stored[i] = std::move(r);
                          });
  }
  const auto all_in = [&] { return std::ranges::all_of(stored, [](const auto& s) { return s.has_value(); }); };
  while (!all_in()) io.run_one();

  const auto during = blobs->background();
  // The peak is compared rather than the present use, so a brief excess would be caught even if it
  // had been given back by now.
  EXPECT_LE(during.peak, room);
  EXPECT_GT(during.dropped, 0u) << "sixty stripes beside a replica 200 ms slow cannot all fit";

  // Acknowledged data reads back whole from the replicas that hold it.
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(*stored[i]) << stored[i]->error().message;
    const StripedData& data = **stored[i];
    EXPECT_EQ(data.etag, hex_lower(md5(bodies[i])));
    std::string back;
    // Joining the blobs in manifest order must rebuild the body. This also covers stripes whose
    // send to the slow replica was dropped, since two other replicas acknowledged them.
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
  // The other two replicas still form a quorum, so the put succeeds while this send is pending.
  group[1]->set_fault(BlobFault::Hang);
  // A budget of zero has no room for any send, so the pending one must be dropped when the put
  // returns.
  const Blobs blobs = one_group(group, 0, BackgroundBudget::create(0));
  auto data = std::make_shared<const ByteBuffer>(ByteBuffer::copy_of(std::vector<std::uint8_t>(4096, 7)));
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(Uuid::random_v4(), data));
  ASSERT_TRUE(r) << r.error().message;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((data.use_count() > 1 || group[1]->open_connections() > 0) && std::chrono::steady_clock::now() < end)
    io.run_for(std::chrono::milliseconds(20));
  // Only the test's own pointer may be left. A count of 2 or more would mean that the abandoned
  // send still keeps the 4096 bytes in memory.
  EXPECT_EQ(data.use_count(), 1) << "the dropped send still holds the blob";
  EXPECT_EQ(group[1]->open_connections(), 0u) << "the dropped send still holds its connection";
  const auto stats = blobs.background();
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.dropped_sends, 1u);
  // A refused request never counts as use, not even for a moment.
  EXPECT_EQ(stats.peak, 0u);
}

}  // namespace
}  // namespace quorv::gw
