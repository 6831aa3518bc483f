// The streamed read path against a fixture blob server: reads fetch only the blobs a span
// touches and stop short at a missing one.
#include "blob/object_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "base/async/stoppable.h"
#include "base/log.h"
#include "blob/stripe_writer.h"
#include "support/blob_fixture.h"
#include "testing/blob_server.h"
#include "testing/body.h"
#include "testing/eventually.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::BlobServer;
using quorv::testing::pattern;
using quorv::testing::run_on;
using quorv::testing::eventually;
using quorv::testing::run_until_done;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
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
      // The first blob's answer, which never comes: nothing is asked ahead of a client that has
      // taken nothing.
      {"blob server never answers", BlobFault::Hang, 1},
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


// `body` stored in blobs of `blob_bytes`.
S3Object stored_in(Fixture& f, const std::string& body, std::size_t blob_bytes) {
  asio::io_context io;
  auto stored = run_until_done(io, store_bytes(f.blobs, *f.inflight, body, blob_bytes));
  EXPECT_TRUE(stored);
  return stored ? object_of(*stored) : S3Object{};
}

// Reads of `blob` the server has answered or begun.
std::size_t reads_of(const BlobServer& server, const Uuid& blob) {
  std::size_t n = 0;
  for (const auto& r : server.requests())
    if (r.op == BlobOp::Get && r.blob == blob) ++n;
  return n;
}

// A body written to a real client over loopback as the server writes it (send_to, and next() when
// that has nothing to move), while the test reads at its own pace.
struct PacedOptions {
  int gateway_send_buffer = 0;            // 0: the system's
  int client_receive_buffer = 16 * 1024;  // small: the client's TCP acknowledges little it has not read
};

