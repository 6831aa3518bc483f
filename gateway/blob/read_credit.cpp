#include "gateway/blob/read_credit.h"

#include <algorithm>

namespace quorv::gw {

std::uint64_t* ReadCredit::entry_locked(std::string_view client) {
  auto it = credit_.find(std::string(client));
  if (it != credit_.end()) return &it->second;
  // A full map forgets everyone, debtors too: a flood needs that many addresses to regain a read
  // ahead each, which fresh addresses would give it anyway.
  if (credit_.size() >= kMostClients) credit_.clear();
  return &credit_.emplace(std::string(client), kStartBytes).first->second;
}

bool ReadCredit::spend(std::string_view client, std::uint64_t bytes) {
  if (client.empty()) return false;
  std::lock_guard lock(mu_);
  std::uint64_t& has = *entry_locked(client);
  if (has < bytes) return false;
  has -= bytes;
  return true;
}

void ReadCredit::earn(std::string_view client, std::uint64_t bytes) {
  if (client.empty() || bytes == 0) return;
  std::lock_guard lock(mu_);
  std::uint64_t& has = *entry_locked(client);
  has = std::min(kMostBytes, has + std::min(bytes, kMostBytes));
}

std::uint64_t ReadCredit::credit(std::string_view client) const {
  if (client.empty()) return 0;
  std::lock_guard lock(mu_);
  const auto it = credit_.find(std::string(client));
  return it == credit_.end() ? kStartBytes : it->second;
}

bool ReadCredit::vouches(std::string_view client, std::uint64_t bytes) const {
  return credit(client) >= kStartBytes + bytes;
}

}  // namespace quorv::gw
