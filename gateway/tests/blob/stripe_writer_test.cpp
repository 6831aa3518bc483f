// The streamed write path against a fixture blob server: stripes cut the same whatever the
// body's pieces, and blobs registered while in flight.
#include "blob/stripe_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <random>

#include "base/crypto.h"
#include "ops/store_body.h"
#include "support/blob_fixture.h"
#include "testing/blob_server.h"
#include "testing/body.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::run_until_done;
using testing::object_of;
using Fixture = testing::BlobServerFixture;

// Hands the body out in pieces of a fixed size, with or without a declared length.
class PieceReader final : public BodyReader {
 public:
  PieceReader(std::string body, std::size_t piece, bool declared)
      : body_(std::move(body)), piece_(piece), declared_(declared) {}
  Task<std::expected<std::size_t, BodyError>> read(std::span<char> out) override {
    const std::size_t n = std::min({out.size(), piece_, body_.size() - pos_});
    std::copy_n(body_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> declared_length() const override {
    if (!declared_) return std::nullopt;
    return body_.size();
  }
  bool finished() const override { return pos_ == body_.size(); }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  bool declared_;
};

using quorv::testing::pattern;

TEST(StripeWriter, CutsTheSameStripesWhateverThePieces) {
  constexpr std::size_t kStripe = 1000;
  struct Case {
    std::size_t size;
    std::size_t piece;
    bool declared;
    std::vector<std::uint64_t> stripes;
  } cases[] = {
      {0, 7, true, {}},
      {1, 7, true, {1}},
      {1000, 7, true, {1000}},
      {1001, 7, false, {1000, 1}},
      {2500, 333, true, {1000, 1000, 500}},
      {2500, 4096, false, {1000, 1000, 500}},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string body = pattern(c.size);
    PieceReader reader(body, c.piece, c.declared);
    boost::asio::io_context io;
    std::string sha;
    auto stored = run_until_done(io, store_body(f.blobs, *f.inflight, reader, {}, 1 << 20, &sha, kStripe));
    ASSERT_TRUE(stored) << stored.error().message;
    std::vector<std::uint64_t> lens;
    for (const auto& ref : stored->manifest) lens.push_back(ref.len);
    EXPECT_EQ(lens, c.stripes) << c.size;
    EXPECT_EQ(stored->etag, hex_lower(md5(body)));
    EXPECT_EQ(sha, hex_lower(sha256(body)));
    EXPECT_EQ(stored->size, c.size);
    EXPECT_EQ(f.inflight->active_count(), c.stripes.size()) << "registered until the row is recorded";
    stored->registration.settle();
    EXPECT_EQ(f.inflight->active_count(), 0u);
    EXPECT_EQ(f.read_all(object_of(*stored), 0, c.size == 0 ? 0 : c.size - 1), body);
  }
}

// Appended in random pieces (empty ones too), the data is cut at the same offsets as when it
// comes whole: the manifest does not depend on how a copy's source blobs were sliced.
TEST(StripeWriter, AnyAppendsGiveTheSameStripes) {
  constexpr std::size_t kStripe = 64;
  std::mt19937 rng(20261212);
  Fixture f;
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 128u, 1000u}) {
    const std::string data = pattern(size);
    std::vector<std::uint64_t> want;
    for (std::size_t at = 0; at < size; at += kStripe) want.push_back(std::min(kStripe, size - at));
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 150)(rng);
        pieces.push_back(std::string_view(data).substr(at, n));
        at += pieces.back().size();
      }
      boost::asio::io_context io;
      auto stored = run_until_done(io, [&]() -> Task<std::expected<StripedData, StripeWriteError>> {
        StripeWriter writer(f.blobs, *f.inflight, kStripe);
        for (std::string_view piece : pieces) {
          auto appended = co_await writer.append(piece);
          if (!appended) co_return std::unexpected(std::move(appended.error()));
        }
        co_return co_await writer.finish();
      }());
      ASSERT_TRUE(stored) << stored.error().message;
      std::vector<std::uint64_t> lens;
      for (const auto& ref : stored->manifest) lens.push_back(ref.len);
      EXPECT_EQ(lens, want) << "size " << size << ", round " << round;
      EXPECT_EQ(stored->etag, hex_lower(md5(data)));
      EXPECT_EQ(stored->size, size);
      stored->registration.settle();
      if (size > 0) {
        EXPECT_EQ(f.read_all(object_of(*stored), 0, size - 1), data);
      }
    }
  }
}

