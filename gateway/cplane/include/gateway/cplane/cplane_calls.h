// The control-plane calls that requests cause (key, bucket-list, public-bucket and site lookups,
// and the periodic checks of cached keys): one cap for the whole process, so that a flood of
// unknown keys or sites cannot take the descriptors the gateway needs for its own connections,
// and lookups of the same thing joined into one call. Within the cap no client address holds more
// than a fair share, and each kind of lookup keeps room of its own that the others cannot take:
// a flood of unknown keys leaves room for public buckets, sites, bucket lists and key checks.
// A lookup that finds no room waits a moment for its turn: within a lane, freed places go round
// robin among the addresses waiting there, so however many addresses flood a lane, any other
// address, a new one too, is served within a round. A lookup still refused after its wait learnt
// nothing: its caller answers "retry", never "no". Nothing about a miss is kept once its call has
// ended.
#pragma once

#include "base/async/oneshot.h"
#include "base/async/task.h"

#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorv::gw {

// The failure text of a lookup refused at the cap.
inline constexpr std::string_view kCplaneBusy = "too many control-plane calls under way";

// A lookup refused at the process's cap on control-plane calls.
struct CplaneBusy {
  bool operator==(const CplaneBusy&) const = default;
};

// Each kind keeps room of its own in the cap.
enum class CplaneLane : std::uint8_t {
  Key,        // an access key not cached: anyone can name one
  Bucket,     // a bucket list, for a caller already authenticated
  Anonymous,  // a public-bucket or site lookup
  KeyCheck,   // the periodic check of a cached key: the gateway's own
};

// Who a lookup is for: the client (Request::client) whose share it counts against; empty for the
// gateway's own lookups and requests without a connection, which count against no share.
struct CplaneAsker {
  CplaneLane lane = CplaneLane::Key;
  std::string client;
};

class CplaneCalls : public std::enable_shared_from_this<CplaneCalls> {
 public:
  static constexpr std::size_t kDefaultCap = 128;
  // Short enough that a client told to retry after it still retries within a couple of seconds.
  static constexpr std::chrono::milliseconds kDefaultWait{750};
  using Clock = std::chrono::steady_clock;

  // `cap` of at least 1. `wait`: how long a lookup without room waits for its turn (0: refused at
  // once). `now` tells when a spell of refusals has ended (tests move it by hand).
  static std::shared_ptr<CplaneCalls> create(std::size_t cap = kDefaultCap,
                                             std::chrono::milliseconds wait = kDefaultWait,
                                             std::function<Clock::time_point()> now = Clock::now);
  // A cap that leaves most of the descriptors kept for outbound connections to the blob servers
  // and providers.
  static std::size_t cap_for(std::size_t outbound_reserve);

