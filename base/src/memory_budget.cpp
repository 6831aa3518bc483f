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
  HolderState(asio::any_io_executor ex, std::function<void()> callback, const HolderOptions& options, Share* s)
      : executor(std::move(ex)), on_reclaim(std::move(callback)), min_idle(options.min_idle),
        reserve(options.small_reserve), share(s), last_moved(now_ticks()) {}
  const asio::any_io_executor executor;
  const std::function<void()> on_reclaim;
  const std::chrono::milliseconds min_idle;
  const bool reserve;
  Share* const share;  // kept while registered or holding
  std::atomic<std::int64_t> last_moved;  // Clock ticks
  std::atomic<bool> registered{true};    // false once the callback may no longer run
  std::atomic<int> server_waits{0};      // ServerWait guards alive: never asked meanwhile
  std::atomic<bool> vouched{true};       // see Holder::vouch
  // Under the budget's mu_.
  std::list<HolderState*>::iterator entry;
  bool listed = false;
  std::uint64_t held = 0;
  std::uint64_t asked = 0;  // of `held`, asked back and not yet returned
  bool was_asked = false;   // until all its room has come back
  // The arrival of the take that got its room, and once asked back, the arrival its next take
  // keeps: a reader resuming is not queued behind takes that came after it.
  Clock::time_point last_arrival{};
  std::optional<Clock::time_point> resume_arrival;
};

