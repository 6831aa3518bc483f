#include "testing/throttle_relay.h"

#include "testing/body.h"
#include "testing/closed_port.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace quorv::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Accepts one connection, reads until the client half-closes, then answers with what it read
// reversed and closes. Destroying it gives up waiting for the connection.
class ReverseServer {
 public:
  ReverseServer() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] {
      error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      accepted_ = true;
      std::string got;
      asio::read(s, asio::dynamic_buffer(got), ec);
      std::reverse(got.begin(), got.end());
      asio::write(s, asio::buffer(got), ec);
    });
  }
  ~ReverseServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool accepted() const { return accepted_; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// Bytes pass unchanged both ways, the answer after a half-close still arrives, and the pace
// holds: the link never carries more than its rate (only a lower bound on time is asserted).
TEST(ThrottleRelay, CarriesBothWaysAtMostAtItsRate) {
  constexpr std::uint64_t kRate = 1 << 20;
  const std::string sent = pattern(256 * 1024, 3);
  ReverseServer server;
  ThrottleRelay relay(server.port(), kRate);

  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(loopback(relay.port()));
  const auto t0 = std::chrono::steady_clock::now();
  asio::write(s, asio::buffer(sent));
  s.shutdown(tcp::socket::shutdown_send);
  std::string back;
  error_code ec;
  asio::read(s, asio::dynamic_buffer(back), ec);
  const auto took = std::chrono::steady_clock::now() - t0;

  EXPECT_EQ(ec, asio::error::eof);
  std::string want = sent;
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(back, want);
  // 256 KiB each way, each direction paced on its own: at least a quarter second each.
  EXPECT_GE(took, 2 * 250ms);
  EXPECT_EQ(relay.bytes_to_target(), sent.size());
  EXPECT_EQ(relay.bytes_from_target(), sent.size());
  EXPECT_EQ(relay.connections(), 1u);
}

TEST(ThrottleRelay, ClosesAConnectionWhoseTargetIsDown) {
  const quorv::testing::ClosedPort closed;
  ThrottleRelay relay(closed.port(), 1 << 20);
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(loopback(relay.port()));
  char byte = 0;
  error_code ec;
  asio::read(s, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// Stopping the relay ends connections that are open and paused mid-transfer.
TEST(ThrottleRelay, StopsWithConnectionsOpen) {
  ReverseServer server;
  auto relay = std::make_unique<ThrottleRelay>(server.port(), 1024);
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(loopback(relay->port()));
  asio::write(s, asio::buffer(pattern(64 * 1024, 1)));  // a minute's worth at this rate
  for (int i = 0; i < 1000 && !server.accepted(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server.accepted());
  relay.reset();
  std::string back;
  error_code ec;
  asio::read(s, asio::dynamic_buffer(back), ec);
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace quorv::testing
