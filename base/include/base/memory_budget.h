// The memory that requests may hold in stripe and stream buffers, process-wide.
//
// A write holds the stripe it fills and the one being stored until a majority of replicas has it;
// a read holds the blob it hands to the client until the client has taken it. Each takes room
// here first, one buffer at a time, and gives it back as the buffer is freed, so the gateway's
// memory follows the bytes actually in flight whatever the number of clients. Without room a
// request waits, in arrival order, at most `max_wait`; then it is refused (503 SlowDown) or, once
// its answer has started, cut. Whoever waits holds buffers that free themselves without any
// further room (a store under way, pieces the connection is writing out), or a little room of its
// own (an upload filling its first megabyte of a piece). Waiters of the second kind may close a
// cycle, each waiting for room another holds; the bounded wait breaks it, the refused one giving
// all its room back. The server's minimum-rate rule bounds how long a slow client keeps a buffer.
//
// A holder whose buffer may sit idle for long (a read stream whose client stops taking bytes, an
// upload whose client stops sending) registers as a Holder and takes its room through it. While
// others wait and the room they need is not free, the budget asks registered holders to give their
// room back, the one that has moved no bytes for longest first, and none before it has been idle
// `min_idle`: room follows the bytes actually moving, and an idle client costs nobody but itself.
// Time a holder spends waiting on the server (for room, a blob read, a store) is not idling.
//
// Room is shared fairly by client address (the key a take names; the gateway's own takes name
// none and count against no share), and the sharing costs nothing while nobody waits: any client
// may then use free room. Contended room goes to the waiting address that holds least; holders of
// the addresses furthest over their share are asked first, and never for the waiters of an
// address that already holds more than theirs.
//
// A holder whose client has not shown that it takes what it is given, nor earned the room some
// other way (the caller judges; see Holder::vouch), is unvouched: its takes wait behind every
// vouched one, and it is asked for its room first and after a short idle. So clients that leave
// what they are sent untaken, however many, only ever use room that nobody else wants.
//
// The background replica sends keep their own budget (BackgroundBudget): they never wait, and
// folding them in would let one slow replica stall every request.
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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quorv {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  static constexpr std::uint64_t kDefaultBytes = std::uint64_t{512} << 20;
  static constexpr std::chrono::milliseconds kDefaultWait{10'000};
  static constexpr std::chrono::milliseconds kDefaultReclaimIdle{2'000};
  // An unvouched holder is asked once idle this long, whatever its own minimum.
  static constexpr std::chrono::milliseconds kUnvouchedIdle{500};
  // Takes up to this size are small (a small object, a window of an upload). In a budget of at
  // least 64 of them, large takes leave an eighth to small ones, so that streams of large objects,
  // however many wait, never keep a short request waiting.
  static constexpr std::uint64_t kSmallBytes = std::uint64_t{2} << 20;
  static constexpr std::uint64_t kHeadroomShare = 8;

  // How a registered holder's room counts.
  struct HolderOptions {
    std::chrono::milliseconds min_idle = kDefaultReclaimIdle;  // asked back only once idle this long
    std::string_view client;  // the share its room counts against; empty: none
    // Whether its small takes may use the room kept for small requests: not for a window of a
    // larger body, which would let many slow bodies starve every large read.
    bool small_reserve = true;
  };

  struct Stats {
    std::uint64_t limit = 0;
    std::uint64_t in_use = 0;
    std::uint64_t peak = 0;     // the most ever held at once
    std::size_t waiting = 0;    // requests waiting for room now
    std::uint64_t granted = 0;  // takes that got room (at once or after a wait)
    std::uint64_t waited = 0;   // of those, takes that had to wait
    std::uint64_t refused = 0;  // takes that found no room within the wait
    std::size_t holders = 0;      // registered holders now
    std::uint64_t reclaims = 0;   // holders asked to give their room back
  };

  struct HolderState;
  struct Share;

  // Room held; given back when destroyed or released. Any thread.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : owner_(std::move(other.owner_)), holder_(std::move(other.holder_)),
          share_(std::exchange(other.share_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();
    // Gives back what is held beyond `bytes` (a buffer found smaller than the room taken for it).
    void shrink_to(std::uint64_t bytes);

   private:
    friend class MemoryBudget;
    Hold(std::shared_ptr<MemoryBudget> owner, std::shared_ptr<HolderState> holder, Share* share, std::uint64_t bytes)
        : owner_(std::move(owner)), holder_(std::move(holder)), share_(share), bytes_(bytes) {}
    // Holds nothing from now on, its room counted elsewhere (given back, or joined to another).
    void forget();
    std::shared_ptr<MemoryBudget> owner_;
    std::shared_ptr<HolderState> holder_;  // whose room this is, when taken through a Holder
    Share* share_ = nullptr;  // the client's share it counts against; kept while it holds room
    std::uint64_t bytes_ = 0;
  };

  // A holder's wait on the server (for room, a blob read, a store) under way; see
  // Holder::server_wait. Destroy it on the holder's executor or any thread alike.
  class ServerWait {
   public:
    ServerWait() = default;
    ServerWait(ServerWait&& other) noexcept : state_(std::move(other.state_)) {}
    ServerWait& operator=(ServerWait&& other) noexcept;
    ServerWait(const ServerWait&) = delete;
    ServerWait& operator=(const ServerWait&) = delete;
    ~ServerWait() { end(); }

   private:
    friend class MemoryBudget;
    explicit ServerWait(std::shared_ptr<HolderState> state);
    void end();
    std::shared_ptr<HolderState> state_;
  };

  // A registered holder; its room can be asked back (see the top of this file). The ask posts
  // `on_reclaim` to the holder's executor, once; the holder must then free all the room it holds
  // through this registration soon (a read stream drops its buffer and reads the data again when
  // its client drains; an upload is cut). It can be asked again once all its room has come back.
  // Holds taken through it stay valid after it is gone. Use and destroy it on its executor; after
  // destruction the callback no longer runs.
  class Holder {
   public:
    Holder() = default;
    Holder(Holder&&) noexcept = default;
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { unregister(); }

    explicit operator bool() const { return state_ != nullptr; }
    // Bytes moved for the client: the idle clock starts again. Any thread; cheap.
    void touch();
    // While any returned guard lives, the holder waits on the server, not on its client: its room
    // is never asked back, and its idle clock starts again when the last guard goes. A take or
    // grow through the holder is such a wait by itself, its grant included.
    [[nodiscard]] ServerWait server_wait() const;
    // As the budget's own, the room counting as this holder's. `trade`, room held through this
    // holder, is given back as the take joins the queue, in one step: a stream that passes from
    // one buffer to the next competes for the room it gives up rather than handing it to whoever
    // waits first.
    Task<std::optional<Hold>> take(std::uint64_t bytes);
    Task<std::optional<Hold>> take(std::uint64_t bytes, Hold trade);
    // `leave_headroom`: only while a share of the room for large takes (1/kHeadroomShare of it)
    // stays free after it; for a holder that can as well store what it holds (a slow upload), so
    // that many of them do not keep the budget full and large reads find room at once.
    std::optional<Hold> try_take(std::uint64_t bytes, bool leave_headroom = false);
    Task<bool> grow(Hold& hold, std::uint64_t bytes);
    // From now on the room of `hold` (taken elsewhere) counts as this holder's, and may be asked.
    void adopt(Hold& hold);
    // The room held through this holder now.
    std::uint64_t held() const;
    // Whether the budget asked for the room back and it has not all come back yet.
    bool asked() const;
    // Whether its client has earned its room (see the top of this file); a holder starts vouched.
    // Its next takes and the asks of its room follow it. Any thread; cheap.
    void vouch(bool vouched);
    void unregister();

   private:
    friend class MemoryBudget;
    Holder(std::shared_ptr<MemoryBudget> owner, std::shared_ptr<HolderState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    std::shared_ptr<MemoryBudget> owner_;
    std::shared_ptr<HolderState> state_;
  };

  static std::shared_ptr<MemoryBudget> create(std::uint64_t limit = kDefaultBytes,
                                              std::chrono::milliseconds max_wait = kDefaultWait) {
    return std::shared_ptr<MemoryBudget>(new MemoryBudget(limit, max_wait));
  }

  // Registers a holder whose room may be asked back once it has moved no bytes for a while.
  Holder register_holder(boost::asio::any_io_executor executor, std::function<void()> on_reclaim,
                         HolderOptions options);
  Holder register_holder(boost::asio::any_io_executor executor, std::function<void()> on_reclaim,
                         std::chrono::milliseconds min_idle = kDefaultReclaimIdle);

  // Room for `bytes` (more than a large take may have counts as all it may have, so that any
  // single buffer can be had once the budget is free), waiting at most max_wait; none when it did
  // not come in time or the caller was cancelled. Room that comes back goes to the waiter whose
  // client holds least, then to the smallest, then to a holder that had room before (work under
  // way), then in arrival order; a holder asked for its room keeps its arrival for its next take.
  // `client`: the share the room counts against (none: the gateway's own); `vouched`: whether the
  // client has earned its room (see the top of this file).
  Task<std::optional<Hold>> take(std::uint64_t bytes, std::string client = {}, bool vouched = true) {
    return take_for(nullptr, bytes, false, std::move(client), Hold{}, vouched);
  }
  // Room at once, or none (not counted as refused).
  std::optional<Hold> try_take(std::uint64_t bytes, std::string_view client = {}) {
    return try_take_for(nullptr, bytes, client);
  }
  // Grows `hold` to `bytes` in all (taking the difference as take() does); false when the room
  // did not come. An empty hold is taken anew, its room counting against the share of `client`.
  // The room added counts as the hold's holder's and share's, and unlike Holder::grow the wait is
  // not a server wait: the holder may be asked meanwhile.
  Task<bool> grow(Hold& hold, std::uint64_t bytes, std::string client = {});

  Stats stats() const;
  // Whether someone waits for room now (cheap: for the server's slow-client rule).
  bool pressed() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  std::uint64_t limit() const { return limit_; }
  std::chrono::milliseconds max_wait() const { return max_wait_; }

 private:
  struct Waiter;
 public:
  // One client's room and waiters (internal; under mu_).
  struct Share {
    std::uint64_t held = 0;
    std::size_t waiting = 0;
    std::size_t holders = 0;
    const std::string* key = nullptr;  // the map's own
  };

 private:
  MemoryBudget(std::uint64_t limit, std::chrono::milliseconds max_wait)
      : limit_(limit == 0 ? 1 : limit),
        large_limit_(limit_ >= 64 * kSmallBytes ? limit_ - limit_ / 8 : limit_),
        max_wait_(max_wait) {}
  // The most room a take of `bytes` may see in use with it.
  std::uint64_t cap_of(std::uint64_t bytes, bool reserve) const {
    return reserve && bytes <= kSmallBytes ? limit_ : large_limit_;
  }
  // Whether a take of `bytes` fits now under `cap`. Requires mu_.
  bool fits_locked(std::uint64_t bytes, std::uint64_t cap) const;
  // The share of `client` (none for an empty key), made when new. Requires mu_.
  Share* share_of_locked(std::string_view client);
  // Forgets a share that holds, waits for and registers nothing. Requires mu_.
  void settle_share_locked(Share* share);
  // `server_wait`: the wait counts as the holder's server wait (Holder::server_wait); `trade`:
  // room given back as the take joins the queue; `vouched`: of a take through no holder.
  Task<std::optional<Hold>> take_for(std::shared_ptr<HolderState> holder, std::uint64_t bytes, bool server_wait,
                                     std::string client, Hold trade, bool vouched = true);
  // `keep_free`: room that must stay free below the take's cap after it.
  std::optional<Hold> try_take_for(const std::shared_ptr<HolderState>& holder, std::uint64_t bytes,
                                   std::string_view client, std::uint64_t keep_free = 0);
  // try_take_for, mu_ held by the caller.
  std::optional<Hold> try_take_locked(const std::shared_ptr<HolderState>& holder, std::uint64_t bytes,
                                      std::uint64_t cap, std::string_view client, std::uint64_t keep_free = 0);
  Task<bool> grow_for(std::shared_ptr<HolderState> holder, Hold& hold, std::uint64_t bytes, bool server_wait,
                      std::string client);
  // Counts `bytes` as given to `holder` and `share`. Requires mu_.
  Hold grant_locked(const std::shared_ptr<HolderState>& holder, Share* share, std::uint64_t bytes);
  void give_back(HolderState* holder, Share* share, std::uint64_t bytes);
  // give_back without handing the room to waiters. Requires mu_.
  void give_back_locked(HolderState* holder, Share* share, std::uint64_t bytes);
  // Counts the room of `hold` as `holder`'s and `share`'s from now on. Requires mu_.
  void move_room_locked(Hold& hold, const std::shared_ptr<HolderState>& holder, Share* share);
  // Takes a waiter out of the queue and its share's count. Requires mu_.
  void unqueue_locked(Waiter* waiter);
  // Takes a waiter whose take ended without a hold out of the queue, or gives back its grant.
  void withdraw(Waiter& waiter);
  void unregister(HolderState& holder);
  // Grants every waiter that fits (see take()), then asks idle holders for what is still missing.
  // Requires mu_.
  void grant_waiters();
  // Asks the holders idle longest for room until what is asked, with the room free, covers every
  // waiter. Requires mu_.
  void reclaim_for_waiters(std::chrono::steady_clock::time_point now);

  const std::uint64_t limit_;
  const std::uint64_t large_limit_;  // what large takes may fill between them
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mu_;
  Stats stats_;
  std::atomic<std::size_t> waiting_{0};
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::list<HolderState*> holders_;  // registered; each unregisters itself before it goes
  // By client key; a share lives while it holds room, waits or has registered holders, so that
  // holds, waiters and holders may point at it. Under mu_.
  std::unordered_map<std::string, Share> shares_;
  std::uint64_t reclaiming_ = 0;     // room asked back and not yet returned
  std::chrono::steady_clock::time_point last_reclaim_scan_{};
};

// What a buffer of `size` bytes really occupies: a pooled one is a whole pool buffer.
std::uint64_t buffer_footprint(std::size_t size);

}  // namespace quorv
