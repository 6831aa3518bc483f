// The streamed write and read paths against fixture blob servers: stripes cut the same whatever
// the body's pieces, blobs registered while in flight, and reads that fetch only the blobs a span
// touches and stop short at a missing one.
#include "blob/object_stream.h"
#include "blob/stripe_writer.h"
#include "gateway/index/records.h"
#include "ops/store_body.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include <random>

#include "base/crypto.h"
#include "base/log.h"
#include "testing/blob_server.h"
#include "testing/body.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::BlobServer;
using quorv::testing::run_on;
using quorv::testing::run_until_done;

std::uint64_t stored_size(const S3Object& object) { return static_cast<std::uint64_t>(object.size); }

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

struct Fixture {
  std::unique_ptr<BlobServer> server;
  std::shared_ptr<const Blobs> blobs;
  std::shared_ptr<InflightBlobs> inflight = InflightBlobs::create();

  Fixture() {
    auto s = BlobServer::start();
    EXPECT_TRUE(s) << s.error();
    server = std::move(*s);
    Placement p;
    p.pg_count = 1;
    p.replicas = {{server->address()}};
    p.epochs = {0};
    blobs = std::make_shared<const Blobs>(PlacementHandle(std::move(p)));
  }

  std::string read_all(const S3Object& object, std::uint64_t start, std::uint64_t end,
                       std::string* failure = nullptr) {
    boost::asio::io_context io;
    return run_until_done(io, [&]() -> Task<std::string> {
      auto body = (co_await stream_object(blobs, object.manifest(), stored_size(object), start, end)).value();
      std::string out;
      while (true) {
        auto piece = co_await body->next();
        if (!piece) {
          if (failure) *failure = piece.error();
          break;
        }
        if (piece->empty()) break;
        out += piece->bytes;
      }
      co_return out;
    }());
  }
};

S3Object object_of(const StripedData& data) {
  S3Object o;
  o.size = static_cast<std::int64_t>(data.size);
  o.etag = data.etag;
  o.set_manifest(data.manifest);
  return o;
}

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

TEST(ObjectStream, ReadsOnlyTheBlobsOfTheSpan) {
  Fixture f;
  const std::string body = pattern(2500);
  boost::asio::io_context io;
  auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, 1000));
  ASSERT_TRUE(stored);
  const S3Object object = object_of(*stored);
  struct Case {
    std::uint64_t start, end;
    std::uint64_t gets;
  } cases[] = {{0, 2499, 3}, {1200, 1300, 1}, {999, 1000, 2}, {2000, 2499, 1}, {0, 0, 1}};
  for (const auto& c : cases) {
    f.server->clear_requests();
    const auto before = f.server->count(BlobOp::Get);
    EXPECT_EQ(f.read_all(object, c.start, c.end), body.substr(c.start, c.end - c.start + 1));
    EXPECT_EQ(f.server->count(BlobOp::Get) - before, c.gets) << c.start << "-" << c.end;
  }
}

TEST(ObjectStream, LargeBlobsGoOutInBoundedPieces) {
  Fixture f;
  const std::string body = pattern(5 * kStreamChunkBytes / 2);
  boost::asio::io_context io;
  auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, body.size()));
  ASSERT_TRUE(stored);
  const S3Object object = object_of(*stored);
  auto pieces = run_until_done(io, [&]() -> Task<std::vector<std::size_t>> {
    auto source = (co_await stream_object(f.blobs, object.manifest(), stored_size(object), 1, body.size() - 1)).value();
    std::vector<std::size_t> sizes;
    while (auto piece = co_await source->next()) {
      if (piece->empty()) break;
      sizes.push_back(piece->bytes.size());
    }
    co_return sizes;
  }());
  const std::vector<std::size_t> expected = {kStreamChunkBytes, kStreamChunkBytes, kStreamChunkBytes / 2 - 1};
  EXPECT_EQ(pieces, expected);
}

