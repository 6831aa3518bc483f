#include "gateway/cplane/cplane_calls.h"

#include "base/log.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace quorv::gw {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quorv_s3::cplane";

// A spell of refusals ends once none has come for this long.
constexpr std::chrono::seconds kQuietEndsSpell{2};

std::size_t lane_index(CplaneLane lane) { return static_cast<std::size_t>(lane); }

// Room kept per lane. Too small a cap keeps none: each lane would starve the others.
std::array<std::size_t, 4> reserves_for(std::size_t cap) {
  std::array<std::size_t, 4> r{};
  if (cap < 8) return r;
  r[lane_index(CplaneLane::Key)] = cap / 4;
  r[lane_index(CplaneLane::Bucket)] = cap / 8;
  r[lane_index(CplaneLane::Anonymous)] = cap / 4;
  r[lane_index(CplaneLane::KeyCheck)] = std::max<std::size_t>(1, cap / 16);
  return r;
}

}  // namespace

// A lookup waiting for its turn. Its timer ends the wait, by expiring or by being cancelled when
// the turn comes; only a waiter that has begun its wait (armed) is cancelled, since the timer may
// not be touched from two threads at once and the waiting coroutine arms it under mu_.
struct CplaneCalls::Waiter {
  Waiter(asio::any_io_executor executor, CplaneAsker a) : asker(std::move(a)), timer(std::move(executor)) {}
  CplaneAsker asker;
  asio::steady_timer timer;
  bool armed = false;    // under mu_
  bool granted = false;  // under mu_: counted in, and the waiter's to collect or give back
};

// A waiter's place in its queue, left behind whatever ends the wait: collected as a slot, or on
// destruction (a cancelled or destroyed frame) taken out of the queue or, when the turn had come
// already, given back.
class CplaneCalls::Turn {
 public:
  Turn(std::shared_ptr<CplaneCalls> owner, std::shared_ptr<Waiter> waiter)
      : owner_(std::move(owner)), waiter_(std::move(waiter)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (!waiter_) return;
    std::lock_guard lock(owner_->mu_);
    if (waiter_->granted) {
      owner_->count_out(waiter_->asker.lane, waiter_->asker.client);
    } else {
      owner_->dequeue(*waiter_);
    }
  }

  // The slot when the turn came; otherwise none, the wait refused.
  std::optional<Slot> collect() {
    auto waiter = std::exchange(waiter_, nullptr);
    std::lock_guard lock(owner_->mu_);
    if (waiter->granted) return Slot(owner_, waiter->asker.lane, std::move(waiter->asker.client));
    owner_->dequeue(*waiter);
    owner_->note_refusal(owner_->now_());
    return std::nullopt;
  }

 private:
  std::shared_ptr<CplaneCalls> owner_;
  std::shared_ptr<Waiter> waiter_;
};

CplaneCalls::CplaneCalls(std::size_t cap, std::chrono::milliseconds wait, std::function<Clock::time_point()> now)
    : cap_(cap),
      share_(std::max<std::size_t>(1, cap / 8)),
      reserve_(reserves_for(cap)),
      wait_(std::max(wait, std::chrono::milliseconds::zero())),
      now_(std::move(now)) {}

std::shared_ptr<CplaneCalls> CplaneCalls::create(std::size_t cap, std::chrono::milliseconds wait,
                                                 std::function<Clock::time_point()> now) {
  return std::shared_ptr<CplaneCalls>(new CplaneCalls(std::max<std::size_t>(cap, 1), wait, std::move(now)));
}

std::size_t CplaneCalls::cap_for(std::size_t outbound_reserve) {
  return std::clamp<std::size_t>(outbound_reserve / 8, 8, kDefaultCap);
}

std::size_t CplaneCalls::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t CplaneCalls::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::uint64_t CplaneCalls::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

CplaneCalls::Slot::~Slot() {
  if (owner_) owner_->release(lane_, client_);
}

bool CplaneCalls::lane_fits(CplaneLane lane) const {
  std::size_t kept_for_others = 0;
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (i != lane_index(lane) && in_lane_[i] < reserve_[i]) kept_for_others += reserve_[i] - in_lane_[i];
  }
  return running_ + 1 + kept_for_others <= cap_;
}

bool CplaneCalls::client_fits(const std::string& client) const {
  if (client.empty()) return true;
  const auto it = by_client_.find(client);
  return it == by_client_.end() || it->second < share_;
}

void CplaneCalls::count_in(CplaneLane lane, const std::string& client) {
  ++running_;
  ++in_lane_[lane_index(lane)];
  if (!client.empty()) ++by_client_[client];
}

void CplaneCalls::count_out(CplaneLane lane, const std::string& client) {
  --running_;
  --in_lane_[lane_index(lane)];
  if (!client.empty()) {
    if (auto it = by_client_.find(client); it != by_client_.end() && --it->second == 0) by_client_.erase(it);
  }
  grant_waiters();
  end_quiet_spell(now_());
}