class PacedClient {
 public:
  explicit PacedClient(PacedOptions options = {}) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.open(tcp::v4());
    client_.set_option(asio::socket_base::receive_buffer_size(options.client_receive_buffer));
    client_.connect(acceptor.local_endpoint());
    gateway_ = acceptor.accept();
    if (options.gateway_send_buffer > 0)
      gateway_.set_option(asio::socket_base::send_buffer_size(options.gateway_send_buffer));
    runner_ = std::thread([this] { io_.run(); });
  }
  ~PacedClient() {
    close();
    // A body stuck on a blob read that never ends (a fault under test) is abandoned.
    if (driving_.valid() && driving_.wait_for(30s) != std::future_status::ready) io_.stop();
    work_.reset();
    runner_.join();
  }

  // Starts the stream of [start, end] of `object` on the server's side; `client_gone` as the
  // server passes it.
  void start(std::shared_ptr<const Blobs> blobs, const S3Object& object, std::uint64_t start, std::uint64_t end,
             std::shared_ptr<MemoryBudget> budget = nullptr, std::function<Task<void>()> client_gone = {},
             std::string address = {}) {
    driving_ = asio::co_spawn(io_,
                              drive(std::move(blobs), object, start, end, std::move(budget), std::move(client_gone),
                                    std::move(address)),
                              asio::use_future);
  }

  // Reads `n` bytes, 4 KiB at a time; before each read, `look` sees what has been read so far.
  std::string read(std::size_t n, const std::function<void(std::uint64_t)>& look = {}) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      if (look) look(taken_ + got);
      const std::size_t step = std::min<std::size_t>(n - got, 4096);
      boost::system::error_code ec;
      got += asio::read(client_, asio::buffer(out.data() + got, step), ec);
      if (ec) break;
    }
    taken_ += got;
    out.resize(got);
    return out;
  }

  // Bytes that have reached the client's socket and not been read yet.
  std::size_t waiting() {
    boost::system::error_code ec;
    return client_.available(ec);
  }
  // Bytes written on the server's side that the client's TCP has not acknowledged yet.
  std::size_t unacknowledged() {
    int queued = 0;
    EXPECT_EQ(::ioctl(gateway_.native_handle(), SIOCOUTQ, &queued), 0);
    return static_cast<std::size_t>(queued);
  }
  void close() {
    boost::system::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
  }

  // Completes once the client has closed its side, as the server's watch of a connection does.
  std::function<Task<void>()> gone_watch() {
    return [this]() -> Task<void> {
      co_await gateway_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    };
  }

  bool ended() const { return driving_.wait_for(0s) == std::future_status::ready; }
  // The body's failure text; empty when it ended whole. Waits for it to end.
  std::string outcome() { return driving_.get(); }
  std::uint64_t taken() const { return taken_; }

 private:
  Task<std::string> drive(std::shared_ptr<const Blobs> blobs, S3Object object, std::uint64_t start, std::uint64_t end,
                          std::shared_ptr<MemoryBudget> budget, std::function<Task<void>()> client_gone,
                          std::string address) {
    const std::uint64_t declared = end - start + 1;
    auto made = co_await stream_object(blobs, object.manifest(), stored_size(object), start, end, budget,
                                       std::move(client_gone), std::move(address));
    if (!made) co_return "busy";
    auto body = std::move(*made);
    std::uint64_t sent = 0;
    while (sent < declared) {
      if (auto failed = co_await body->prepare_send()) co_return *failed;
      auto moved = co_await body->send_to(gateway_, declared - sent, std::chrono::seconds(60));
      if (!moved) co_return moved.error();
      sent += *moved;
      if (*moved > 0) continue;
      auto piece = co_await body->next();
      if (!piece) co_return piece.error();
      if (piece->empty()) break;
      auto [ec, n] = co_await asio::async_write(gateway_, asio::buffer(piece->bytes.data(), piece->bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec.message();
      sent += n;
    }
    co_return sent == declared ? "" : "short";
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::socket client_{io_};
  tcp::socket gateway_{io_};
  std::thread runner_;
  std::future<std::string> driving_;
  std::uint64_t taken_ = 0;
};

// Holds all of a budget's room once it has it, so that a stream idle meanwhile is asked for its own.
class Presser {
 public:
  explicit Presser(std::shared_ptr<MemoryBudget> budget)
      : budget_(std::move(budget)), runner_([this] { hold_ = run_until_done(io_, budget_->take(budget_->limit())); }) {}
  void release() {
    runner_.join();
    hold_.reset();
  }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  asio::io_context io_;
  std::optional<std::optional<MemoryBudget::Hold>> hold_;
  std::thread runner_;
};

// A stream asked for its room drops its blob and keeps a small tail, which goes out first once the
// client takes bytes again. It reads the blob again only once its client has taken everything it
// was sent, the tail included; and a tail that holds the rest of a blob, the last or not, moves
// the stream on without reading that blob again.
TEST(ObjectStream, AReclaimedStreamReadsItsBlobAgainOnlyWhenItMust) {
  struct Case {
    const char* name;
    std::size_t first_blob;     // the first blob's length; the object is two of them
    int gateway_send_buffer;    // what this side's socket takes ahead of the client
    int client_receive_buffer;  // and the client's
    std::uint64_t read_before_pause;
    std::size_t first_blob_reads;  // reads of the first blob, the one dropped
  } cases[] = {
      {"the rest of the blob is more than the tail", 1 << 20, 256 * 1024, 16 * 1024, 100 * 1024, 2},
      // A blob no larger than the tail: whatever the sockets took, the tail holds all that is left.
      {"the tail holds the rest of the blob", 16 * 1024, 1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string body = pattern(2 * c.first_blob);
    const S3Object object = stored_in(f, body, c.first_blob);
    auto budget = MemoryBudget::create(buffer_footprint(c.first_blob), 60s);

    PacedClient client({.gateway_send_buffer = c.gateway_send_buffer, .client_receive_buffer = c.client_receive_buffer});
    client.start(f.blobs, object, 0, body.size() - 1, budget);
    ASSERT_TRUE(eventually([&] { return budget->stats().in_use > 0 && client.waiting() > 0; }));
    std::string got = client.read(c.read_before_pause);

    // Another request waits for the room; the idle stream gives it back.
    Presser presser(budget);
    ASSERT_TRUE(eventually([&] { return budget->stats().reclaims >= 1 && budget->stats().waiting == 0; }));
    presser.release();
    // All the client has not taken yet: in its socket and in this side's.
    const std::uint64_t pending = client.waiting() + client.unacknowledged();

    // What the client had read when the blob was asked for again.
    const Uuid first = object.manifest()[0].blob;
    std::optional<std::uint64_t> read_again_at;
    got += client.read(body.size() - got.size(), [&](std::uint64_t taken) {
      if (!read_again_at && reads_of(*f.server, first) > 1) read_again_at = taken;
    });
    EXPECT_TRUE(got == body);
    EXPECT_EQ(client.outcome(), "");
    EXPECT_EQ(reads_of(*f.server, first), c.first_blob_reads);
    if (c.first_blob_reads > 1) {
      ASSERT_TRUE(read_again_at);
      // What the client's TCP may acknowledge unread (its receive buffer, doubled by the kernel).
      constexpr std::uint64_t kUnread = 64 * 1024;
      EXPECT_GE(*read_again_at + kUnread, c.read_before_pause + pending) << "read again before the client drained";
    }
  }
}

// A client that goes while its reclaimed stream reads the blob again ends that read at once,
// however long the blob server would take, instead of reading a blob for nobody.
TEST(ObjectStream, AClientThatGoesEndsTheBlobReadAgain) {
  constexpr std::size_t kBlob = 1 << 20;
  Fixture f;
  const std::string body = pattern(2 * kBlob);
  const S3Object object = stored_in(f, body, kBlob);
  const Uuid first = object.manifest()[0].blob;
  auto budget = MemoryBudget::create(buffer_footprint(kBlob), 60s);

  PacedClient client({.gateway_send_buffer = 64 * 1024, .client_receive_buffer = 16 * 1024});
  client.start(f.blobs, object, 0, body.size() - 1, budget, client.gone_watch());
  ASSERT_TRUE(eventually([&] { return budget->stats().in_use > 0 && client.waiting() > 0; }));
  Presser presser(budget);
  ASSERT_TRUE(eventually([&] { return budget->stats().reclaims >= 1 && budget->stats().waiting == 0; }));
  presser.release();

  // The client drains what it was sent and the kept tail; the blob is then read again, and the
  // server never answers.
  f.server->set_fault(BlobFault::Hang, BlobOp::Get);
  const std::uint64_t sent = client.waiting() + client.unacknowledged() + 16 * 1024;
  EXPECT_TRUE(client.read(sent) == body.substr(0, sent));
  ASSERT_TRUE(eventually([&] { return reads_of(*f.server, first) == 2; }))
      << reads_of(*f.server, first) << " reads, " << f.server->open_connections() << " open";
  EXPECT_GE(f.server->open_connections(), 1u);

  client.close();
  ASSERT_TRUE(eventually([&] { return client.ended(); }));
  EXPECT_EQ(client.outcome(), "the client went away");
  EXPECT_TRUE(eventually([&] { return f.server->open_connections() == 0; }));
}

// The blob servers read for a client what it takes: the next blob, ahead or not, only once the
// client has taken a real part of the current one (half of it, at most a MiB), or, once it has
// taken whole blobs, the one before. A client that reads nothing costs one blob.
TEST(ObjectStream, BlobsAreReadAsTheClientTakesThem) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kRealPart = kMiB;
  Fixture f;
  // This side's send buffer: a stream that has shown its client reads asks for each next blob
  // as the one before is handed out, and what the socket holds may not have reached the client,
  // however slowly a loaded machine runs it.
  constexpr int kSendBuffer = 64 * 1024;
  // What the client may be behind when a blob is asked for: its receive buffer (acknowledged
  // unread) and the send buffer, each doubled by the kernel.
  constexpr std::uint64_t kUnread = 2 * (16 * 1024 + kSendBuffer);
  struct Case {
    const char* name;
    std::uint64_t blob;        // the object is four blobs of this size
    std::uint64_t start;
    std::uint64_t stop_after;  // the client reads this much, then nothing
    std::uint64_t gets;        // blob reads once it has stopped
  } cases[] = {
      {"never reads", kMiB, 0, 0, 1},
      {"reads a quarter", kMiB, 0, kMiB / 4, 1},
      {"reads three quarters", kMiB, 0, 3 * kMiB / 4, 2},
      {"reads a blob and a quarter", kMiB, 0, 5 * kMiB / 4, 3},
      {"range from mid-blob, reads a quarter of its slice", kMiB, kMiB / 2, kMiB / 8, 1},
      {"reads it all", kMiB, 0, 4 * kMiB, 4},
      {"large blobs, reads less than a real part", 4 * kMiB, 0, 3 * kRealPart / 4, 1},
      {"large blobs, reads more than a real part", 4 * kMiB, 0, 5 * kRealPart / 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(4 * c.blob);
    const S3Object object = stored_in(f, body, c.blob);
    PacedClient client({.gateway_send_buffer = kSendBuffer});
    const std::uint64_t before = f.server->count(BlobOp::Get);
    // What the client had read when the blob server was asked for its nth blob.
    std::vector<std::uint64_t> asked_at;
    const auto look = [&](std::uint64_t taken) {
      while (asked_at.size() < f.server->count(BlobOp::Get) - before) asked_at.push_back(taken);
    };
    client.start(f.blobs, object, c.start, body.size() - 1);
    // Until the first blob has been read and is going out.
    ASSERT_TRUE(eventually([&] { return client.waiting() > 0; }));
    const std::string got = client.read(c.stop_after, look);
    EXPECT_TRUE(got == body.substr(c.start, c.stop_after));
    if (c.gets > 1) {
      ASSERT_TRUE(eventually([&] { return f.server->count(BlobOp::Get) - before >= c.gets; }));
    }
    look(client.taken());
    ASSERT_EQ(asked_at.size(), c.gets);
    // Blob n was asked for only once the client had taken a real part of blob n - 1, or all
    // before it.
    std::uint64_t began = 0;  // where blob n - 1's slice begins in the body
    for (std::size_t n = 2; n <= c.gets; ++n) {
      const std::uint64_t len = n == 2 ? c.blob - c.start % c.blob : c.blob;
      const std::uint64_t needed = began >= len ? began : began + std::min(len / 2, kRealPart);
      EXPECT_GE(asked_at[n - 1] + kUnread, needed) << "blob " << n;
      began += len;
    }
    if (c.stop_after < body.size() - c.start) {
      EXPECT_EQ(f.server->count(BlobOp::Get) - before, c.gets);
    } else {
      EXPECT_EQ(client.outcome(), "");
    }
  }
}

// An address whose clients have taken what they were sent has its next blob read ahead as the
// first is read, before its client takes anything; what it reads ahead so is what it took.
TEST(ObjectStream, ReadsAheadOnAnAddresssCreditOnly) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kBlob = 4 * kMiB;
  Fixture f;
  const std::string body = pattern(4 * kBlob);
  const S3Object object = stored_in(f, body, kBlob);
  ReadCredit& credit = f.blobs->read_credit();
  // A stream whose client never reads: the blob reads it caused.
  const auto reads_unread = [&](const std::string& address) {
    PacedClient client;
    const std::uint64_t before = f.server->count(BlobOp::Get);
    const std::uint64_t had = credit.credit(address);
    client.start(f.blobs, object, 0, body.size() - 1, nullptr, {}, address);
    EXPECT_TRUE(eventually([&] { return client.waiting() > 0; }));
    if (credit.credit(address) < had) {
      EXPECT_TRUE(eventually([&] { return f.server->count(BlobOp::Get) - before >= 2; }));
    }
    return f.server->count(BlobOp::Get) - before;
  };
  EXPECT_EQ(reads_unread("10.0.0.1"), 2u);
  EXPECT_EQ(credit.credit("10.0.0.1"), ReadCredit::kStartBytes - kBlob);
  // Spent: readers that take nothing cost one blob each from now on.
  ASSERT_TRUE(credit.spend("10.0.0.1", credit.credit("10.0.0.1")));
  EXPECT_EQ(reads_unread("10.0.0.1"), 1u);
  EXPECT_EQ(reads_unread("10.0.0.1"), 1u);
  // Another address has its own; the gateway's own reads (no address) have none.
  EXPECT_EQ(reads_unread("10.0.0.2"), 2u);
  EXPECT_EQ(reads_unread(""), 1u);
  // A client that takes the object earns its address the blobs it took, up to the most.
  {
    PacedClient client;
    client.start(f.blobs, object, 0, body.size() - 1, nullptr, {}, "10.0.0.1");
    EXPECT_TRUE(client.read(body.size()) == body);
    EXPECT_EQ(client.outcome(), "");
  }
  EXPECT_GE(credit.credit("10.0.0.1"), 2 * kBlob);
}

TEST(ReadCredit, EarnsWhatItsClientsTookAndSpendsNoMore) {
  ReadCredit credit;
  EXPECT_EQ(credit.credit("a"), ReadCredit::kStartBytes);
  EXPECT_FALSE(credit.spend("a", ReadCredit::kStartBytes + 1));
  EXPECT_TRUE(credit.spend("a", ReadCredit::kStartBytes));
  EXPECT_FALSE(credit.spend("a", 1));
  EXPECT_EQ(credit.credit("b"), ReadCredit::kStartBytes);
  credit.earn("a", 5);
  EXPECT_TRUE(credit.spend("a", 5));
  credit.earn("a", ~std::uint64_t{0});
  EXPECT_EQ(credit.credit("a"), ReadCredit::kMostBytes);
  EXPECT_FALSE(credit.spend("", 1));
  credit.earn("", 100);
  EXPECT_EQ(credit.credit(""), 0u);
}

}  // namespace
}  // namespace quorv::gw
