/*
 * Exercises the Blobs client against fixture blob servers that can be slowed, fenced or made to
 * fail. A blob id picks a placement group; a put goes to that group's replicas and succeeds on a
 * majority, a get tries them in order until one gives a sound copy, and a delete reaches each one
 * but reports failures only in the log. Calls are coroutines driven by a local io_context, so work
 * left behind by a finished put advances only while the test keeps running that context.
 */
#include "gateway/blob/blobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/async/stoppable.h"
#include "base/log.h"
#include "support/blob_fixture.h"
#include "testing/blob_server.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::run_until_done;
using testing::one_group;
using testing::servers;

std::vector<std::uint8_t> data_of(std::string_view s) { return {s.begin(), s.end()}; }
std::shared_ptr<const quorv::ByteBuffer> buffer_of(std::string_view s) {
  return std::make_shared<const quorv::ByteBuffer>(quorv::ByteBuffer::copy_of(data_of(s)));
}

TEST(Blobs, PlacementGroupOfABlob) {
  const Uuid id = *Uuid::parse("0123456789abcdeffedcba9876543210");
  EXPECT_EQ(Blobs::pg_of(id, 1), 0u);
  // The id's last byte is 0x10, and for a power of two only the low bits matter: 16 % 4 is 0 and
  // 16 % 256 is 16.
  EXPECT_EQ(Blobs::pg_of(id, 4), 0x10u % 4);
  EXPECT_EQ(Blobs::pg_of(id, 256), 0x10u);
  unsigned __int128 whole = 0;
  // Builds the id as one big-endian 128-bit number, first byte highest, as the reference for the
  // remainder.
  for (auto b : id.bytes) whole = whole << 8 | b;
  // Counts such as 3 or 1000 make the result depend on the whole id. The largest 32-bit count
  // would expose a running remainder kept in too few bits.
  for (std::uint32_t n : {3u, 7u, 1000u, 1048576u, 4294967295u})
    EXPECT_EQ(Blobs::pg_of(id, n), static_cast<std::uint32_t>(whole % n)) << n;
}

TEST(Blobs, QuorumOfReplicas) {
  // The quorum is a majority: one of one, two of two, two of three. A pair therefore tolerates no
  // failure, while three replicas tolerate one of whatever kind, be it a refusal, a hang or a bad
  // checksum.
  struct Case {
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
        // With a single group each id maps to 0, which is what a successful put must return.
        EXPECT_EQ(*r, 0u) << c.name;
      }
    }
  }
}

TEST(Blobs, PutReturnsAtQuorumAndSlowReplicaFinishesLater) {
  auto group = servers(3);
  // Slow enough that the other two answer first on a loaded machine too.
  group[2]->set_delay(std::chrono::milliseconds(2000));
  const Blobs blobs = one_group(group, 7);
  const Uuid id = Uuid::random_v4();
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(id, buffer_of("abc")));
  ASSERT_TRUE(r);
  // Checked before the io_context runs again, so these two copies are the ones that made the
  // quorum.
  EXPECT_TRUE(group[0]->holds(0, id));
  EXPECT_TRUE(group[1]->holds(0, id));
  // The slow replica's task keeps running in the background after the put returned.
  quorv::testing::run_io_until(io, [&] { return group[2]->holds(0, id) && group[2]->open_connections() == 0; });
  const auto reqs = group[2]->requests();
  // Exactly one request shows that the first send was carried through, not started again, and it
  // carries the epoch of the placement.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].epoch, 7u);
  EXPECT_TRUE(group[2]->holds(0, id));
}

TEST(Blobs, FailedQuorumNamesEveryFailureInArrivalOrder) {
  auto group = servers(3);
  group[1]->set_fault(BlobFault::ServerError);
  group[2]->set_epoch_floor(0, 5);
  // Orders the two failures, on a loaded machine too.
  group[2]->set_delay(std::chrono::milliseconds(1000));
  // The writer's epoch 4 is below the floor of 5 set on the third replica, so that one refuses the
  // put as fenced.
  const Blobs blobs = one_group(group, 4);
  const Uuid id = *Uuid::parse("00000000-0000-0000-0000-00000000000a");
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(id, buffer_of("abc")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fmt::format("blob 00000000-0000-0000-0000-00000000000a pg 0: only 1/3 replicas acked (quorum 2); errors: "
                        "[\"{}: server: injected fault\", \"{}: fenced: writer epoch below the PG floor 5\"]",
                        group[1]->address(), group[2]->address()));
  // Nothing is undone on the replica that stored it.
  EXPECT_TRUE(group[0]->holds(0, id));
}

// The turn names the client address whose share of the write slots this put counts against. The
// task keeps only a reference to blobs, which must outlive it, and the put's result is discarded.
Task<void> put_as(const Blobs& blobs, Uuid id, std::string client) {
  PutTurn turn;
  turn.client = std::move(client);
  co_await blobs.put(id, buffer_of("piece"), std::move(turn));
}

