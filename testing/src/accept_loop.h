#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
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

// One thread per accepted connection: `serve` runs on it, then the socket is closed. Finished
// threads are joined as new connections arrive, so a long run does not pile them up; stopping
// shuts every open socket down (waking blocked reads) and joins every thread.
class ConnectionThreads {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { stop(); }

  void start(boost::asio::ip::tcp::socket socket, Serve serve);
  // Idempotent; connections started later are closed at once.
  void stop();
  // Connections whose `serve` has not returned.
  std::size_t open() const;

 private:
  struct Conn {
    boost::asio::ip::tcp::socket socket;
    std::thread thread;
    bool closed = false;  // guarded by mu_
    explicit Conn(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  };
  mutable std::mutex mu_;
  std::list<Conn> conns_;
  bool stopped_ = false;
};

// 127.0.0.1 at a free port.
boost::asio::ip::tcp::endpoint any_loopback_port();

}  // namespace quorv::testing
