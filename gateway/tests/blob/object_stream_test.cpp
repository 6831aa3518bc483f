// The streamed read path against a fixture blob server: reads fetch only the blobs a span
// touches and stop short at a missing one.
#include "blob/object_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include "base/async/stoppable.h"
#include "base/log.h"
#include "blob/stripe_writer.h"
#include "support/blob_fixture.h"
#include "testing/blob_server.h"
#include "testing/body.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::pattern;
using quorv::testing::run_on;
using quorv::testing::run_until_done;
using testing::object_of;
using testing::stored_size;
using Fixture = testing::BlobServerFixture;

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
  const std::string body = pattern(5 * kStreamPieceBytes / 2);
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
  const std::vector<std::size_t> expected = {kStreamPieceBytes, kStreamPieceBytes, kStreamPieceBytes / 2 - 1};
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

TEST(ObjectStream, DroppedBodyStopsItsReadAhead) {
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
  io.run();  // the read ahead ends with the body; run() would not return otherwise
  // Nothing is read before the client takes it: the piece taken and the next one asked for ahead.
  EXPECT_LE(f.server->count(BlobOp::Get), 2u);
}

// A client that leaves drops the body wherever its read is: the next blob asked for ahead, or a
// blob server that never answers. Every blob connection it held closes, and nothing is logged as a
// failed read.
TEST(ObjectStream, DroppedBodyReleasesWhateverItsReadWaitsOn) {
  struct Case {
    const char* name;
    BlobFault fault;
    std::uint64_t gets_when_waiting;  // blob reads asked for once the read waits
  } cases[] = {
      // The piece taken, and the next blob asked for ahead.
      {"blob asked ahead", BlobFault::None, 2},
      // The first blob's answer, which never comes, and the next asked for ahead.
      {"blob server never answers", BlobFault::Hang, 2},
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
    std::shared_ptr<BodySource> source;
    async::StoppableTask reading;
    run_on(io, [&]() -> Task<void> {
      source = (co_await stream_object(f.blobs, object.manifest(), stored_size(object), 0, 9999)).value();
      reading = async::spawn_stoppable(co_await boost::asio::this_coro::executor,
                                       [](std::shared_ptr<BodySource> s) -> Task<void> { co_await s->next(); }(source));
      // Until the reads have reached the server.
      boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (f.server->count(BlobOp::Get) - gets_before < c.gets_when_waiting &&
             std::chrono::steady_clock::now() < until) {
        settle.expires_after(std::chrono::milliseconds(5));
        co_await settle.async_wait(boost::asio::use_awaitable);
      }
      EXPECT_GT(f.server->open_connections(), 0u);
      reading.stop();
      source.reset();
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

// Each blob's room goes back once the client has taken it. The next blob is read ahead only with
// room to spare: a stream holds two blobs at most, and one where the budget has room for one.
TEST(ObjectStream, AStreamHoldsOneBlobOfRoomWhenThereIsNoMore) {
  Fixture f;
  const std::string body = pattern(3 * 300 * 1024);
  boost::asio::io_context io;
  auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, 300 * 1024));
  ASSERT_TRUE(stored);
  const S3Object object = object_of(*stored);
  for (const std::uint64_t limit : {buffer_footprint(300 * 1024), std::uint64_t{1} << 30}) {
    SCOPED_TRACE(limit);
    auto budget = MemoryBudget::create(limit);
    auto got = run_until_done(io, [&]() -> Task<std::string> {
      auto source =
          (co_await stream_object(f.blobs, object.manifest(), stored_size(object), 0, body.size() - 1, budget))
              .value();
      std::string out;
      while (auto piece = co_await source->next()) {
        if (piece->empty()) break;
        out += piece->bytes;
      }
      co_return out;
    }());
    EXPECT_EQ(got, body);
    EXPECT_LE(budget->stats().peak, std::min(limit, 2 * buffer_footprint(300 * 1024)));
    EXPECT_EQ(budget->stats().in_use, 0u);
  }
}

}  // namespace
}  // namespace quorv::gw
