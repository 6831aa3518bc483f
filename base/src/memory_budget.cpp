#include "base/memory_budget.h"

#include "base/buffer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorv {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

// Waiters look again this often for holders that have become idle enough to be asked.
constexpr std::chrono::milliseconds kReclaimRecheck{250};
// The scan over holders runs at most this often: under a flood of returns it would cost each one.
constexpr std::chrono::milliseconds kReclaimScanGap{50};

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

struct MemoryBudget::HolderState : std::enable_shared_from_this<HolderState> {
  HolderState(asio::any_io_executor ex, std::function<void()> callback, std::chrono::milliseconds idle)
      : executor(std::move(ex)), on_reclaim(std::move(callback)), min_idle(idle), last_moved(now_ticks()) {}
  const asio::any_io_executor executor;
  const std::function<void()> on_reclaim;
  const std::chrono::milliseconds min_idle;
  std::atomic<std::int64_t> last_moved;  // Clock ticks
  std::atomic<bool> registered{true};    // false once the callback may no longer run
  std::atomic<int> server_waits{0};      // ServerWait guards alive: never asked meanwhile
  // Under the budget's mu_.
  std::list<HolderState*>::iterator entry;
  bool listed = false;
  std::uint64_t held = 0;
  std::uint64_t asked = 0;  // of `held`, asked back and not yet returned
  bool was_asked = false;   // until all its room has come back
};

