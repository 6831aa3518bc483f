// Blob reads in flight, per blob server, shared fairly between the clients they are made for.
//
// A blob server sends at a finite rate, split about evenly between the reads it serves at once.
// So the reads that one client address has in flight are its share of that server: a client
// with many streams would otherwise crowd out one with a single stream. Each server has a few
// slots; while one is free and nobody waits, any read takes it at once (alone, a client may use
// them all). When a slot comes back and reads wait for it, it goes to a read of a download under
// way before one that starts (many new readers cannot hold up a download half-way), then to the
// waiting client that has fewest reads in flight at that server, the earliest of its reads first.
// Only reads of large blobs need slots: a small one costs its server little of its rate.
//
// A read for a client that has not earned it (an unvouched one: a download whose client has taken
// nothing and whose address has no read credit) waits behind every other, and such reads hold at
// most half of a server's slots: however many clients leave their answers untaken, the reads of
// those that take them start at once and share the server with few others.
//
// A slot is held only while the server's data comes in; a read that waits on its client (a blob
// asked for ahead whose answer stays unread) holds none.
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

class BlobReadSlots : public std::enable_shared_from_this<BlobReadSlots> {
 public:
  // Enough reads at once to keep a server busy; few enough that a client alone at a server gets a
  // fair part of its rate when another client's streams hold the other slots.
  static constexpr std::size_t kDefaultPerServer = 4;

  // A read's place; given back when destroyed or released. Any thread.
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
    friend class BlobReadSlots;
    Slot(std::shared_ptr<BlobReadSlots> owner, std::string server, std::string client, bool vouched)
        : owner_(std::move(owner)), server_(std::move(server)), client_(std::move(client)), vouched_(vouched) {}
    std::shared_ptr<BlobReadSlots> owner_;
    std::string server_;
    std::string client_;
    bool vouched_ = true;
  };

  static std::shared_ptr<BlobReadSlots> create(std::size_t per_server = kDefaultPerServer) {
    return std::shared_ptr<BlobReadSlots>(new BlobReadSlots(per_server));
  }

  // A slot at `server` for a read made for `client`; none once the wait is cancelled (the caller
  // stopped or lost a race), which also gives up its place.
  // `under_way`: the read continues a download whose client has taken bytes; `vouched`: see the
  // top of this file.
  Task<std::optional<Slot>> take(std::string server, std::string client, bool under_way = false,
                                 bool vouched = true);

  // Reads in flight at `server` for `client`, and reads waiting there (tests, diagnostics).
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

  explicit BlobReadSlots(std::size_t per_server) : per_server_(per_server == 0 ? 1 : per_server) {}
  // Counts one read as begun. Requires mu_.
  Slot grant_locked(Server& server, const std::string& name, std::string client, bool vouched);
  // Whether a read may take a free slot of `server`. Requires mu_.
  bool free_for(const Server& server, bool vouched) const;
  void give_back(const std::string& server, const std::string& client, bool vouched);

  const std::size_t per_server_;
  mutable std::mutex mu_;
  std::map<std::string, Server, std::less<>> servers_;
};

}  // namespace quorv::gw