  // A place for one call, given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lane_(other.lane_), client_(std::move(other.client_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class CplaneCalls;
    Slot(std::shared_ptr<CplaneCalls> owner, CplaneLane lane, std::string client)
        : owner_(std::move(owner)), lane_(lane), client_(std::move(client)) {}
    std::shared_ptr<CplaneCalls> owner_;
    CplaneLane lane_;
    std::string client_;
  };

  // A place for one call, taken at once when it fits, else after a wait for the asker's turn;
  // none once the wait has run out or been cancelled. It does not fit while the cap is full, the
  // asker's client holds its share, or the free room is kept for other lanes. A spell of refusals
  // is logged once when it begins and once, with its count, when it has ended. The wait leaves
  // its turn behind whatever ends it, a destroyed frame included.
  Task<std::optional<Slot>> take(CplaneAsker asker);
  // The same without waiting: none when the call does not fit now.
  std::optional<Slot> try_take(const CplaneAsker& asker);

  std::size_t cap() const { return cap_; }
  std::size_t running() const;
  // Lookups waiting for their turn now.
  std::size_t waiting() const;
  // Calls refused since the cap was made (for tests).
  std::uint64_t refusals() const;
  // Calls a client address may hold at once.
  std::size_t client_share() const { return share_; }
  // Room only `lane` may take.
  std::size_t kept_for(CplaneLane lane) const { return reserve_[static_cast<std::size_t>(lane)]; }

 private:
  static constexpr std::size_t kLanes = 4;
  struct Waiter;
  class Turn;
  // The lookups of one address waiting in a lane, oldest first.
  struct Queue {
    std::string client;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  // Per lane, the addresses waiting there, the one whose turn is next first.
  using Ring = std::list<Queue>;

  CplaneCalls(std::size_t cap, std::chrono::milliseconds wait, std::function<Clock::time_point()> now);
  void release(CplaneLane lane, const std::string& client);
  // Under mu_.
  bool lane_fits(CplaneLane lane) const;
  bool client_fits(const std::string& client) const;
  void count_in(CplaneLane lane, const std::string& client);
  void count_out(CplaneLane lane, const std::string& client);
  void enqueue(const std::shared_ptr<Waiter>& waiter);
  void dequeue(const Waiter& waiter);
  bool grant_turn(std::size_t lane);
  void grant_waiters();
  void note_refusal(Clock::time_point now);
  void end_quiet_spell(Clock::time_point now);

  const std::size_t cap_;
  const std::size_t share_;
  const std::array<std::size_t, kLanes> reserve_;
  const std::chrono::milliseconds wait_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::array<std::size_t, kLanes> in_lane_{};
  std::unordered_map<std::string, std::size_t> by_client_;
  std::array<Ring, kLanes> rings_;
  std::array<std::unordered_map<std::string, Ring::iterator>, kLanes> queue_of_;
  std::size_t waiting_ = 0;
  // The lane looked at first when freed room is handed out, so that no lane always wins the room
  // that all may use.
  std::size_t next_lane_ = 0;
  // The spell of refusals under way, if any.
  std::uint64_t refusals_ = 0;
  bool refusing_ = false;
  std::uint64_t refused_ = 0;
  Clock::time_point spell_began_;
  Clock::time_point last_refusal_;
};

// Lookups of one key that overlap share one call: the first caller makes it (the leader) and
// every caller that comes while it runs gets the leader's result. The key is forgotten when the
// leader publishes, so a later lookup calls again.
template <class Value>
class JoinedCalls {
  struct Flight {
    std::vector<async::OneshotSender<Value>> waiters;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  };

 public:
  class Leader {
   public:
    Leader(Leader&& other) noexcept = default;
    Leader& operator=(Leader&&) = delete;
    // A leader that goes away without publishing hands its waiters the `abandoned` value.
    ~Leader() {
      if (state_) publish(abandoned_);
    }

    // Hands `value` to every caller that joined. Once only; later calls do nothing.
    void publish(const Value& value) {
      auto state = std::exchange(state_, nullptr);
      if (!state) return;
      std::vector<async::OneshotSender<Value>> waiters;
      {
        std::lock_guard lock(state->mu);
        if (auto it = state->flights.find(key_); it != state->flights.end() && it->second == flight_)
          state->flights.erase(it);
        waiters = std::move(flight_->waiters);
      }
      for (auto& w : waiters) w.send(value);
    }

   private:
    friend class JoinedCalls;
    Leader(std::shared_ptr<State> state, std::string key, std::shared_ptr<Flight> flight, Value abandoned)
        : state_(std::move(state)), key_(std::move(key)), flight_(std::move(flight)), abandoned_(std::move(abandoned)) {}

    std::shared_ptr<State> state_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
    Value abandoned_;
  };

  // Exactly one of the two: the result of the call under way for `key`, or the leadership, with
  // which the caller makes the call and publishes its result.
  struct Turn {
    std::optional<Value> joined;
    std::optional<Leader> leader;
  };

  Task<Turn> join(std::string key, Value abandoned) const {
    std::optional<async::OneshotReceiver<Value>> receiver;
    std::shared_ptr<Flight> led;
    {
      std::lock_guard lock(state_->mu);
      auto& flight = state_->flights[key];
      if (!flight) {
        flight = std::make_shared<Flight>();
        led = flight;
      } else {
        auto [tx, rx] = async::make_oneshot<Value>();
        flight->waiters.push_back(std::move(tx));
        receiver.emplace(std::move(rx));
      }
    }
    Turn turn;
    if (led) {
      turn.leader.emplace(Leader(state_, std::move(key), std::move(led), std::move(abandoned)));
      co_return turn;
    }
    auto got = co_await receiver->async_receive(boost::asio::use_awaitable);
    turn.joined.emplace(got ? std::move(*got) : std::move(abandoned));
    co_return turn;
  }

  // Calls under way (for tests).
  std::size_t in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->flights.size();
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorv::gw
