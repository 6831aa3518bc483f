#include "gateway/blob/blob_slots.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quorv::gw {

BlobSlots::Slot& BlobSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    server_ = std::move(other.server_);
    client_ = std::move(other.client_);
    vouched_ = other.vouched_;
  }
  return *this;
}

void BlobSlots::Slot::release() {
  auto owner = std::exchange(owner_, nullptr);
  if (owner) owner->give_back(server_, client_, vouched_);
}

BlobSlots::Slot BlobSlots::grant_locked(Server& server, const std::string& name, std::string client,
                                                bool vouched) {
  ++server.in_flight;
  server.unvouched += vouched ? 0 : 1;
  ++server.by_client[client];
  return Slot(shared_from_this(), name, std::move(client), vouched);
}

bool BlobSlots::free_for(const Server& server, bool vouched) const {
  return server.in_flight < per_server_ && (vouched || server.unvouched < std::max<std::size_t>(per_server_ / 2, 1));
}

Task<std::optional<BlobSlots::Slot>> BlobSlots::take(std::string server, std::string client,
                                                             bool under_way, bool vouched) {
  async::OneshotReceiver<Slot> granted;
  {
    std::lock_guard lock(mu_);
    auto& s = servers_[server];
    std::erase_if(s.waiters, [](const Waiter& w) { return w.grant.is_closed(); });
    // Nobody barges ahead of a waiter that could have the slot; unvouched waiters do not stop a
    // vouched transfer.
    const bool queue_ahead =
        std::any_of(s.waiters.begin(), s.waiters.end(), [vouched](const Waiter& w) { return w.vouched || !vouched; });
    if (free_for(s, vouched) && !queue_ahead) co_return grant_locked(s, server, std::move(client), vouched);
    auto [tx, rx] = async::make_oneshot<Slot>();
    s.waiters.push_back(Waiter{std::move(client), under_way, vouched, std::move(tx)});
    granted = std::move(rx);
  }
  // A receiver dropped before or after its grant gives the slot back through the grant's failed
  // send or the discarded value: no place is lost, whatever ends this wait.
  auto got = co_await granted.async_receive(boost::asio::use_awaitable);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

void BlobSlots::give_back(const std::string& server, const std::string& client, bool vouched) {
  std::optional<Waiter> next;
  Slot slot;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return;
    auto& s = it->second;
    --s.in_flight;
    s.unvouched -= vouched ? 0 : 1;
    if (auto c = s.by_client.find(client); c != s.by_client.end() && --c->second == 0) s.by_client.erase(c);
    // Waiters whose transfers were given up are passed over.
    std::erase_if(s.waiters, [](const Waiter& w) { return w.grant.is_closed(); });
    auto held = [&s](const std::string& c) {
      auto found = s.by_client.find(c);
      return found == s.by_client.end() ? std::size_t{0} : found->second;
    };
    // Vouched first, then under way and the client with fewest in flight (in the order's turn),
    // then the earliest.
    const auto ahead = [&](const Waiter& a, const Waiter& b) {
      if (a.vouched != b.vouched) return a.vouched;
      const std::size_t held_a = held(a.client);
      const std::size_t held_b = held(b.client);
      if (order_ == Order::FewestFirst && held_a != held_b) return held_a < held_b;
      if (a.under_way != b.under_way) return a.under_way;
      return held_a < held_b;
    };
    auto pick = s.waiters.end();
    for (auto w = s.waiters.begin(); w != s.waiters.end(); ++w) {
      if (!free_for(s, w->vouched)) continue;
      if (pick == s.waiters.end() || ahead(*w, *pick)) pick = w;
    }
    if (pick != s.waiters.end()) {
      next.emplace(std::move(*pick));
      s.waiters.erase(pick);
      slot = grant_locked(s, server, next->client, next->vouched);
    } else if (s.in_flight == 0) {
      servers_.erase(it);
    }
  }
  // Outside the lock: a receiver gone since gives the slot straight back (to the next waiter).
  if (next) next->grant.send(std::move(slot));
}

std::size_t BlobSlots::in_flight(const std::string& server, const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return 0;
  auto c = it->second.by_client.find(client);
  return c == it->second.by_client.end() ? 0 : c->second;
}

std::size_t BlobSlots::waiting(const std::string& server) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return 0;
  // A wait given up leaves the queue at the next take or give-back; it waits no more.
  const auto& queue = it->second.waiters;
  return static_cast<std::size_t>(
      std::count_if(queue.begin(), queue.end(), [](const Waiter& w) { return !w.grant.is_closed(); }));
}

}  // namespace quorv::gw
