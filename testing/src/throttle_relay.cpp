#include "testing/throttle_relay.h"

#include "accept_loop.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Blocking sockets, two threads per connection (one per direction). Stopping shuts every socket
// down, which wakes blocked accepts, reads and writes, and wakes paused pumps.
struct ThrottleRelay::Impl {
  const std::uint16_t target_port;
  const std::uint64_t rate;
  AcceptLoop listener;  // first: its context outlives every accepted socket
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> to_target{0};
  std::atomic<std::uint64_t> from_target{0};
  std::mutex pause_mu;
  std::condition_variable pause_cv;

  struct Conn {
    tcp::socket client;
    tcp::socket target;
    std::thread up;
    std::thread down;
    std::atomic<int> pumps_done{0};
    Conn(tcp::socket c, tcp::socket t) : client(std::move(c)), target(std::move(t)) {}
  };
  std::mutex mu;
  std::list<Conn> conns;  // guarded by mu

  Impl(std::uint16_t port, std::uint64_t bytes_per_second)
      : target_port(port), rate(bytes_per_second) {
    auto started = listener.start(any_loopback_port(), [this](tcp::socket s) { accepted(std::move(s)); });
    if (!started) throw std::runtime_error("throttle relay cannot listen: " + started.error());
  }

  ~Impl() {
    stopping = true;
    listener.stop();
    {
      std::lock_guard lock(pause_mu);
      pause_cv.notify_all();
    }
    std::lock_guard lock(mu);
    for (Conn& c : conns) {
      ::shutdown(c.client.native_handle(), SHUT_RDWR);
      ::shutdown(c.target.native_handle(), SHUT_RDWR);
    }
    for (Conn& c : conns) {
      c.up.join();
      c.down.join();
    }
  }

  void accepted(tcp::socket client) {
    reap();
    error_code ec;
    tcp::socket target(client.get_executor());
    target.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), target_port), ec);
    if (ec) return;  // the client sees its connection closed
    target.set_option(tcp::no_delay(true), ec);
    std::lock_guard lock(mu);
    Conn& c = conns.emplace_back(std::move(client), std::move(target));
    c.up = std::thread([this, &c] { pump(c, c.client, c.target, to_target); });
    c.down = std::thread([this, &c] { pump(c, c.target, c.client, from_target); });
  }

  // Joins the connections whose both directions have ended; many short connections come and go.
  void reap() {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->pumps_done.load() < 2) {
        ++it;
        continue;
      }
      it->up.join();
      it->down.join();
      it = conns.erase(it);
    }
  }

  void pump(Conn& c, tcp::socket& from, tcp::socket& to, std::atomic<std::uint64_t>& counter) {
    // Small reads keep the pace even and bound what the relay holds.
    std::array<char, 16 * 1024> buf;
    auto release_at = Clock::now();
    for (;;) {
      error_code ec;
      const std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof) {
        // Half-closed: the other direction may still carry an answer.
        ::shutdown(to.native_handle(), SHUT_WR);
        ++c.pumps_done;
        return;
      }
      if (ec) break;
      if (rate > 0) {
        // Each read leaves once the link would have carried it; an idle link saves up nothing.
        release_at = std::max(release_at, Clock::now()) +
                     std::chrono::nanoseconds(n * 1'000'000'000ULL / rate);
        std::unique_lock lock(pause_mu);
        if (pause_cv.wait_until(lock, release_at, [this] { return stopping.load(); })) break;
      }
      asio::write(to, asio::buffer(buf.data(), n), ec);
      if (ec) break;
      counter += n;
    }
    // A failed direction ends the connection: the other pump wakes from its read or write.
    ::shutdown(from.native_handle(), SHUT_RDWR);
    ::shutdown(to.native_handle(), SHUT_RDWR);
    ++c.pumps_done;
  }
};

ThrottleRelay::ThrottleRelay(std::uint16_t target_port, std::uint64_t bytes_per_second)
    : impl_(std::make_unique<Impl>(target_port, bytes_per_second)) {}
ThrottleRelay::~ThrottleRelay() = default;

std::uint16_t ThrottleRelay::port() const { return impl_->listener.port(); }
std::uint64_t ThrottleRelay::bytes_to_target() const { return impl_->to_target.load(); }
std::uint64_t ThrottleRelay::bytes_from_target() const { return impl_->from_target.load(); }
std::uint64_t ThrottleRelay::connections() const { return impl_->listener.accepted(); }

}  // namespace quorv::testing