struct MemoryBudget::Waiter {
  explicit Waiter(const asio::any_io_executor& ex, std::shared_ptr<HolderState> h, Share* s, std::uint64_t n,
                  std::uint64_t c)
      : holder(std::move(h)), share(s), bytes(n), cap(c), since(Clock::now()), arrival(since), woken(ex, 1) {}
  std::shared_ptr<HolderState> holder;
  Share* share;  // the client's, counted in its `waiting` while queued
  std::uint64_t bytes;
  std::uint64_t cap;  // the most in use it may be granted with
  std::chrono::steady_clock::time_point since;    // its wait runs from here
  std::chrono::steady_clock::time_point arrival;  // its place among waiters of equal claim
  // Its holder had room before: a download or upload under way, whose next buffer goes ahead of
  // one that starts, so that work begun finishes rather than being cut for want of room.
  bool under_way = false;
  bool vouched = true;  // its holder's, as it joined the queue
  bool granted = false;  // under mu_
  // Rung once when granted; thread-safe, so a release on any thread may ring it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> woken;
};

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    holder_ = std::move(other.holder_);
    share_ = std::exchange(other.share_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Hold::release() {
  if (owner_) owner_->give_back(holder_.get(), share_, bytes_);
  forget();
}

void MemoryBudget::Hold::forget() {
  owner_.reset();
  holder_.reset();
  share_ = nullptr;
  bytes_ = 0;
}

void MemoryBudget::Hold::shrink_to(std::uint64_t bytes) {
  if (!owner_ || bytes >= bytes_) return;
  owner_->give_back(holder_.get(), share_, bytes_ - bytes);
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
  return owner_->take_for(state_, bytes, true, {}, Hold{});
}

Task<std::optional<MemoryBudget::Hold>> MemoryBudget::Holder::take(std::uint64_t bytes, Hold trade) {
  return owner_->take_for(state_, bytes, true, {}, std::move(trade));
}

std::optional<MemoryBudget::Hold> MemoryBudget::Holder::try_take(std::uint64_t bytes, bool leave_headroom) {
  return owner_->try_take_for(state_, bytes, {}, leave_headroom ? owner_->large_limit_ / kHeadroomShare : 0);
}

void MemoryBudget::Holder::adopt(Hold& hold) {
  if (!state_ || !hold || hold.holder_ == state_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->move_room_locked(hold, state_, state_->share);
}

Task<bool> MemoryBudget::Holder::grow(Hold& hold, std::uint64_t bytes) {
  return owner_->grow_for(state_, hold, bytes, true, {});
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

void MemoryBudget::Holder::vouch(bool vouched) {
  if (state_) state_->vouched.store(vouched, std::memory_order_relaxed);
}

void MemoryBudget::Holder::unregister() {
  if (!state_) return;
  owner_->unregister(*state_);
  state_.reset();
  owner_.reset();
}

MemoryBudget::Holder MemoryBudget::register_holder(asio::any_io_executor executor, std::function<void()> on_reclaim,
                                                   std::chrono::milliseconds min_idle) {
  HolderOptions options;
  options.min_idle = min_idle;
  return register_holder(std::move(executor), std::move(on_reclaim), options);
}

MemoryBudget::Holder MemoryBudget::register_holder(asio::any_io_executor executor, std::function<void()> on_reclaim,
                                                   HolderOptions options) {
  std::lock_guard lock(mu_);
  Share* share = share_of_locked(options.client);
  if (share) ++share->holders;
  auto state = std::make_shared<HolderState>(std::move(executor), std::move(on_reclaim), options, share);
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
  if (holder.share) {
    --holder.share->holders;
    settle_share_locked(holder.share);
  }
  stats_.holders = holders_.size();
  // What it was asked for may never come back now: others may be asked instead.
  reclaiming_ -= std::min(holder.asked, reclaiming_);
  holder.asked = 0;
  if (!waiters_.empty()) grant_waiters();
}

MemoryBudget::Share* MemoryBudget::share_of_locked(std::string_view client) {
  if (client.empty()) return nullptr;
  auto [it, fresh] = shares_.try_emplace(std::string(client));
  if (fresh) it->second.key = &it->first;
  return &it->second;
}

void MemoryBudget::settle_share_locked(Share* share) {
  if (share && share->held == 0 && share->waiting == 0 && share->holders == 0) shares_.erase(*share->key);
}

MemoryBudget::Hold MemoryBudget::grant_locked(const std::shared_ptr<HolderState>& holder, Share* share,
                                              std::uint64_t bytes) {
  stats_.in_use += bytes;
  stats_.peak = std::max(stats_.peak, stats_.in_use);
  ++stats_.granted;
  if (holder) {
    holder->held += bytes;
    holder->last_arrival = Clock::now();
    holder->resume_arrival.reset();
  }
  if (share) share->held += bytes;
  return Hold(shared_from_this(), holder, share, bytes);
}

void MemoryBudget::move_room_locked(Hold& hold, const std::shared_ptr<HolderState>& holder, Share* share) {
  if (hold.holder_ != holder) {
    if (hold.holder_) hold.holder_->held -= std::min(hold.bytes_, hold.holder_->held);
    if (holder) holder->held += hold.bytes_;
  }
  if (hold.share_ != share) {
    if (share) share->held += hold.bytes_;
    if (hold.share_) {
      hold.share_->held -= std::min(hold.bytes_, hold.share_->held);
      settle_share_locked(hold.share_);
    }
    hold.share_ = share;
  }
  hold.holder_ = holder;
}

bool MemoryBudget::fits_locked(std::uint64_t bytes, std::uint64_t cap) const {
  return stats_.in_use <= cap && bytes <= cap - stats_.in_use;
}

std::optional<MemoryBudget::Hold> MemoryBudget::try_take_for(const std::shared_ptr<HolderState>& holder,
                                                             std::uint64_t bytes, std::string_view client,
                                                             std::uint64_t keep_free) {
  const std::uint64_t cap = cap_of(bytes, !holder || holder->reserve);
  std::lock_guard lock(mu_);
  return try_take_locked(holder, std::min(bytes, cap), cap, client, keep_free);
}

std::optional<MemoryBudget::Hold> MemoryBudget::try_take_locked(const std::shared_ptr<HolderState>& holder,
                                                                std::uint64_t bytes, std::uint64_t cap,
                                                                std::string_view client, std::uint64_t keep_free) {
  if (!fits_locked(bytes, cap - std::min(cap, keep_free))) return std::nullopt;
  // Nobody barges ahead of a waiter that would fit: a take that may use the reserve only waits
  // behind others that may, which have the reserve to themselves.
  if (cap == limit_ ? std::any_of(waiters_.begin(), waiters_.end(), [this](const auto& w) { return w->cap == limit_; })
                    : !waiters_.empty()) {
    return std::nullopt;
  }
  Share* share = holder ? holder->share : share_of_locked(client);
  return grant_locked(holder, share, bytes);
}

Task<std::optional<MemoryBudget::Hold>> MemoryBudget::take_for(std::shared_ptr<HolderState> holder,
                                                               std::uint64_t bytes, bool server_wait,
                                                               std::string client, Hold trade, bool vouched) {
  const ServerWait serving(server_wait ? holder : nullptr);
  const std::uint64_t cap = cap_of(bytes, !holder || holder->reserve);
  bytes = std::min(bytes, cap);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  // Whatever ends the wait without handing out a hold (a cancellation, an exception, a frame
  // destroyed while suspended) leaves the queue or gives back what was granted meanwhile:
  // otherwise that room would be counted as in use for good.
  struct Queued {
    std::shared_ptr<MemoryBudget> budget;
    std::shared_ptr<Waiter> waiter;
    ~Queued() {
      if (waiter) budget->withdraw(*waiter);
    }
  } queued{shared_from_this(), nullptr};
  {
    std::lock_guard lock(mu_);
    // The traded room comes back and is competed for in the same step: nobody is granted it
    // in between.
    if (trade.owner_.get() == this) {
      give_back_locked(trade.holder_.get(), trade.share_, trade.bytes_);
      trade.forget();
    }
    if (auto at_once = try_take_locked(holder, bytes, cap, client)) {
      if (!waiters_.empty()) grant_waiters();
      co_return std::move(at_once);
    }
    Share* share = holder ? holder->share : share_of_locked(client);
    waiter = std::make_shared<Waiter>(executor, holder, share, bytes, cap);
    queued.waiter = waiter;
    if (holder && holder->resume_arrival) waiter->arrival = std::min(waiter->arrival, *holder->resume_arrival);
    waiter->under_way = holder && holder->last_arrival != Clock::time_point{};
    waiter->vouched = holder ? holder->vouched.load(std::memory_order_relaxed) : vouched;
    if (share) ++share->waiting;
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
  if (waiter->granted) co_return Hold(shared_from_this(), std::move(holder), waiter->share, bytes);
  unqueue_locked(waiter.get());
  ++stats_.refused;
  // A large waiter leaving may let smaller ones behind it in.
  grant_waiters();
  co_return std::nullopt;
}

void MemoryBudget::withdraw(Waiter& waiter) {
  std::unique_lock lock(mu_);
  if (!waiter.granted) {
    unqueue_locked(&waiter);
    grant_waiters();
    return;
  }
  lock.unlock();
  give_back(waiter.holder.get(), waiter.share, waiter.bytes);
}

Task<bool> MemoryBudget::grow(Hold& hold, std::uint64_t bytes, std::string client) {
  return grow_for(hold.holder_, hold, bytes, false, std::move(client));
}

Task<bool> MemoryBudget::grow_for(std::shared_ptr<HolderState> holder, Hold& hold, std::uint64_t bytes,
                                  bool server_wait, std::string client) {
  bytes = std::min(bytes, cap_of(bytes, !holder || holder->reserve));
  if (hold && hold.bytes() >= bytes) co_return true;
  const std::uint64_t more = bytes - (hold ? hold.bytes() : 0);
  // The room added counts against the share of the room it joins.
  if (hold.share_ && !holder) client = *hold.share_->key;
  auto extra = co_await take_for(std::move(holder), more, server_wait, std::move(client), Hold{});
  if (!extra) co_return false;
  if (!hold) {
    hold = std::move(*extra);
    co_return true;
  }
  // The two holds become one: the extra room moves into `hold` without passing through the pool.
  // Were their holders different, the room moves from one to the other.
  if (hold.holder_ != extra->holder_ || hold.share_ != extra->share_) {
    std::lock_guard lock(mu_);
    move_room_locked(*extra, hold.holder_, hold.share_);
  }
  hold.bytes_ += extra->bytes_;
  extra->forget();
  co_return true;
}

MemoryBudget::Stats MemoryBudget::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.limit = limit_;
  return s;
}

void MemoryBudget::give_back(HolderState* holder, Share* share, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  give_back_locked(holder, share, bytes);
  grant_waiters();
}

void MemoryBudget::give_back_locked(HolderState* holder, Share* share, std::uint64_t bytes) {
  stats_.in_use -= std::min(bytes, stats_.in_use);
  if (share) {
    share->held -= std::min(bytes, share->held);
    settle_share_locked(share);
  }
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
}

void MemoryBudget::unqueue_locked(Waiter* waiter) {
  waiters_.remove_if([waiter](const auto& w) { return w.get() == waiter; });
  if (waiter->share) {
    --waiter->share->waiting;
    settle_share_locked(waiter->share);
  }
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
    if (w.holder) {
      w.holder->held += w.bytes;
      w.holder->last_arrival = w.arrival;
      w.holder->resume_arrival.reset();
    }
    if (w.share) {
      w.share->held += w.bytes;
      --w.share->waiting;
    }
    w.woken.try_send(boost::system::error_code{});
    waiters_.erase(it);
  };
  // Vouched waiters go first; then the one whose client holds least, then the smallest, then one
  // under way, then the earliest: room that comes back under contention evens out the clients'
  // shares, among one client's takes a short one is not held up behind large ones, and many
  // clients that each hold nothing cannot cut a download half-way by starting their own. One that
  // does not fit stops those after it that may use as much room (a large one stops only large
  // ones: the small ones have a reserve).
  const auto held_by = [](const Waiter& w) { return w.share ? w.share->held : 0; };
  const auto ahead = [&](const Waiter& a, const Waiter& b) {
    if (a.vouched != b.vouched) return a.vouched;
    if (held_by(a) != held_by(b)) return held_by(a) < held_by(b);
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    if (a.under_way != b.under_way) return a.under_way;
    return a.arrival < b.arrival;
  };
  bool large_blocked = false;
  while (!waiters_.empty()) {
    auto best = waiters_.end();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (large_blocked && (*it)->cap != limit_) continue;
      if (best == waiters_.end() || ahead(**it, **best)) best = it;
    }
    if (best == waiters_.end()) break;
    if (fits_locked((*best)->bytes, (*best)->cap)) {
      grant(best);
      continue;
    }
    if ((*best)->cap == limit_) break;
    large_blocked = true;
  }
  stats_.waiting = waiters_.size();
  waiting_.store(waiters_.size(), std::memory_order_relaxed);
  if (!waiters_.empty() && now - last_reclaim_scan_ >= kReclaimScanGap) reclaim_for_waiters(now);
}

void MemoryBudget::reclaim_for_waiters(Clock::time_point now) {
  last_reclaim_scan_ = now;
  std::uint64_t wanted = 0;
  bool large = false;
  // The least any waiting client holds: a holder is asked for the waiters of its own client, or
  // when its client holds more than that, never to feed a client that already holds more.
  std::uint64_t least_waiting = UINT64_MAX;
  for (const auto& w : waiters_) {
    wanted += w->bytes;
    large = large || w->cap != limit_;
    least_waiting = std::min(least_waiting, w->share ? w->share->held : 0);
  }
  wanted = std::min(wanted, limit_);
  // Large waiters count only the room they may have: the reserve of small takes does not serve them.
  const std::uint64_t cap = large ? large_limit_ : limit_;
  const std::uint64_t coming = (cap - std::min(cap, stats_.in_use)) + reclaiming_;
  if (wanted <= coming) return;
  std::uint64_t missing = wanted - coming;
  // Each client's fair share: the budget split evenly among the clients that hold or wait.
  std::size_t clients = 0;
  for (const auto& [key, share] : shares_) clients += share.held > 0 || share.waiting > 0;
  const auto fair = static_cast<std::int64_t>(limit_ / std::max<std::size_t>(clients, 1));
  const auto now_tick = now.time_since_epoch().count();
  struct Candidate {
    bool vouched;
    std::int64_t over;  // its client's room beyond the fair share
    std::int64_t since;
    HolderState* holder;
  };
  std::vector<Candidate> idle;
  for (HolderState* h : holders_) {
    if (h->held == 0 || h->was_asked || h->server_waits.load(std::memory_order_acquire) > 0) continue;
    const bool vouched = h->vouched.load(std::memory_order_relaxed);
    const Share* share = h->share;
    if (vouched && share && share->waiting == 0 && share->held <= least_waiting) continue;
    const std::int64_t since = h->last_moved.load(std::memory_order_relaxed);
    const auto min_idle = vouched ? h->min_idle : std::min(h->min_idle, kUnvouchedIdle);
    if (now_tick - since < Clock::duration(min_idle).count()) continue;
    idle.push_back(Candidate{vouched, static_cast<std::int64_t>(share ? share->held : 0) - fair, since, h});
  }
  // Unvouched holders first; then the clients furthest over their share; among equals the holder
  // idle longest.
  std::sort(idle.begin(), idle.end(), [](const Candidate& a, const Candidate& b) {
    if (a.vouched != b.vouched) return !a.vouched;
    return a.over != b.over ? a.over > b.over : a.since < b.since;
  });
  for (const auto& c : idle) {
    if (missing == 0) break;
    HolderState* h = c.holder;
    h->was_asked = true;
    h->asked = h->held;
    h->resume_arrival = h->last_arrival;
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
