// The minimum rate of slow clients: a client that takes its answer or sends its body far below
// the floor is cut.
#include "gateway/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/route/router.h"
#include "support/http_test_util.h"

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RawClient;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A streamed answer of `total` bytes in pieces of `piece`; tells when it is dropped.
class Endless final : public BodySource {
 public:
  Endless(std::uint64_t total, std::size_t piece, std::atomic<bool>* dropped)
      : left_(total), piece_(std::make_shared<const std::string>(piece, 'x')), dropped_(dropped) {}
  ~Endless() override { *dropped_ = true; }
  Task<std::expected<BodyPiece, std::string>> next() override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece_->size()));
    left_ -= n;
    co_return BodyPiece{piece_, std::string_view(*piece_).substr(0, n)};
  }

 private:
  std::uint64_t left_;
  std::shared_ptr<const std::string> piece_;
  std::atomic<bool>* dropped_;
};

// A client that takes an answer far below the floor is cut within the grace, though each of its
// reads makes progress well inside the per-operation time-out; its body is dropped.
TEST(MinimumRate, AReaderBelowTheFloorIsCut) {
  ServerLimits limits;
  limits.min_rate = kMiB;
  limits.rate_grace = 300ms;
  std::atomic<bool> dropped{false};
  constexpr std::uint64_t kTotal = 256 * kMiB;
  LoopbackServer server(
      [&](Request&) -> Task<Response> {
        Response res;
        res.headers.emplace_back("content-length", std::to_string(kTotal));
        res.stream = std::make_shared<Endless>(kTotal, 256 * 1024, &dropped);
        co_return res;
      },
      limits);
  RawClient c(server.port(), 30s);
  c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // About 50 KiB a second, far below 1 MiB a second, until the server lets the body go.
  char buf[1024];
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    c.socket().read_some(asio::buffer(buf), ec);
    if (ec) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dropped.load()) << "a reader far below the floor must be cut, and its body let go";
  // What the socket buffers still held arrives, and then the end: the answer is cut short.
  EXPECT_LT(c.read_rest().size(), kTotal);
}

// A body written straight to the socket that first loads each piece from elsewhere, slowly: the
// load is the server's own work.
class SlowLoads final : public BodySource {
 public:
  SlowLoads(std::size_t pieces, std::size_t piece, std::chrono::milliseconds load)
      : left_(pieces), data_(piece, 'y'), load_(load) {}
  Task<std::expected<BodyPiece, std::string>> next() override { co_return BodyPiece{}; }
  bool sends_to_socket() const override { return true; }
  bool sends_at_client_pace() const override { return true; }
  Task<std::optional<std::string>> prepare_send() override {
    co_await load();
    co_return std::nullopt;
  }
  Task<std::expected<std::uint64_t, std::string>> send_to(asio::ip::tcp::socket& client, std::uint64_t max,
                                                          std::chrono::steady_clock::duration timeout) override {
    // As a write would that gets no time at all.
    if (timeout <= std::chrono::steady_clock::duration::zero()) co_return std::unexpected(std::string("too slow"));
    co_await load();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, data_.size() - offset_));
    auto [ec, moved] = co_await client.async_write_some(asio::buffer(data_.data() + offset_, n),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    offset_ += moved;
    if (offset_ == data_.size()) {
      offset_ = 0;
      loaded_ = false;
      --left_;
    }
    co_return moved;
  }

 private:
  Task<void> load() {
    if (loaded_ || left_ == 0) co_return;
    asio::steady_timer wait(co_await asio::this_coro::executor, load_);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    loaded_ = true;
  }
  std::size_t left_;
  std::string data_;
  std::chrono::milliseconds load_;
  std::size_t offset_ = 0;
  bool loaded_ = false;
};

// Time a streamed body spends loading what it writes is the server's: a client that takes every
// byte at once is not cut, however slow the loads.
TEST(MinimumRate, TheServersOwnLoadsCostTheReaderNothing) {
  ServerLimits limits;
  limits.min_rate = kMiB;
  limits.rate_grace = 300ms;
  constexpr std::size_t kPieces = 4;
  constexpr std::size_t kPiece = 64 * 1024;
  LoopbackServer server(
      [&](Request&) -> Task<Response> {
        Response res;
        res.headers.emplace_back("content-length", std::to_string(kPieces * kPiece));
        res.stream = std::make_shared<SlowLoads>(kPieces, kPiece, 500ms);
        res.head_before_body = true;
        co_return res;
      },
      limits);
  RawClient c(server.port(), 30s);
  c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto answer = c.read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body().size(), kPieces * kPiece) << "the reader was cut for the server's loads";
}

// A client that trickles its body far below the floor is cut: the handler's read fails, though
// every byte arrives well inside the per-operation time-out.
TEST(MinimumRate, ASenderBelowTheFloorIsCut) {
  ServerLimits limits;
  limits.min_rate = 64 * 1024;
  limits.rate_grace = 300ms;
  std::atomic<bool> failed{false};
  LoopbackServer server(
      [&](Request& req) -> Task<Response> {
        char buf[4096];
        while (!req.body->finished()) {
          auto got = co_await req.body->read(buf);
          if (!got) {
            failed = true;
            co_return unreadable_body();
          }
        }
        co_return testing::reply(200, "read");
      },
      limits);
  RawClient c(server.port(), 30s);
  c.send("PUT /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!failed && std::chrono::steady_clock::now() < until) {
    if (c.try_send("x")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(failed.load()) << "a sender far below the floor must be cut";
}

}  // namespace
}  // namespace quorv::gw
