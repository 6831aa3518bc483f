// A loopback port on which nothing listens, for tests of refused connections. A port found free
// and let go may be taken by any other process on the machine before the test connects to it;
// this one stays bound (without listening) while the object lives, so that connections to it are
// refused and no other socket can take it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace quorv::testing {

class ClosedPort {
 public:
  ClosedPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // "127.0.0.1:port"
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quorv::testing
