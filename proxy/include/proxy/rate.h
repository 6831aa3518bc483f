// The two limits every forwarded request passes: a token bucket per tenant access key, and a
// process-wide cap on requests in flight to the providers. Neither ever waits.
#pragma once

#include "proxy/text_map.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorv::proxy {

using SteadyClock = std::chrono::steady_clock;

class RateLimiter {
 public:
  // `rate` is both the burst (tokens) and the refill per second; 0 counts as 1. `clock` must
  // never go backwards; tests step it by hand.
  explicit RateLimiter(std::uint32_t rate, std::function<SteadyClock::time_point()> clock = &SteadyClock::now);

  // Takes one token of `key`'s bucket when there is one. A key's first call finds a full bucket;
  // entries are never removed, so a key that comes back finds its old bucket.
  bool try_consume(std::string_view key);

  double rate() const { return rate_; }

 private:
  struct TokenState {
    double tokens;
    SteadyClock::time_point last_refill;
  };

  std::function<SteadyClock::time_point()> clock_;
  double rate_;
  std::mutex mu_;  // held for a lookup and a few operations, never across a wait
  TextMap<TokenState> states_;
};

// A counting semaphore of which only the non-blocking take is used. Copies share the permits.
class InFlightCap {
  struct State;

 public:
  // Gives its permit back when destroyed, on whatever thread that happens.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class InFlightCap;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  explicit InFlightCap(std::size_t max_in_flight);

  // A permit, or nothing at once when all are taken.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorv::proxy
