/*
 * Caps the reads under way at one server and shares its places among clients. A read awaits a
 * Slot; dropping or overwriting the Slot returns the place, which passes straight to a waiter if
 * there is one. Counts and queues live per server under one mutex, and grants are sent after it is
 * unlocked.
 */
#include "gateway/blob/read_slots.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quorv::gw {

BlobReadSlots::Slot& BlobReadSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    server_ = std::move(other.server_);
    client_ = std::move(other.client_);
  }
  return *this;
}

// Emptying owner_ first makes a second call do nothing; the local pointer keeps the owner alive
// through give_back.
void BlobReadSlots::Slot::release() {
  auto owner = std::exchange(owner_, nullptr);
  if (owner) owner->give_back(server_, client_);
}

// Call with mu_ held, on an object owned by a shared_ptr.
BlobReadSlots::Slot BlobReadSlots::grant_locked(Server& server, const std::string& name, std::string client) {
  ++server.in_flight;
  ++server.by_client[client];
  return Slot(shared_from_this(), name, std::move(client));
}

Task<std::optional<BlobReadSlots::Slot>> BlobReadSlots::take(std::string server, std::string client,
                                                             bool under_way) {
  async::OneshotReceiver<Slot> granted;
  {
    std::lock_guard lock(mu_);
    auto& s = servers_[server];
    // A newcomer takes a free place only when nobody queues, so it cannot overtake a waiter.
    if (s.in_flight < per_server_ && s.waiters.empty()) co_return grant_locked(s, server, std::move(client));
    std::erase_if(s.waiters, [](const Waiter& w) { return w.grant.is_closed(); });
    auto [tx, rx] = async::make_oneshot<Slot>();
    s.waiters.push_back(Waiter{std::move(client), under_way, std::move(tx)});
    granted = std::move(rx);
  }
  // A receiver dropped before or after its grant gives the slot back through the grant's failed
  // send or the discarded value: no place is lost, whatever ends this wait.
  auto got = co_await granted.async_receive(boost::asio::use_awaitable);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

void BlobReadSlots::give_back(const std::string& server, const std::string& client) {
  std::optional<Waiter> next;
  // Declared outside the locked block: destroying a filled Slot locks mu_ again.
  Slot slot;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return;
    auto& s = it->second;
    --s.in_flight;
    // Clients at zero are erased, so a missing entry means none held.
    if (auto c = s.by_client.find(client); c != s.by_client.end() && --c->second == 0) s.by_client.erase(c);
    // Waiters whose reads were given up are passed over.
    std::erase_if(s.waiters, [](const Waiter& w) { return w.grant.is_closed(); });
    auto held = [&s](const std::string& c) {
      auto found = s.by_client.find(c);
      return found == s.by_client.end() ? std::size_t{0} : found->second;
    };
    auto pick = s.waiters.end();
    for (auto w = s.waiters.begin(); w != s.waiters.end(); ++w) {
      // Reads under way go first, then the client holding fewest; a tie keeps the earliest. With A
      // holding 3 and B holding 1, B wins, unless only A's read is under way.
      if (pick == s.waiters.end() || (w->under_way && !pick->under_way) ||
          (w->under_way == pick->under_way && held(w->client) < held(pick->client))) {
        pick = w;
      }
    }
    if (pick != s.waiters.end()) {
      next.emplace(std::move(*pick));
      s.waiters.erase(pick);
      // The count fell and rises again under one lock: at a limit of 4 it goes 4, 3, 4, so no
      // newcomer slips in.
      slot = grant_locked(s, server, next->client);
    } else if (s.in_flight == 0) {
      servers_.erase(it);
    }
  }
  // Outside the lock: a receiver gone since gives the slot straight back (to the next waiter).
  if (next) next->grant.send(std::move(slot));
}

std::size_t BlobReadSlots::in_flight(const std::string& server, const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return 0;
  auto c = it->second.by_client.find(client);
  return c == it->second.by_client.end() ? 0 : c->second;
}

// May include waiters already given up, until the next queued take or returned slot removes them.
std::size_t BlobReadSlots::waiting(const std::string& server) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  return it == servers_.end() ? 0 : it->second.waiters.size();
}

}  // namespace quorv::gw
