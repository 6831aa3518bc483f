#include "gateway/cplane/cplane_calls.h"

#include "base/log.h"

#include <algorithm>

namespace quorv::gw {
namespace {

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

CplaneCalls::CplaneCalls(std::size_t cap, std::function<Clock::time_point()> now)
    : cap_(cap), share_(std::max<std::size_t>(1, cap / 8)), reserve_(reserves_for(cap)), now_(std::move(now)) {}

std::shared_ptr<CplaneCalls> CplaneCalls::create(std::size_t cap, std::function<Clock::time_point()> now) {
  return std::shared_ptr<CplaneCalls>(new CplaneCalls(std::max<std::size_t>(cap, 1), std::move(now)));
}

std::size_t CplaneCalls::cap_for(std::size_t outbound_reserve) {
  return std::clamp<std::size_t>(outbound_reserve / 8, 8, kDefaultCap);
}

std::size_t CplaneCalls::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::uint64_t CplaneCalls::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

CplaneCalls::Slot::~Slot() {
  if (owner_) owner_->release(lane_, client_);
}

bool CplaneCalls::fits(CplaneLane lane, const std::string& client) const {
  std::size_t kept_for_others = 0;
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (i != lane_index(lane) && in_lane_[i] < reserve_[i]) kept_for_others += reserve_[i] - in_lane_[i];
  }
  if (running_ + 1 + kept_for_others > cap_) return false;
  if (client.empty()) return true;
  const auto it = by_client_.find(client);
  return it == by_client_.end() || it->second < share_;
}

std::optional<CplaneCalls::Slot> CplaneCalls::try_take(const CplaneAsker& asker) {
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    if (!fits(asker.lane, asker.client)) {
      note_refusal(now);
      return std::nullopt;
    }
    ++running_;
    ++in_lane_[lane_index(asker.lane)];
    if (!asker.client.empty()) ++by_client_[asker.client];
    end_quiet_spell(now);
  }
  return Slot(shared_from_this(), asker.lane, asker.client);
}

void CplaneCalls::release(CplaneLane lane, const std::string& client) {
  std::lock_guard lock(mu_);
  --running_;
  --in_lane_[lane_index(lane)];
  if (!client.empty()) {
    if (auto it = by_client_.find(client); it != by_client_.end() && --it->second == 0) by_client_.erase(it);
  }
  end_quiet_spell(now_());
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