struct MemoryBudget::Waiter {
  explicit Waiter(const asio::any_io_executor& ex, std::shared_ptr<HolderState> h, std::uint64_t n)
      : holder(std::move(h)), bytes(n), since(Clock::now()), woken(ex, 1) {}
  std::shared_ptr<HolderState> holder;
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
    holder_ = std::move(other.holder_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Hold::release() {
  if (owner_) owner_->give_back(holder_.get(), bytes_);
  owner_.reset();
  holder_.reset();
  bytes_ = 0;
}

void MemoryBudget::Hold::shrink_to(std::uint64_t bytes) {
  if (!owner_ || bytes >= bytes_) return;
  owner_->give_back(holder_.get(), bytes_ - bytes);
  bytes_ = bytes;
}

MemoryBudget::Holder& MemoryBudget::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    unregister();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void MemoryBudget::Holder::touch() {
  if (state_) state_->last_moved.store(now_ticks(), std::memory_order_relaxed);
}

MemoryBudget::ServerWait::ServerWait(std::shared_ptr<HolderState> state) : state_(std::move(state)) {
  if (state_) state_->server_waits.fetch_add(1, std::memory_order_relaxed);
}

MemoryBudget::ServerWait& MemoryBudget::ServerWait::operator=(ServerWait&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MemoryBudget::ServerWait::end() {
  if (!state_) return;
  // The clock first: a scan between the two never sees the wait over with the old clock.
  state_->last_moved.store(now_ticks(), std::memory_order_relaxed);
  state_->server_waits.fetch_sub(1, std::memory_order_release);
  state_.reset();
}

MemoryBudget::ServerWait MemoryBudget::Holder::server_wait() const { return ServerWait(state_); }

Task<std::optional<MemoryBudget::Hold>> MemoryBudget::Holder::take(std::uint64_t bytes) {
  return owner_->take_for(state_, bytes, true);
}

std::optional<MemoryBudget::Hold> MemoryBudget::Holder::try_take(std::uint64_t bytes) {
  return owner_->try_take_for(state_, bytes);
}

Task<bool> MemoryBudget::Holder::grow(Hold& hold, std::uint64_t bytes) {
  return owner_->grow_for(state_, hold, bytes, true);
}

std::uint64_t MemoryBudget::Holder::held() const {
  if (!state_) return 0;
  std::lock_guard lock(owner_->mu_);
  return state_->held;
}

bool MemoryBudget::Holder::asked() const {
  if (!state_) return false;
  std::lock_guard lock(owner_->mu_);
  return state_->was_asked;
}

void MemoryBudget::Holder::unregister() {
  if (!state_) return;
  owner_->unregister(*state_);
  state_.reset();
  owner_.reset();
}

MemoryBudget::Holder MemoryBudget::register_holder(asio::any_io_executor executor, std::function<void()> on_reclaim,
                                                   std::chrono::milliseconds min_idle) {
  auto state = std::make_shared<HolderState>(std::move(executor), std::move(on_reclaim), min_idle);
  std::lock_guard lock(mu_);
  state->entry = holders_.insert(holders_.end(), state.get());
  state->listed = true;
  stats_.holders = holders_.size();
  return Holder(shared_from_this(), std::move(state));
}

void MemoryBudget::unregister(HolderState& holder) {
  holder.registered.store(false, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  if (!holder.listed) return;
  holders_.erase(holder.entry);
  holder.listed = false;
  stats_.holders = holders_.size();
  // What it was asked for may never come back now: others may be asked instead.
  reclaiming_ -= std::min(holder.asked, reclaiming_);
  holder.asked = 0;
  if (!waiters_.empty()) grant_waiters();
}

MemoryBudget::Hold MemoryBudget::grant_locked(const std::shared_ptr<HolderState>& holder, std::uint64_t bytes) {
  stats_.in_use += bytes;
  stats_.peak = std::max(stats_.peak, stats_.in_use);
  ++stats_.granted;
  if (holder) holder->held += bytes;
  return Hold(shared_from_this(), holder, bytes);
}

bool MemoryBudget::fits_locked(std::uint64_t bytes) const {
  const std::uint64_t cap = cap_of(bytes);
  return stats_.in_use <= cap && bytes <= cap - stats_.in_use;
}

std::optional<MemoryBudget::Hold> MemoryBudget::try_take_for(const std::shared_ptr<HolderState>& holder,
                                                             std::uint64_t bytes) {
  bytes = std::min(bytes, cap_of(bytes));
  std::lock_guard lock(mu_);
  if (!fits_locked(bytes)) return std::nullopt;
  // Nobody barges ahead of a waiter that would fit: a small take only waits behind small ones,
  // which have the reserve to themselves.
  const bool small = bytes <= kSmallBytes;
  if (small ? std::any_of(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->bytes <= kSmallBytes; })
            : !waiters_.empty()) {
    return std::nullopt;
  }
  return grant_locked(holder, bytes);
}

Task<std::optional<MemoryBudget::Hold>> MemoryBudget::take_for(std::shared_ptr<HolderState> holder,
                                                               std::uint64_t bytes, bool server_wait) {
  const ServerWait serving(server_wait ? holder : nullptr);
  if (auto at_once = try_take_for(holder, bytes)) co_return std::move(at_once);
  bytes = std::min(bytes, cap_of(bytes));
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, holder, bytes);
  // Whatever ends the wait without handing out a hold (a cancellation, an exception, a frame
  // destroyed while suspended) leaves the queue or gives back what was granted meanwhile:
  // otherwise that room would be counted as in use for good.
  struct Queued {
    std::shared_ptr<MemoryBudget> budget;
    std::shared_ptr<Waiter> waiter;
    ~Queued() {
      if (waiter) budget->withdraw(*waiter);
    }
  } queued{shared_from_this(), waiter};
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(waiter);
    ++stats_.waited;
    // Room may have come back since try_take looked.
    grant_waiters();
  }
  const auto deadline = waiter->since + max_wait_;
  asio::steady_timer timer(executor);
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  // Wakes now and then to ask holders that have become idle enough since.
  for (;;) {
    timer.expires_at(std::min(deadline, Clock::now() + kReclaimRecheck));
    auto woke = co_await (waiter->woken.async_receive(tuple) || timer.async_wait(tuple));
    // A caller that was cancelled meanwhile (with cancellation exceptions off) does not wait on.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    const bool rechecking = woke.index() == 1 && !std::get<0>(std::get<1>(woke)) && Clock::now() < deadline &&
                            cancelled == asio::cancellation_type::none;
    std::lock_guard lock(mu_);
    if (waiter->granted) break;
    if (rechecking) {
      // Many waiters wake alike: one scan serves them all.
      if (const auto now = Clock::now(); now - last_reclaim_scan_ >= kReclaimScanGap) reclaim_for_waiters(now);
      continue;
    }
    break;
  }
  std::lock_guard lock(mu_);
  queued.waiter.reset();
  if (waiter->granted) co_return Hold(shared_from_this(), std::move(holder), bytes);
  waiters_.remove(waiter);
  ++stats_.refused;
  // A large waiter leaving may let smaller ones behind it in.
  grant_waiters();
  co_return std::nullopt;
}

void MemoryBudget::withdraw(Waiter& waiter) {
  std::unique_lock lock(mu_);
  if (!waiter.granted) {
    waiters_.remove_if([&waiter](const auto& w) { return w.get() == &waiter; });
    grant_waiters();
    return;
  }
  lock.unlock();
  give_back(waiter.holder.get(), waiter.bytes);
}

Task<bool> MemoryBudget::grow(Hold& hold, std::uint64_t bytes) { return grow_for(hold.holder_, hold, bytes, false); }

Task<bool> MemoryBudget::grow_for(std::shared_ptr<HolderState> holder, Hold& hold, std::uint64_t bytes,
                                  bool server_wait) {
  bytes = std::min(bytes, cap_of(bytes));
  if (hold && hold.bytes() >= bytes) co_return true;
  const std::uint64_t more = bytes - (hold ? hold.bytes() : 0);
  auto extra = co_await take_for(std::move(holder), more, server_wait);
  if (!extra) co_return false;
  if (!hold) {
    hold = std::move(*extra);
    co_return true;
  }
  // The two holds become one: the extra room moves into `hold` without passing through the pool.
  // Were their holders different, the room moves from one to the other.
  if (hold.holder_ != extra->holder_) {
    std::lock_guard lock(mu_);
    if (extra->holder_) extra->holder_->held -= std::min(extra->bytes_, extra->holder_->held);
    if (hold.holder_) hold.holder_->held += extra->bytes_;
  }
  hold.bytes_ += std::exchange(extra->bytes_, 0);
  extra->owner_.reset();
  extra->holder_.reset();
  co_return true;
}

MemoryBudget::Stats MemoryBudget::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.limit = limit_;
  return s;
}

