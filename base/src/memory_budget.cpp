#include "base/memory_budget.h"

#include "base/buffer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorv {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct MemoryBudget::Waiter {
  explicit Waiter(const asio::any_io_executor& ex, std::uint64_t n)
      : bytes(n), since(std::chrono::steady_clock::now()), woken(ex, 1) {}
  std::uint64_t bytes;
  std::chrono::steady_clock::time_point since;
  bool granted = false;  // under mu_
  // Rung once when granted; thread-safe, so a release on any thread may ring it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> woken;
};

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Hold::release() {
  if (owner_) owner_->give_back(bytes_);
  owner_.reset();
  bytes_ = 0;
}

std::optional<MemoryBudget::Hold> MemoryBudget::try_take(std::uint64_t bytes) {
  bytes = std::min(bytes, limit_);
  std::lock_guard lock(mu_);
  // Nobody barges ahead of a waiter that would fit.
  if (bytes > limit_ - stats_.in_use || !waiters_.empty()) return std::nullopt;
  stats_.in_use += bytes;
  stats_.peak = std::max(stats_.peak, stats_.in_use);
  ++stats_.granted;
  return Hold(shared_from_this(), bytes);
}

Task<std::optional<MemoryBudget::Hold>> MemoryBudget::take(std::uint64_t bytes) {
  if (auto at_once = try_take(bytes)) co_return std::move(at_once);
  bytes = std::min(bytes, limit_);
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, bytes);
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(waiter);
    ++stats_.waited;
    // Room may have come back since try_take looked.
    grant_waiters();
  }
  asio::steady_timer timer(executor, max_wait_);
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  co_await (waiter->woken.async_receive(tuple) || timer.async_wait(tuple));
  std::lock_guard lock(mu_);
  if (waiter->granted) co_return Hold(shared_from_this(), bytes);
  waiters_.remove(waiter);
  ++stats_.refused;
  // A large waiter leaving may let smaller ones behind it in.
  grant_waiters();
  co_return std::nullopt;
}

Task<bool> MemoryBudget::grow(Hold& hold, std::uint64_t bytes) {
  bytes = std::min(bytes, limit_);
  if (hold && hold.bytes() >= bytes) co_return true;
  const std::uint64_t more = bytes - (hold ? hold.bytes() : 0);
  auto extra = co_await take(more);
  if (!extra) co_return false;
  if (!hold) {
    hold = std::move(*extra);
    co_return true;
  }
  // The two holds become one: the extra room moves into `hold` without passing through the pool.
  hold.bytes_ += std::exchange(extra->bytes_, 0);
  extra->owner_.reset();
  co_return true;
}

MemoryBudget::Stats MemoryBudget::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.limit = limit_;
  return s;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  stats_.in_use -= std::min(bytes, stats_.in_use);
  grant_waiters();
}

void MemoryBudget::grant_waiters() {
  const auto now = std::chrono::steady_clock::now();
  const auto grant = [&](std::list<std::shared_ptr<Waiter>>::iterator it) {
    auto& w = **it;
    w.granted = true;
    stats_.in_use += w.bytes;
    stats_.peak = std::max(stats_.peak, stats_.in_use);
    ++stats_.granted;
    w.woken.try_send(boost::system::error_code{});
    return waiters_.erase(it);
  };
  // Waiters past half their wait first, in arrival order; one that does not fit stops the rest.
  bool blocked = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (now - (*it)->since < max_wait_ / 2) {
      ++it;
      continue;
    }
    if ((*it)->bytes > limit_ - stats_.in_use) {
      blocked = true;
      break;
    }
    it = grant(it);
  }
  // Then the others, smallest first.
  while (!blocked && !waiters_.empty()) {
    auto smallest = std::min_element(waiters_.begin(), waiters_.end(),
                                     [](const auto& a, const auto& b) { return a->bytes < b->bytes; });
    if ((*smallest)->bytes > limit_ - stats_.in_use) break;
    grant(smallest);
  }
  stats_.waiting = waiters_.size();
  waiting_.store(waiters_.size(), std::memory_order_relaxed);
}

std::uint64_t buffer_footprint(std::size_t size) {
  const auto& pool = BufferPool::shared();
  return pool->suits(size) ? pool->buffer_bytes() : size;
}

}  // namespace quorv
