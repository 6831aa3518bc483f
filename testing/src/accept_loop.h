#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace quorv::testing {

// A blocking accept loop on a thread of its own, shared by the thread-per-connection fixture
// servers. Each accepted socket goes to `on_accept` on that thread. Stopping shuts the listening
// socket down, which wakes the blocked accept.
class AcceptLoop {
 public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;

  AcceptLoop() = default;
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  ~AcceptLoop() { stop(); }

  // Listens at `at` (port 0: a free one) and starts accepting.
  std::expected<void, std::string> start(const boost::asio::ip::tcp::endpoint& at, OnAccept on_accept);
  // Idempotent; `on_accept` is never called once this returns.
  void stop();

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  OnAccept on_accept_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

// 127.0.0.1 at a free port.
boost::asio::ip::tcp::endpoint any_loopback_port();

}  // namespace quorv::testing
