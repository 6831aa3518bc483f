#include "gateway/cplane/cplane_calls.h"

#include "base/log.h"

#include <algorithm>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::cplane";

}  // namespace

std::shared_ptr<CplaneCalls> CplaneCalls::create(std::size_t cap) {
  return std::shared_ptr<CplaneCalls>(new CplaneCalls(std::max<std::size_t>(cap, 1)));
}

std::size_t CplaneCalls::cap_for(std::size_t outbound_reserve) {
  return std::clamp<std::size_t>(outbound_reserve / 8, 8, kDefaultCap);
}

CplaneCalls::Slot::~Slot() {
  if (owner_) owner_->release();
}

std::optional<CplaneCalls::Slot> CplaneCalls::try_take() {
  std::size_t n = running_.load(std::memory_order_relaxed);
  do {
    if (n >= cap_) {
      if (!full_.exchange(true))
        log::warn(kTarget, "control-plane call limit reached; lookups are answered as if it were unreachable",
                  {{"limit", cap_}});
      return std::nullopt;
    }
  } while (!running_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return Slot(shared_from_this());
}

void CplaneCalls::release() {
  const std::size_t left = running_.fetch_sub(1, std::memory_order_relaxed) - 1;
  // Left only when well below the cap, so that a spell at the cap logs once.
  if (left <= cap_ / 2 && full_.load(std::memory_order_relaxed) && full_.exchange(false))
    log::info(kTarget, "below the control-plane call limit again", {{"limit", cap_}});
}

}  // namespace quorv::gw
