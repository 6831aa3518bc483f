// Outgoing connections that end by a deadline. A peer that drops connection attempts, or stalls
// in its handshake, must not hold a socket (or the calls waiting for it) past the bound the
// engine put on the call.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ruvel::raft {

// None: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The earlier of two deadlines.
Deadline earliest(Deadline a, Deadline b);

// Runs the armed `cut` at the deadline; `fired` tells the waiting code why its operation ended,
// and that it must start no other (a closed socket would open again). Made, armed and
// disarmed on one strand, on which the timer's handler runs too, so `cut` never races the
// operation it ends.
class Cutoff {
 public:
  Cutoff(const boost::asio::any_io_executor& strand, Deadline at);
  ~Cutoff();
  Cutoff(const Cutoff&) = delete;
  Cutoff& operator=(const Cutoff&) = delete;

  void arm(std::function<void()> cut);
  void disarm();
  bool fired() const;

 private:
  struct State {
    std::function<void()> cut;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

// Connects to `address` ("host:port", an IPv6 host in square brackets): the resolved addresses
// in order, the last failure reported; a numeric host is not looked up. The whole ends at
// `deadline` ("connect timed out"), the pending attempt's socket closed. Must run on a strand;
// the socket it yields belongs to that strand's executor.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> connect_tcp(
    std::string address, Deadline deadline);

}  // namespace ruvel::raft