void MemoryBudget::give_back(HolderState* holder, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  stats_.in_use -= std::min(bytes, stats_.in_use);
  if (holder) {
    holder->held -= std::min(bytes, holder->held);
    const std::uint64_t answered = std::min(bytes, holder->asked);
    holder->asked -= answered;
    reclaiming_ -= std::min(answered, reclaiming_);
    if (holder->held == 0) {
      holder->asked = 0;
      holder->was_asked = false;
    }
  }
  grant_waiters();
}

void MemoryBudget::grant_waiters() {
  const auto now = Clock::now();
  const auto grant = [&](std::list<std::shared_ptr<Waiter>>::iterator it) {
    auto& w = **it;
    w.granted = true;
    // The hold itself is made by the waiter; its room is counted here, when it is given.
    stats_.in_use += w.bytes;
    stats_.peak = std::max(stats_.peak, stats_.in_use);
    ++stats_.granted;
    if (w.holder) w.holder->held += w.bytes;
    w.woken.try_send(boost::system::error_code{});
    return waiters_.erase(it);
  };
  // Waiters past half their wait first, in arrival order; one that does not fit stops the rest of
  // its kind. A large one never stops a small one: the small ones have a reserve of their own.
  bool large_blocked = false;
  bool blocked = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    const bool small = (*it)->bytes <= kSmallBytes;
    if (now - (*it)->since < max_wait_ / 2 || (!small && large_blocked)) {
      ++it;
      continue;
    }
    if (!fits_locked((*it)->bytes)) {
      if (small) {
        blocked = true;
        break;
      }
      large_blocked = true;
      ++it;
      continue;
    }
    it = grant(it);
  }
  // Then the others, smallest first.
  while (!blocked && !waiters_.empty()) {
    auto smallest = std::min_element(waiters_.begin(), waiters_.end(),
                                     [](const auto& a, const auto& b) { return a->bytes < b->bytes; });
    if ((large_blocked && (*smallest)->bytes > kSmallBytes) || !fits_locked((*smallest)->bytes)) break;
    grant(smallest);
  }
  stats_.waiting = waiters_.size();
  waiting_.store(waiters_.size(), std::memory_order_relaxed);
  if (!waiters_.empty() && now - last_reclaim_scan_ >= kReclaimScanGap) reclaim_for_waiters(now);
}

void MemoryBudget::reclaim_for_waiters(Clock::time_point now) {
  last_reclaim_scan_ = now;
  std::uint64_t wanted = 0;
  bool large = false;
  for (const auto& w : waiters_) {
    wanted += w->bytes;
    large = large || w->bytes > kSmallBytes;
  }
  wanted = std::min(wanted, limit_);
  // Large waiters count only the room they may have: the reserve of small takes does not serve them.
  const std::uint64_t cap = large ? large_limit_ : limit_;
  const std::uint64_t coming = (cap - std::min(cap, stats_.in_use)) + reclaiming_;
  if (wanted <= coming) return;
  std::uint64_t missing = wanted - coming;
  const auto now_tick = now.time_since_epoch().count();
  std::vector<std::pair<std::int64_t, HolderState*>> idle;
  for (HolderState* h : holders_) {
    if (h->held == 0 || h->was_asked || h->server_waits.load(std::memory_order_acquire) > 0) continue;
    const std::int64_t since = h->last_moved.load(std::memory_order_relaxed);
    if (now_tick - since >= Clock::duration(h->min_idle).count()) idle.emplace_back(since, h);
  }
  std::sort(idle.begin(), idle.end());
  for (const auto& [since, h] : idle) {
    if (missing == 0) break;
    h->was_asked = true;
    h->asked = h->held;
    reclaiming_ += h->held;
    missing -= std::min(missing, h->held);
    ++stats_.reclaims;
    // On the holder's executor, never under mu_; a holder gone by then is not called.
    asio::post(h->executor, [state = h->shared_from_this()] {
      if (state->registered.load(std::memory_order_relaxed)) state->on_reclaim();
    });
  }
}

std::uint64_t buffer_footprint(std::size_t size) {
  const auto& pool = BufferPool::shared();
  return pool->suits(size) ? pool->buffer_bytes() : size;
}

}  // namespace quorv