// A burst of puts from one address holds no more than its server's write slots, the rest waiting
// behind its own share; another address's put goes first as soon as a slot comes back. A put
// stopped while it runs or waits gives its place back.
TEST(Blobs, PutsTakeTheirTurnAtTheirServer) {
  auto group = servers(1);
  group[0]->set_fault(BlobFault::Hang, BlobOp::Put);  // each put holds its place until stopped
  const Blobs blobs = one_group(group);
  const std::string server = group[0]->address();
  const std::size_t places = BlobSlots::kWritesPerServer;
  boost::asio::io_context io;
  const auto run_until = [&io](auto done) { return quorv::testing::run_io_until(io, done); };
  std::vector<async::StoppableTask> burst;
  for (std::size_t i = 0; i < places + 3; ++i)
    burst.push_back(async::spawn_stoppable(io.get_executor(), put_as(blobs, Uuid::random_v4(), "10.0.0.1")));
  ASSERT_TRUE(run_until([&] { return blobs.write_slots().waiting(server) == 3; }));
  // A slot is granted before its request reaches the server, so the test waits for both counts to
  // settle.
  ASSERT_TRUE(run_until([&] { return group[0]->count(BlobOp::Put) == places; }));

  const Uuid theirs = Uuid::random_v4();
  auto their_put = async::spawn_stoppable(io.get_executor(), put_as(blobs, theirs, "10.0.0.2"));
  ASSERT_TRUE(run_until([&] { return blobs.write_slots().waiting(server) == 4; }));
  EXPECT_EQ(group[0]->count(BlobOp::Put), places);

  // The first put spawned holds a slot, so stopping it frees one. The first address then has
  // places - 1 in flight and the second none, so the newcomer passes the three that waited longer.
  // The server's count is cumulative and rises by one.
  burst.front().stop();
  ASSERT_TRUE(run_until([&] { return group[0]->count(BlobOp::Put) == places + 1; }));
  EXPECT_EQ(group[0]->requests().back().blob, theirs);
  EXPECT_EQ(blobs.write_slots().in_flight(server, "10.0.0.1"), places - 1);
  EXPECT_EQ(blobs.write_slots().waiting(server), 3u);

  burst.clear();
  their_put.stop();
  EXPECT_TRUE(run_until([&] {
    return blobs.write_slots().waiting(server) == 0 && blobs.write_slots().in_flight(server, "10.0.0.1") == 0 &&
           blobs.write_slots().in_flight(server, "10.0.0.2") == 0;
  }));
  EXPECT_EQ(group[0]->count(BlobOp::Put), places + 1) << "no waiting put reached the server once stopped";
}

TEST(Blobs, UnplacedGroupRefusesPuts) {
  Placement p;
  p.pg_count = 2;
  p.replicas = {{"127.0.0.1:1"}, {}};
  p.epochs = {0, 0};
  const Blobs blobs{PlacementHandle(std::move(p))};
  // The id's value is 1, and 1 % 2 selects the group with no replicas.
  const Uuid odd = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  boost::asio::io_context io;
  auto r = run_until_done(io, blobs.put(odd, buffer_of("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pg 1 has no placement yet (cplane has not placed it)");
}

TEST(Blobs, ReadPrecedence) {
  const Uuid id = Uuid::random_v4();
  const auto good = data_of("the copy");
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
      // A replica meant to lack the blob is left empty and runs without a fault, so its answer is
      // a real "not found". The others hold a good copy, and their failures come from the fault
      // alone.
      if (c.faults[i] != BlobFault::NotFound) group[i]->insert(0, id, good);
      group[i]->set_fault(c.faults[i] == BlobFault::NotFound ? BlobFault::None : c.faults[i]);
    }
    const Blobs blobs = one_group(group);
    boost::asio::io_context io;
    auto r = run_until_done(io, blobs.get(0, id));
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
        // The error names the last replica tried, and its cause keeps what that server answered;
        // the earlier refusal is not reported.
        EXPECT_EQ(r.error().message, fmt::format("get blob {} pg 0 → {}", id.to_string(), group.back()->address()));
        ASSERT_TRUE(r.error().cause);
        EXPECT_EQ(r.error().cause->message(), "server: injected fault");
        break;
    }
  }
  // The first sound copy ends the read: later replicas are not asked.
  auto group = servers(2);
  // Both replicas hold the blob, so a count of zero on the second means it was not asked, not that
  // it had nothing to give.
  group[0]->insert(0, id, good);
  group[1]->insert(0, id, good);
  boost::asio::io_context io;
  ASSERT_TRUE(run_until_done(io, one_group(group).get(0, id)));
  EXPECT_EQ(group[1]->count(BlobOp::Get), 0u);
  // A group without replicas (or beyond the placement) is absent without any traffic.
  auto none = run_until_done(io, one_group({}).get(0, id));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*run_until_done(io, one_group(group).get(9, id)));
}

TEST(Blobs, DeleteGoesToEveryReplicaAndOnlyLogsFailures) {
  auto group = servers(3);
  const Uuid id = Uuid::random_v4();
  for (auto& s : group) s->insert(0, id, data_of("x"));
  group[0]->erase(0, id);  // answers Deleted(false): still a success
  group[1]->set_fault(BlobFault::ServerError);
  log::Capture capture;
  boost::asio::io_context io;
  // The call returns no result, so the captured log is the only place where a failure can show.
  run_until_done(io, one_group(group, 3).remove(0, id));
  for (auto& s : group) EXPECT_EQ(s->count(BlobOp::Delete), 1u);
  EXPECT_FALSE(group[2]->holds(0, id));
  EXPECT_EQ(group[2]->requests().at(0).epoch, 3u);
  const auto warnings = capture.find("blob delete on a replica failed (will be GC'd)");
  // A single warning means that the replica which no longer had the blob logged nothing.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("addr"), group[1]->address());
  EXPECT_EQ(warnings[0].field("blob"), id.to_string());
  EXPECT_EQ(warnings[0].field("pg"), "0");
  EXPECT_EQ(warnings[0].field("error"), "server: injected fault");

  // Drops the earlier warning so that the last check sees only what a delete on a group without
  // replicas logs.
  capture.clear();
  run_until_done(io, one_group({}).remove(0, id));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace quorv::gw
