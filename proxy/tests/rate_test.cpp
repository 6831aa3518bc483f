#include "proxy/rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace quorv::proxy {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct SteppedClock {
  std::shared_ptr<SteadyClock::time_point> now = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  void step(SteadyClock::duration d) const { *now += d; }
  auto fn() const {
    return [now = now] { return *now; };
  }
};

int take(RateLimiter& limiter, std::string_view key, int n) {
  int granted = 0;
  for (int i = 0; i < n; ++i) granted += limiter.try_consume(key) ? 1 : 0;
  return granted;
}

TEST(RateLimiter, BurstThenRefillPerKey) {
  SteppedClock clock;
  RateLimiter limiter(250, clock.fn());
  EXPECT_EQ(take(limiter, "a", 250), 250);
  EXPECT_FALSE(limiter.try_consume("a"));
  EXPECT_EQ(take(limiter, "b", 250), 250) << "keys have their own buckets";

  clock.step(4ms);  // 250/s × 4 ms = one token
  EXPECT_TRUE(limiter.try_consume("a"));
  EXPECT_FALSE(limiter.try_consume("a"));

  // Refused calls move the refill mark without losing refill time.
  clock.step(2ms);
  EXPECT_FALSE(limiter.try_consume("a"));
  clock.step(2ms);
  EXPECT_TRUE(limiter.try_consume("a"));

  // However long the idle time, the bucket holds `rate` tokens, never more.
  clock.step(24h);
  EXPECT_EQ(take(limiter, "a", 300), 250);
}

TEST(RateLimiter, ZeroRateMeansOnePerSecond) {
  SteppedClock clock;
  RateLimiter limiter(0, clock.fn());
  EXPECT_EQ(limiter.rate(), 1.0);
  EXPECT_EQ(take(limiter, "k", 3), 1);
  clock.step(999ms);
  EXPECT_FALSE(limiter.try_consume("k"));
  clock.step(1ms);
  EXPECT_TRUE(limiter.try_consume("k"));
}

TEST(RateLimiter, ClockGoingBackRefillsNothing) {
  SteppedClock clock;
  RateLimiter limiter(2, clock.fn());
  EXPECT_EQ(take(limiter, "k", 2), 2);
  clock.step(-10s);
  EXPECT_FALSE(limiter.try_consume("k"));
  clock.step(500ms);
  EXPECT_TRUE(limiter.try_consume("k"));
}

TEST(InFlightCap, RefusesAtOnceAndTakesPermitsBack) {
  InFlightCap cap(100);
  std::vector<InFlightCap::Permit> held;
  for (int i = 0; i < 100; ++i) {
    auto p = cap.try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(cap.try_acquire());
  held.pop_back();
  auto again = cap.try_acquire();
  EXPECT_TRUE(again);
  EXPECT_FALSE(cap.try_acquire());

  // A moved permit is given back once, by whoever holds it last, on any thread.
  InFlightCap::Permit moved = std::move(*again);
  again.reset();
  EXPECT_EQ(cap.available(), 0u);
  std::thread([p = std::move(moved)] {}).join();
  EXPECT_EQ(cap.available(), 1u);
  held.clear();
  EXPECT_EQ(cap.available(), 100u);
}

// More takers than permits, all trying at once and holding what they got until every one has
// tried: each round must hand out exactly the cap, never one more.
TEST(InFlightCap, ConcurrentTakersNeverExceedTheCap) {
  constexpr std::size_t kCap = 3;
  constexpr int kTakers = 8;
  constexpr int kRounds = 300;
  InFlightCap cap(kCap);
  std::atomic<std::size_t> granted{0};
  std::vector<std::size_t> per_round(kRounds, 0);
  std::size_t round = 0;
  std::barrier tried(kTakers, [&]() noexcept { per_round[round++] = granted.exchange(0); });
  std::barrier released(kTakers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTakers; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto p = cap.try_acquire();
        if (p) ++granted;
        tried.arrive_and_wait();
        p.reset();
        released.arrive_and_wait();
      }
    });
  for (auto& t : threads) t.join();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(per_round[static_cast<std::size_t>(r)], kCap) << "round " << r;
  EXPECT_EQ(cap.available(), kCap);
}

}  // namespace
}  // namespace quorv::proxy