void CplaneCalls::enqueue(const std::shared_ptr<Waiter>& waiter) {
  const std::size_t lane = lane_index(waiter->asker.lane);
  auto& index = queue_of_[lane];
  auto it = index.find(waiter->asker.client);
  if (it == index.end()) {
    // A new address waits behind those already waiting: one round at most.
    auto& ring = rings_[lane];
    ring.push_back(Queue{waiter->asker.client, {}});
    it = index.emplace(waiter->asker.client, std::prev(ring.end())).first;
  }
  it->second->waiters.push_back(waiter);
  ++waiting_;
}

void CplaneCalls::dequeue(const Waiter& waiter) {
  const std::size_t lane = lane_index(waiter.asker.lane);
  auto& index = queue_of_[lane];
  const auto it = index.find(waiter.asker.client);
  if (it == index.end()) return;
  auto& waiters = it->second->waiters;
  const auto gone = std::find_if(waiters.begin(), waiters.end(), [&](const auto& w) { return w.get() == &waiter; });
  if (gone == waiters.end()) return;
  waiters.erase(gone);
  --waiting_;
  if (waiters.empty()) {
    rings_[lane].erase(it->second);
    index.erase(it);
  }
}

// Hands one free place of `lane` to the first address in turn whose share allows it; that address
// then goes to the back. An address held back by its share keeps its place in the round.
bool CplaneCalls::grant_turn(std::size_t lane) {
  auto& ring = rings_[lane];
  if (ring.empty() || !lane_fits(static_cast<CplaneLane>(lane))) return false;
  for (auto it = ring.begin(); it != ring.end(); ++it) {
    if (!client_fits(it->client)) continue;
    auto waiter = std::move(it->waiters.front());
    it->waiters.pop_front();
    --waiting_;
    if (it->waiters.empty()) {
      queue_of_[lane].erase(it->client);
      ring.erase(it);
    } else {
      ring.splice(ring.end(), ring, it);
    }
    count_in(waiter->asker.lane, waiter->asker.client);
    waiter->granted = true;
    if (waiter->armed) waiter->timer.cancel();
    return true;
  }
  return false;
}

void CplaneCalls::grant_waiters() {
  for (bool granted = true; granted;) {
    granted = false;
    for (std::size_t k = 0; k < kLanes && !granted; ++k) {
      const std::size_t lane = (next_lane_ + k) % kLanes;
      if (grant_turn(lane)) {
        next_lane_ = (lane + 1) % kLanes;
        granted = true;
      }
    }
  }
}

std::optional<CplaneCalls::Slot> CplaneCalls::try_take(const CplaneAsker& asker) {
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    if (!lane_fits(asker.lane) || !client_fits(asker.client)) {
      note_refusal(now);
      return std::nullopt;
    }
    count_in(asker.lane, asker.client);
    end_quiet_spell(now);
  }
  return Slot(shared_from_this(), asker.lane, asker.client);
}

Task<std::optional<CplaneCalls::Slot>> CplaneCalls::take(CplaneAsker asker) {
  if (wait_ == std::chrono::milliseconds::zero()) co_return try_take(asker);
  const auto executor = co_await asio::this_coro::executor;
  const auto now = now_();
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    // Room that fits is never left free while a waiter it fits waits: taking it barges past nobody.
    if (!lane_fits(asker.lane) || !client_fits(asker.client)) {
      waiter = std::make_shared<Waiter>(executor, std::move(asker));
      enqueue(waiter);
    } else {
      count_in(asker.lane, asker.client);
      end_quiet_spell(now);
    }
  }
  if (!waiter) co_return Slot(shared_from_this(), asker.lane, std::move(asker.client));
  Turn turn(shared_from_this(), waiter);
  waiter->timer.expires_after(wait_);
  // Whoever hands out the turn cancels the timer only once its wait has begun (armed); a turn
  // that came before ends the wait as soon as it begins.
  const auto begin_wait = [self = shared_from_this(), waiter](auto handler) {
    // Once the wait has begun the frame, and this lambda with it, may end on another thread.
    const auto owner = self;
    const auto w = waiter;
    w->timer.async_wait(std::move(handler));
    std::lock_guard lock(owner->mu_);
    if (w->granted) {
      w->timer.cancel();
    } else {
      w->armed = true;
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(begin_wait, token);
  co_return turn.collect();
}

void CplaneCalls::release(CplaneLane lane, const std::string& client) {
  std::lock_guard lock(mu_);
  count_out(lane, client);
}

// Logging under the lock keeps the two lines of a spell in order; they are two per spell.
void CplaneCalls::note_refusal(Clock::time_point now) {
  end_quiet_spell(now);
  last_refusal_ = now;
  ++refused_;
  ++refusals_;
  if (refusing_) return;
  refusing_ = true;
  spell_began_ = now;
  log::warn(kTarget, "control-plane lookups refused at the call limit; clients are told to retry",
            {{"limit", cap_}, {"client_share", share_}});
}

void CplaneCalls::end_quiet_spell(Clock::time_point now) {
  if (!refusing_ || now - last_refusal_ < kQuietEndsSpell) return;
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(last_refusal_ - spell_began_);
  log::info(kTarget, "control-plane lookups no longer refused at the call limit",
            {{"refused", refused_}, {"seconds", static_cast<double>(lasted.count()) / 1000.0}});
  refusing_ = false;
  refused_ = 0;
}

}  // namespace quorv::gw
