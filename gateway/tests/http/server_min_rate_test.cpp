// The minimum rate of slow clients: a client that takes its answer or sends its body far below
// the floor is cut.
#include "gateway/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
