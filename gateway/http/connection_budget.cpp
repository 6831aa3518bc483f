/*
 * Splits the descriptor table between clients and outbound use, and keeps client connections under
 * a cap. A caller that try_add() refuses can await make_room(), which queues a waiter, may tell an
 * idle connection to end its wait, and sleeps until remove() wakes it or the tick passes. No slot
 * is reserved for it, so try_add() has to be called again. The mutex guards the list, the waiters
 * and each connection's cancel_wait and registered, while idle_since and closing are atomics that
 * set_idle() writes without it.
 */
#include "gateway/http/connection_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>

namespace quorv::gw {

namespace asio = boost::asio;

DescriptorPlan plan_descriptors(std::uint64_t descriptor_limit) {
  // A quarter, and never less than what a small table needs for the index's files and a few
  // outbound calls.
  const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 4);
  DescriptorPlan plan;
  plan.outbound_reserve = static_cast<std::size_t>(std::min<std::uint64_t>(reserve, SIZE_MAX));
  // Testing first also keeps the unsigned subtraction from wrapping when the limit is below the
  // reserve. A limit of 1024 gives a reserve of 256 and a cap of 768; a limit of 80 gives 64 and
  // the floor of 16.
  plan.listener_cap = descriptor_limit <= reserve + 16
                          ? 16
                          : static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit - reserve, SIZE_MAX));
  return plan;
}

DescriptorPlan plan_descriptors() {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_cur == RLIM_INFINITY) return {};
  return plan_descriptors(fds.rlim_cur);
}

struct ConnectionBudget::Waiter {
  // Room for one message keeps a wake sent before make_room() starts to receive; further wakes
  // find the channel full and are dropped.
  explicit Waiter(const asio::any_io_executor& executor) : woken(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> woken;
};

std::shared_ptr<ConnectionBudget> ConnectionBudget::create(std::size_t cap) {
  return std::shared_ptr<ConnectionBudget>(new ConnectionBudget(std::max<std::size_t>(cap, 1)));
}

std::size_t ConnectionBudget::open() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::size_t ConnectionBudget::idle() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(
      connections_, [](const auto& c) { return c->idle_since.load(std::memory_order_relaxed) != 0; }));
}

std::shared_ptr<ConnectionBudget::Connection> ConnectionBudget::try_add(asio::any_io_executor executor) {
  auto connection = std::make_shared<Connection>();
  connection->executor = std::move(executor);
  std::lock_guard lock(mu_);
  if (connections_.size() >= cap_) return nullptr;
  // List iterators stay valid while other entries come and go, so remove() can erase by this one
  // without a search.
  connection->at = connections_.insert(connections_.end(), connection);
  return connection;
}

void ConnectionBudget::attach(Connection& connection, std::function<void()> cancel_wait) {
  std::lock_guard lock(mu_);
  connection.cancel_wait = std::move(cancel_wait);
}

void ConnectionBudget::remove(Connection& connection) {
  {
    std::lock_guard lock(mu_);
    // A second call must stop here, since the iterator was already used up by the first.
    if (!connection.registered) return;
    connection.registered = false;
    connection.cancel_wait = nullptr;
    connections_.erase(connection.at);
  }
  // Outside the block above because wake_all() locks the same non-recursive mutex.
  wake_all();
}

void ConnectionBudget::set_idle(Connection& connection, bool idle) {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // 0 is the mark for a request under way, so an idle start is stored as at least 1.
  connection.idle_since.store(idle ? std::max<std::int64_t>(now, 1) : 0, std::memory_order_relaxed);
  if (idle) connection.closing.store(false, std::memory_order_relaxed);
}

bool ConnectionBudget::close_oldest_idle() {
  std::shared_ptr<Connection> oldest;
  std::int64_t oldest_since = 0;
  {
    std::lock_guard lock(mu_);
    // A connection told to close may take longer than a tick to go on a loaded machine: each
    // waiting client costs one idle connection, not one per tick.
    std::size_t closing = 0;
    for (const auto& c : connections_) {
      if (c->closing.load(std::memory_order_relaxed)) {
        ++closing;
        continue;
      }
      const std::int64_t since = c->idle_since.load(std::memory_order_relaxed);
      if (since == 0 || !c->cancel_wait) continue;
      if (!oldest || since < oldest_since) {
        oldest = c;
        oldest_since = since;
      }
    }
    // The caller is already among the waiters. With two waiting and one closing, another is told
    // to close; with two closing, none is.
    if (closing >= waiters_.size()) return true;
    if (!oldest) return false;
    oldest->closing = true;
  }
  // On the connection's own executor, where its socket is used: a connection that has begun a
  // request since it was chosen is left alone.
  asio::post(oldest->executor, [self = shared_from_this(), oldest] {
    // cancel_wait runs with the mutex held, so it must not call straight back into a method that
    // locks it, such as remove().
    std::lock_guard lock(self->mu_);
    if (!oldest->registered || !oldest->cancel_wait || oldest->idle_since.load(std::memory_order_relaxed) == 0) {
      // Otherwise a connection that stays open would count as closing and hold back the next
      // choice.
      oldest->closing = false;
      return;
    }
    oldest->cancel_wait();
  });
  return true;
}

void ConnectionBudget::wake_all() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep each waiter alive while it is signalled without the lock, even if
    // its make_room() ends meanwhile.
    waiters = waiters_;
  }
  for (const auto& w : waiters) w->woken.try_send(boost::system::error_code{});
}

Task<bool> ConnectionBudget::make_room(std::chrono::milliseconds tick) {
  const auto executor = co_await asio::this_coro::executor;
  // Unregistered however the wait ends, also when the listener's task is destroyed in it.
  struct Registration {
    ConnectionBudget& budget;
    std::shared_ptr<Waiter> waiter;
    Registration(ConnectionBudget& b, std::shared_ptr<Waiter> w) : budget(b), waiter(std::move(w)) {
      std::lock_guard lock(budget.mu_);
      budget.waiters_.push_back(waiter);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      std::lock_guard lock(budget.mu_);
      std::erase(budget.waiters_, waiter);
    }
  };
  const Registration registration(*this, std::make_shared<Waiter>(executor));
  const std::shared_ptr<Waiter>& waiter = registration.waiter;
  // Registered first, so that the end of the connection told to close cannot be missed.
  const bool closed = close_oldest_idle();
  asio::steady_timer timer(executor, tick);
  timer.async_wait([waiter](const boost::system::error_code& ec) {
    // A cancelled timer reports an error and sends nothing.
    if (!ec) waiter->woken.try_send(boost::system::error_code{});
  });
  co_await waiter->woken.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // Tells whether a connection was closing, not whether a slot is free or what ended the wait.
  co_return closed;
}

bool ConnectionBudget::enter_cap() { return !at_cap_.exchange(true); }

bool ConnectionBudget::leave_cap(std::size_t below) {
  // Spares the lock when no spell is on; the exchange below decides, so just one of several
  // callers gets true.
  if (!at_cap_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  return connections_.size() <= below && at_cap_.exchange(false);
}

}  // namespace quorv::gw
