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
