// The client connections of every listener of the process under one cap, and how the descriptor
// table is shared between them and the gateway's own outbound connections.
#pragma once

#include "base/async/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace quorv::gw {

// The descriptor table shared out: client connections of all listeners together may take
// `listener_cap`; the rest, `outbound_reserve`, stays free for the connections the gateway opens
// itself (control plane, blob servers, providers) and for its files.
struct DescriptorPlan {
  std::size_t listener_cap = SIZE_MAX;
  std::size_t outbound_reserve = SIZE_MAX;
};

DescriptorPlan plan_descriptors(std::uint64_t descriptor_limit);
// For the process's soft descriptor limit now; no limit gives no cap.
DescriptorPlan plan_descriptors();

// Shared by the listeners (serve_http) of one process. At the cap, a client waiting on any of
// them takes the place of the connection idle for longest on any of them, or waits until one
// closes.
class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  // `cap` of at least 1.
  static std::shared_ptr<ConnectionBudget> create(std::size_t cap);

  std::size_t cap() const { return cap_; }
  std::size_t open() const;
  // Of those open, the ones waiting for a request.
  std::size_t idle() const;

  // One open connection, counted from try_add() until remove().
  struct Connection {
    boost::asio::any_io_executor executor;  // where its socket is used
    // Ends the connection's wait for a request; set by its session, called on `executor` and
    // only while registered (under the budget's lock).
    std::function<void()> cancel_wait;
    bool registered = true;  // under the budget's lock
    std::list<std::shared_ptr<Connection>>::iterator at;
    // Steady-clock ticks since the connection began to wait for a request; 0 while one is under
    // way. Atomic, so that marking it costs a request no lock.
    std::atomic<std::int64_t> idle_since{0};
    std::atomic<bool> closing{false};
  };

  // None at the cap.
  std::shared_ptr<Connection> try_add(boost::asio::any_io_executor executor);
  void attach(Connection& connection, std::function<void()> cancel_wait);
  void remove(Connection& connection);
  // A connection is idle while it waits for a request and has received none of it.
  static void set_idle(Connection& connection, bool idle);

  // At the cap with a client waiting: tells the connection idle for longest to close, unless as
  // many are already closing as clients wait, then waits until some connection of the budget
  // ends or `tick` passes (a connection told to close may just have begun a request). True when
  // an idle connection is closing for it.
  Task<bool> make_room(std::chrono::milliseconds tick);

  // Reaching the cap and leaving it are logged once per spell for the whole process: true for
  // the caller that should log. Leaving takes at most `below` connections at that moment, so
  // that a listener that counted before another one reached the cap cannot end that spell.
  bool enter_cap();
  bool leave_cap(std::size_t below);

 private:
  explicit ConnectionBudget(std::size_t cap) : cap_(cap) {}
  bool close_oldest_idle();
  void wake_all();

  struct Waiter;
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::atomic<bool> at_cap_{false};
};

}  // namespace quorv::gw