TEST(ObjectStream, MissingOrFailingBlobCutsTheBodyShort) {
  Fixture f;
  const std::string body = pattern(2500);
  boost::asio::io_context io;
  auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, 1000));
  ASSERT_TRUE(stored);
  const S3Object object = object_of(*stored);

  f.server->erase(0, stored->manifest[1].blob);
  std::string failure;
  EXPECT_EQ(f.read_all(object, 0, 2499, &failure), body.substr(0, 1000));
  EXPECT_EQ(failure, "object data is missing");

  f.server->set_fault(BlobFault::ServerError, BlobOp::Get);
  failure.clear();
  EXPECT_EQ(f.read_all(object, 0, 2499, &failure), "");
  EXPECT_EQ(failure, "failed to read object data");

  // An unreadable manifest streams nothing and ends at once.
  S3Object broken = object;
  broken.manifest_json = "not json";
  f.server->set_fault(BlobFault::None);
  failure.clear();
  EXPECT_EQ(f.read_all(broken, 0, 2499, &failure), "");
  EXPECT_EQ(failure, "");
}

TEST(ObjectStream, DroppedBodyStopsTheTask) {
  Fixture f;
  const std::string body = pattern(10000);
  boost::asio::io_context io;
  auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, 100));
  ASSERT_TRUE(stored);
  const S3Object object = object_of(*stored);
  run_until_done(io, [&]() -> Task<void> {
    auto source = (co_await stream_object(f.blobs, object.manifest(), stored_size(object), 0, 9999)).value();
    auto first = co_await source->next();
    EXPECT_TRUE(first && first->bytes.size() == 100);
  }());
  io.restart();
  io.run();  // the task notices the dropped body and ends; run() would not return otherwise
  // One read for the piece taken, four queued, one in hand when the queue refused it, and the
  // next one asked for ahead.
  EXPECT_LE(f.server->count(BlobOp::Get), 1u + kStreamQueueChunks + 1u + 1u);
}

// A client that leaves drops the body wherever the task is: waiting to hand a piece to a full
// queue (with the next blob asked for ahead), or waiting on a blob server that never answers. The
// task ends at once, every blob connection it held closes, and nothing is logged as a failed read.
TEST(ObjectStream, DroppedBodyReleasesWhateverTheTaskWaitsOn) {
  struct Case {
    const char* name;
    BlobFault fault;
    int pieces_taken;
    std::uint64_t gets_when_waiting;  // blob reads asked for once the task waits
  } cases[] = {
      // The piece taken, a full queue, one in hand and the next asked for ahead.
      {"full queue", BlobFault::None, 1, 1u + kStreamQueueChunks + 1u + 1u},
      // The first blob's answer, which never comes, and the next asked for ahead.
      {"blob server never answers", BlobFault::Hang, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string body = pattern(10000);
    boost::asio::io_context io;
    auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, 100));
    ASSERT_TRUE(stored);
    const S3Object object = object_of(*stored);
    f.server->set_fault(c.fault, BlobOp::Get);
    const std::uint64_t gets_before = f.server->count(BlobOp::Get);
    log::Capture capture;

    io.restart();
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    run_on(io, [&]() -> Task<void> {
      auto source = (co_await stream_object(f.blobs, object.manifest(), stored_size(object), 0, 9999)).value();
      for (int i = 0; i < c.pieces_taken; ++i) EXPECT_TRUE(co_await source->next());
      // Until the task has filled the queue, or its request has reached the server.
      boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (f.server->count(BlobOp::Get) - gets_before < c.gets_when_waiting &&
             std::chrono::steady_clock::now() < until) {
        settle.expires_after(std::chrono::milliseconds(5));
        co_await settle.async_wait(boost::asio::use_awaitable);
      }
      EXPECT_GT(f.server->open_connections(), 0u);
    }());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (f.server->open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(f.server->open_connections(), 0u);
    EXPECT_TRUE(capture.find("blob get failed").empty());
    work.reset();
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace quorv::gw