// Data already in memory is stored stripe by stripe as the plan cuts it.
TEST(StripeWriter, BytesInMemoryAreStoredByThePlan) {
  constexpr std::size_t kStripe = 1000;
  for (const std::size_t size : {0, 1, 999, 1000, 2500}) {
    Fixture f;
    const std::string body = pattern(size);
    boost::asio::io_context io;
    auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, kStripe));
    ASSERT_TRUE(stored) << stored.error().message;
    const auto plan = stripe_plan(size, kStripe);
    ASSERT_EQ(stored->manifest.size(), plan.size()) << size;
    const std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const BlobRef& ref = stored->manifest[i];
      const auto want = stripe_bytes(whole, plan[i]);
      EXPECT_EQ(ref.len, plan[i].len) << size;
      EXPECT_EQ(f.server->blob(ref.pg, ref.blob), std::vector<std::uint8_t>(want.begin(), want.end())) << size;
    }
    EXPECT_EQ(stored->etag, hex_lower(md5(body)));
    stored->registration.settle();
  }
}

TEST(StripeWriter, FailureLeavesNothingRegistered) {
  Fixture f;
  f.server->set_fault(BlobFault::ServerError, BlobOp::Put);
  PieceReader reader(pattern(2500), 100, true);
  boost::asio::io_context io;
  auto stored = run_until_done(io, store_body(f.blobs, *f.inflight, reader, {}, 1 << 20, nullptr, 1000));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, StripeWriteError::Kind::Store);
  EXPECT_EQ(f.inflight->active_count(), 0u);
  EXPECT_EQ(f.inflight->lingering_count(), 0u);
}

// A writer that gives up stops its stores while they wait for their turn at the blob server: the
// waiting store leaves the queue rather than take a place there for nothing. A store whose send is
// under way runs on to its end (its blob left to maintenance); cutting it would waste what was sent.
TEST(StripeWriter, AnAbandonedWriterGivesUpItsStoresTurn) {
  struct Case {
    const char* name;
    bool slots_taken;          // another client holds every write slot: the store waits
    std::size_t held_after;    // the writer's write slots once it gave up
    std::uint64_t puts_after;  // puts that reached the server
  } cases[] = {
      {"waiting for its turn", true, 0, 0},
      {"under way", false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string server = f.blobs->first_replica(0);
    // A put the server reads and never answers stays under way.
    f.server->set_fault(BlobFault::Hang, BlobOp::Put);
    std::vector<BlobSlots::Slot> others;
    for (std::size_t i = 0; c.slots_taken && i < BlobSlots::kWritesPerServer; ++i) {
      others.push_back(*quorv::testing::run_sync(f.blobs->write_slots().take(server, "10.0.0.9")));
    }
    boost::asio::io_context io;
    StripeWriter writer(f.blobs, *f.inflight, 1000, false, nullptr, "10.0.0.7");
    ASSERT_TRUE(run_until_done(io, writer.append(pattern(1500))));
    ASSERT_TRUE(quorv::testing::run_io_until(io, [&] {
      return c.slots_taken ? f.blobs->write_slots().waiting(server) == 1 : f.server->count(BlobOp::Put) == 1;
    }));

    writer.abandon();
    // Everything the stop sets off runs here (one thread, the server's answer never comes).
    io.poll();
    EXPECT_EQ(f.blobs->write_slots().waiting(server), 0u);
    others.clear();
    io.poll();
    EXPECT_EQ(f.blobs->write_slots().in_flight(server, "10.0.0.7"), c.held_after);
    EXPECT_EQ(f.server->count(BlobOp::Put), c.puts_after);
  }
}

TEST(StripeWriter, BodyOverTheLimit) {
  for (bool declared : {true, false}) {
    Fixture f;
    PieceReader reader(pattern(3000), 500, declared);
    boost::asio::io_context io;
    auto stored = run_until_done(io, store_body(f.blobs, *f.inflight, reader, {}, 2000, nullptr, 1000));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, StripeWriteError::Kind::TooLarge);
    EXPECT_EQ(f.inflight->active_count(), 0u);
  }
}

}  // namespace
}  // namespace quorv::gw
