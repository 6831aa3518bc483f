#include "base/net/splice.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connected pair on loopback: `near` on `io`, `far` on the blocking side's context.
struct Pair {
  tcp::socket near;
  tcp::socket far;
};

Pair connect_pair(asio::io_context& io, asio::io_context& blocking) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket far(blocking);
  far.connect(acceptor.local_endpoint());
  tcp::socket near = acceptor.accept();
  return {std::move(near), std::move(far)};
}

// SO_RCVLOWAT of a socket: a connection handed back for reuse must have the default of 1.
int low_water(tcp::socket& s) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(s.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, &len);
  return value;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return s;
}

// Source writer -> [from] -splice-> [to] -> destination reader, with the source's writer and the
// destination's reader on threads of their own.
struct Relay {
  asio::io_context io;
  asio::io_context blocking;
  Pair source = connect_pair(io, blocking);
  Pair destination = connect_pair(io, blocking);

  std::expected<void, error_code> run(std::uint64_t count, quorv::SpliceLimits limits = {}) {
    auto done = asio::co_spawn(io, quorv::splice_between(source.near, destination.near, count, limits), asio::use_future);
    io.run();
    return done.get();
  }
};

TEST(SpliceBetween, MovesExactlyTheCountAndLeavesWhatFollows) {
  for (std::size_t size : {std::size_t{1}, std::size_t{65536}, std::size_t{(3u << 20) + 7}}) {
    SCOPED_TRACE(size);
    Relay r;
    const std::string body = pattern(size);
    const std::string next = "next request";
    std::jthread writer([&] {
      error_code ec;
      asio::write(r.source.far, asio::buffer(body + next), ec);
    });
    std::string got(size, '\0');
    std::jthread reader([&] {
      error_code ec;
      asio::read(r.destination.far, asio::buffer(got), ec);
    });
    auto moved = r.run(size);
    EXPECT_TRUE(moved.has_value()) << moved.error().message();
    if (!moved) r.destination.near.close();
    reader.join();
    EXPECT_TRUE(got == body);
    // Nothing past the count was taken from the source.
    std::string rest(next.size(), '\0');
    error_code ec;
    asio::read(r.source.near, asio::buffer(rest), ec);
    EXPECT_EQ(rest, next);
    EXPECT_EQ(low_water(r.source.near), 1);
    r.source.near.close();
  }
}

// A source that sends its last bytes in small pieces and keeps its connection open: the move
// must end with the last byte, however little of it a single wait sees.
TEST(SpliceBetween, DribbledTailEndsTheMove) {
  Relay r;
  const std::size_t size = (1u << 20) + 4099;
  const std::string body = pattern(size);
  std::jthread writer([&] {
    error_code ec;
    asio::write(r.source.far, asio::buffer(body.data(), 1u << 20), ec);
    for (std::size_t at = 1u << 20; at < size && !ec; at += 1000) {
      std::this_thread::sleep_for(2ms);
      asio::write(r.source.far, asio::buffer(body.data() + at, std::min<std::size_t>(1000, size - at)), ec);
    }
  });
  std::string got(size, '\0');
  std::jthread reader([&] {
    error_code ec;
    asio::read(r.destination.far, asio::buffer(got), ec);
  });
  auto moved = r.run(size, {.read_deadline = std::chrono::steady_clock::now() + 20s});
  EXPECT_TRUE(moved.has_value()) << moved.error().message();
  if (!moved) r.destination.near.close();
  reader.join();
  EXPECT_TRUE(got == body);
  EXPECT_EQ(low_water(r.source.near), 1);
  r.source.near.close();
}

// Bytes that arrive are passed on without waiting for more: the source sends part of the body and
// sends the rest only once the destination has that part.
TEST(SpliceBetween, PassesOnWhatArrivedWithoutWaitingForMore) {
  Relay r;
  const std::size_t lead = 1u << 20, first = lead + 1000, size = 2u << 20;
  const std::string body = pattern(size);
  std::string got(size, '\0');
  std::atomic<std::size_t> received{0};
  std::jthread reader([&] {
    error_code ec;
    while (!ec && received < size) received += r.destination.far.read_some(asio::buffer(got.data() + received, size - received), ec);
  });
  // Waits until the destination holds `n` bytes; false after a generous limit.
  auto destination_holds = [&](std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (received < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return received >= n;
  };
  bool small_piece_passed = false;
  std::jthread writer([&] {
    error_code ec;
    asio::write(r.source.far, asio::buffer(body.data(), lead), ec);
    destination_holds(lead);
    // The relay is waiting now: a piece far below any gathering threshold must still pass.
    asio::write(r.source.far, asio::buffer(body.data() + lead, first - lead), ec);
    small_piece_passed = destination_holds(first);
    asio::write(r.source.far, asio::buffer(body.data() + first, size - first), ec);
  });
  auto moved = r.run(size);
  EXPECT_TRUE(moved.has_value()) << moved.error().message();
  writer.join();
  EXPECT_TRUE(small_piece_passed);
  if (!moved) r.destination.near.close();
  reader.join();
  EXPECT_TRUE(got == body);
  r.source.near.close();
}

TEST(SpliceBetween, Failures) {
  struct Case {
    std::string name;
    std::size_t sent;            // by the source, which then closes unless `source_stays`
    bool source_stays;
    bool destination_closes;     // before anything is moved
    bool destination_reads;
    std::optional<std::chrono::milliseconds> read_within;
    std::chrono::milliseconds write_timeout;
    error_code expected;  // none: any system error
  };
  const std::vector<Case> cases = {
      {"source ends early", 1000, false, false, true, {}, 60s, asio::error::eof},
      {"source goes silent", 1000, true, false, true, 200ms, 60s, asio::error::timed_out},
      {"destination stops reading", 32u << 20, true, false, false, {}, 200ms, asio::error::timed_out},
      // Would end the process with SIGPIPE were the signal not held back.
      {"destination gone", 32u << 20, true, true, false, {}, 60s, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Relay r;
    if (k.destination_closes) {
      r.destination.far.close();
      std::this_thread::sleep_for(20ms);
    }
    std::jthread writer([&] {
      error_code ec;
      asio::write(r.source.far, asio::buffer(pattern(k.sent)), ec);
      if (!k.source_stays) r.source.far.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::jthread reader([&] {
      if (!k.destination_reads) return;
      std::string sink(1 << 16, '\0');
      error_code ec;
      while (!ec) r.destination.far.read_some(asio::buffer(sink), ec);
    });
    quorv::SpliceLimits limits{.write_timeout = k.write_timeout};
    if (k.read_within) limits.read_deadline = std::chrono::steady_clock::now() + *k.read_within;
    auto moved = r.run(k.sent + 1, limits);
    EXPECT_FALSE(moved.has_value());
    if (!moved && k.expected) {
      EXPECT_EQ(moved.error(), k.expected) << moved.error().message();
    }
    EXPECT_EQ(low_water(r.source.near), 1);
    // Unblock the helpers: the relay's side goes away.
    r.source.near.close();
    r.destination.near.close();
  }
}

}  // namespace
