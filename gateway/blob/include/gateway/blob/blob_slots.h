// Blob transfers in flight, per blob server, shared fairly between the clients they are made for:
// one set of slots for reads, another for writes.
//
// A blob server serves at a finite rate, split about evenly between the transfers it serves at
// once, and it accepts connections at a finite rate. So the transfers that one client address has
// in flight are its share of that server: a client with many streams would otherwise crowd out
// one with a single stream, and a burst of puts from one address would overflow the server's
// listen queue for everyone. Each server has a few slots; while one is free and nobody waits, any
// transfer takes it at once (alone, a client may use them all). When a slot comes back and
// transfers wait for it, it goes to the waiting client that has fewest in flight at that server
// and to work under way (a download past its first blob, an upload past its first piece) before
// work that starts, the earliest first among equals. Reads put work under way first, so that
// many new readers cannot hold up a download half-way; writes put the fewest in flight first, so
// that one address's many uploads under way cannot hold up another's first piece. Reads of small blobs need no slot: a small one costs its server little of its
// rate. Every write takes one, since each is a connection the server must accept.
//
// A read for a client that has not earned it (an unvouched one: a download whose client has taken
// nothing and whose address has no read credit) waits behind every other, and such reads hold at
// most half of a server's slots: however many clients leave their answers untaken, the reads of
// those that take them start at once and share the server with few others. Writes are all vouched.
//
// A read's slot is held only while the server's data comes in; a read that waits on its client (a
// blob asked for ahead whose answer stays unread) holds none. A write's slot is held while its
// replica send runs, also once the put has returned at a majority.
#pragma once

#include "base/async/oneshot.h"
#include "base/async/task.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorv::gw {

class BlobSlots : public std::enable_shared_from_this<BlobSlots> {
 public:
  // Enough reads at once to keep a server busy; few enough that a client alone at a server gets a
  // fair part of its rate when another client's streams hold the other slots.
  static constexpr std::size_t kDefaultPerServer = 4;
  // Puts are shorter than large reads (a piece, often 1 MiB) and spend part of their time on the
  // connection's set-up: a few more keep a server busy, still far below its listen queue.
  static constexpr std::size_t kWritesPerServer = 8;

  // A transfer's place; given back when destroyed or released. Any thread.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class BlobSlots;
    Slot(std::shared_ptr<BlobSlots> owner, std::string server, std::string client, bool vouched)
        : owner_(std::move(owner)), server_(std::move(server)), client_(std::move(client)), vouched_(vouched) {}
    std::shared_ptr<BlobSlots> owner_;
    std::string server_;
    std::string client_;
    bool vouched_ = true;
  };

  enum class Order : std::uint8_t { UnderWayFirst, FewestFirst };  // see the top of this file

  static std::shared_ptr<BlobSlots> create(std::size_t per_server = kDefaultPerServer,
                                           Order order = Order::UnderWayFirst) {
    return std::shared_ptr<BlobSlots>(new BlobSlots(per_server, order));
  }

  // A slot at `server` for a transfer made for `client`; none once the wait is cancelled (the
  // caller stopped or lost a race), which also gives up its place.
  // `under_way`: the transfer continues a download whose client has taken bytes, or an upload that
  // stored a piece; `vouched`: see the top of this file.
  Task<std::optional<Slot>> take(std::string server, std::string client, bool under_way = false,
                                 bool vouched = true);

  // Transfers in flight at `server` for `client`, and transfers waiting there (tests, diagnostics).
  std::size_t in_flight(const std::string& server, const std::string& client) const;
  std::size_t waiting(const std::string& server) const;

 private:
  struct Waiter {
    std::string client;
    bool under_way;
    bool vouched;
    async::OneshotSender<Slot> grant;
  };
  struct Server {
    std::size_t in_flight = 0;
    std::size_t unvouched = 0;  // of in_flight
    std::map<std::string, std::size_t, std::less<>> by_client;
    std::list<Waiter> waiters;  // in arrival order
  };

  BlobSlots(std::size_t per_server, Order order) : per_server_(per_server == 0 ? 1 : per_server), order_(order) {}
  // Counts one transfer as begun. Requires mu_.
  Slot grant_locked(Server& server, const std::string& name, std::string client, bool vouched);
  // Whether a transfer may take a free slot of `server`. Requires mu_.
  bool free_for(const Server& server, bool vouched) const;
  void give_back(const std::string& server, const std::string& client, bool vouched);

  const std::size_t per_server_;
  const Order order_;
  mutable std::mutex mu_;
  std::map<std::string, Server, std::less<>> servers_;
};

}  // namespace quorv::gw
