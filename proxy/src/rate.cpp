/*
 * Admits or refuses calls in two ways: a token bucket per key, refilled from elapsed clock time
 * under one mutex, and an atomic count of free slots. A taken slot travels in a Permit. The Permit
 * shares ownership of the counter and adds the slot back on release.
 */
#include "proxy/rate.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quorv::proxy {

// The rate is also the bucket's capacity, so 0 is raised to 1; otherwise no whole token could ever
// gather.
RateLimiter::RateLimiter(std::uint32_t rate, std::function<SteadyClock::time_point()> clock)
    : clock_(std::move(clock)), rate_(std::max(1.0, static_cast<double>(rate))) {}

bool RateLimiter::try_consume(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  auto it = states_.find(key);
  if (it == states_.end()) it = states_.emplace(std::string(key), TokenState{rate_, now}).first;
  TokenState& s = it->second;
  const double elapsed = now < s.last_refill ? 0.0 : std::chrono::duration<double>(now - s.last_refill).count();
  const double refilled = s.tokens + elapsed * rate_;
  s.tokens = std::isnan(refilled) ? rate_ : std::min(refilled, rate_);
  // Moving the mark on a refused call loses nothing: its refill was just added.
  s.last_refill = now;
  if (s.tokens < 1.0) return false;
  s.tokens -= 1.0;
  return true;
}

struct InFlightCap::State {
  std::atomic<std::size_t> available;
};

InFlightCap::InFlightCap(std::size_t max_in_flight) : state_(std::make_shared<State>()) {
  state_->available.store(max_in_flight);
}

std::optional<InFlightCap::Permit> InFlightCap::try_acquire() {
  std::size_t n = state_->available.load();
  // A failed exchange reloads n, so the zero test runs again and the count cannot wrap below 0.
  do {
    if (n == 0) return std::nullopt;
  } while (!state_->available.compare_exchange_weak(n, n - 1));
  return Permit(state_);
}

std::size_t InFlightCap::available() const { return state_->available.load(); }

InFlightCap::Permit& InFlightCap::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void InFlightCap::Permit::release() {
  // Emptying state_ first makes a second release a no-op.
  if (auto s = std::move(state_)) s->available.fetch_add(1);
}

}  // namespace quorv::proxy
