#include "gateway/cplane/cplane_calls.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "gateway/http/request.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using Slots = std::vector<CplaneCalls::Slot>;
namespace asio = boost::asio;

// Long enough that no wait in these tests runs out unless the test means it to.
constexpr std::chrono::milliseconds kNoEnd = std::chrono::hours(1);

// A take() run on `io`; `outcome` is set once it has ended.
struct Taking {
  std::optional<std::optional<CplaneCalls::Slot>> outcome;
  asio::cancellation_signal cancel;

  void start(asio::io_context& io, CplaneCalls& calls, CplaneAsker asker) {
    asio::co_spawn(io, calls.take(std::move(asker)),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e, std::optional<CplaneCalls::Slot> slot) {
                     ASSERT_FALSE(e);
                     outcome.emplace(std::move(slot));
                   }));
    io.poll();  // into its queue before anyone else
  }
  bool served() const { return outcome && *outcome; }
};

// Takes calls of `lane` for `client` until one is refused; the calls taken.
std::size_t take_all(CplaneCalls& calls, Slots& held, CplaneLane lane, const std::string& client) {
  std::size_t taken = 0;
  while (auto slot = calls.try_take(CplaneAsker{lane, client})) {
    held.push_back(std::move(*slot));
    ++taken;
  }
  return taken;
}

TEST(CplaneCalls, ClientsAreCountedByAddressAndIpv6ByNetwork) {
  struct Case {
    std::string address;
    std::string key;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_share_key(boost::asio::ip::make_address(c.address)), c.key) << c.address;
}

// One address holds at most its share of the cap, whatever it asks for; other addresses and the
// gateway's own checks still find room.
TEST(CplaneCalls, NoClientHoldsMoreThanItsShare) {
  auto calls = CplaneCalls::create(128);
  Slots held;
  const std::size_t share = calls->client_share();
  ASSERT_GE(share, 1u);
  ASSERT_LT(share, calls->cap() / 4);
  EXPECT_EQ(take_all(*calls, held, CplaneLane::Key, "127.0.0.2"), share);
  EXPECT_FALSE(calls->try_take(CplaneAsker{CplaneLane::Anonymous, "127.0.0.2"})) << "the share spans every lane";
  for (const CplaneLane lane : {CplaneLane::Key, CplaneLane::Anonymous, CplaneLane::Bucket}) {
    EXPECT_TRUE(calls->try_take(CplaneAsker{lane, "127.0.0.3"})) << static_cast<int>(lane);
  }
  EXPECT_TRUE(calls->try_take(CplaneAsker{CplaneLane::KeyCheck, {}}));

  // A call given back is the address's again.
  held.pop_back();
  EXPECT_TRUE(calls->try_take(CplaneAsker{CplaneLane::Key, "127.0.0.2"}));
  held.clear();
  EXPECT_EQ(calls->running(), 0u);
}

// Lookups of unknown keys from however many addresses leave each other lane its own room.
TEST(CplaneCalls, EveryLaneKeepsRoomOfItsOwn) {
  for (const std::size_t cap : {8u, 16u, 128u}) {
    SCOPED_TRACE(cap);
    auto calls = CplaneCalls::create(cap);
    Slots held;
    std::size_t flood = 0;
    for (int client = 0; client < 1000 && take_all(*calls, held, CplaneLane::Key, "10.0.0." + std::to_string(client)) > 0;
         ++client) {
      flood = held.size();
    }
    EXPECT_LT(flood, cap);
    for (const CplaneLane lane : {CplaneLane::Anonymous, CplaneLane::Bucket, CplaneLane::KeyCheck}) {
      EXPECT_GE(calls->kept_for(lane), 1u) << static_cast<int>(lane);
      Slots own;
      EXPECT_EQ(take_all(*calls, own, lane, {}), calls->kept_for(lane)) << static_cast<int>(lane);
    }
    EXPECT_FALSE(calls->try_take(CplaneAsker{CplaneLane::Key, "10.9.9.9"}));
  }
  // Too small a cap to share out keeps nothing aside: its one call goes to whoever asks first.
  auto tiny = CplaneCalls::create(1);
  Slots held;
  EXPECT_EQ(take_all(*tiny, held, CplaneLane::Key, {}), 1u);
  EXPECT_FALSE(tiny->try_take(CplaneAsker{CplaneLane::KeyCheck, {}}));
}

// A spell of refusals writes one line when it begins and one, with its count, once refusals have
// stopped for a while; not one per refusal.
TEST(CplaneCalls, ASpellOfRefusalsIsLoggedOnceWithItsCount) {
  auto clock = std::make_shared<CplaneCalls::Clock::time_point>(CplaneCalls::Clock::now());
  auto calls = CplaneCalls::create(8, 0ms, [clock] { return *clock; });
  Slots held;
  log::Capture capture;
  take_all(*calls, held, CplaneLane::Key, "127.0.0.2");
  for (int i = 0; i < 999; ++i) {
    *clock += 10ms;
    EXPECT_FALSE(calls->try_take(CplaneAsker{CplaneLane::Key, "127.0.0.2"}));
  }
  EXPECT_EQ(capture.find("control-plane lookups refused at the call limit; clients are told to retry").size(), 1u);
  EXPECT_TRUE(capture.find("control-plane lookups no longer refused at the call limit").empty());

  *clock += 500ms;
  held.clear();  // too soon after the last refusal to end the spell
  EXPECT_TRUE(capture.find("control-plane lookups no longer refused at the call limit").empty());
  *clock += 5s;
  EXPECT_TRUE(calls->try_take(CplaneAsker{CplaneLane::Key, "127.0.0.2"}));
  const auto ended = capture.find("control-plane lookups no longer refused at the call limit");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("refused"), "1000");

  // The next spell is a new one.
  Slots again;
  take_all(*calls, again, CplaneLane::Key, "127.0.0.2");
  EXPECT_EQ(capture.find("control-plane lookups refused at the call limit; clients are told to retry").size(), 2u);
}

// However many addresses flood a lane and however long their queues, an address that comes to
// wait after them all is served within one round of freed places, not behind their queues.
TEST(CplaneCalls, AnAddressWaitingBehindAFloodIsServedWithinARound) {
  struct Case {
    int flooders;
    int queued_each;  // waiting lookups of each flooding address, queued before the newcomer's
  } cases[] = {{8, 10}, {50, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flooders);
    // Declared before the io_context: the waits still under way end with it.
    std::vector<std::unique_ptr<Taking>> flood;
    Taking newcomer;
    asio::io_context io;
    auto calls = CplaneCalls::create(128, kNoEnd);
    const auto address = [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
    Slots held;
    for (int i = 0; i < c.flooders; ++i) take_all(*calls, held, CplaneLane::Key, address(i));
    ASSERT_FALSE(held.empty());
    for (int round = 0; round < c.queued_each; ++round) {
      for (int i = 0; i < c.flooders; ++i) {
        flood.push_back(std::make_unique<Taking>());
        flood.back()->start(io, *calls, CplaneAsker{CplaneLane::Key, address(i)});
      }
    }
    newcomer.start(io, *calls, CplaneAsker{CplaneLane::Key, "192.0.2.1"});
    ASSERT_EQ(calls->waiting(), flood.size() + 1);
    ASSERT_FALSE(newcomer.outcome);

    // Each place given back goes to the next address in turn; the newcomer's turn comes within
    // the round.
    int freed = 0;
    while (!newcomer.outcome && freed <= c.flooders && !held.empty()) {
      held.pop_back();
      ++freed;
      io.poll();
    }
    EXPECT_TRUE(newcomer.served()) << "after " << freed << " places were freed";
    EXPECT_LE(freed, c.flooders + 1);
  }
}

// A wait leaves its place behind whatever ends it, and a place handed to a wait that then ends
// without taking it comes back: nothing is held or queued afterwards, and the one place is free.
TEST(CplaneCalls, AWaitLeavesNothingBehindWhateverEndsIt) {
  struct Case {
    std::string name;
    std::chrono::milliseconds wait;
    bool turn_comes;  // the held place is given back while the lookup waits
    std::optional<bool> served;  // none: either
    std::function<void(std::unique_ptr<asio::io_context>&, Taking&)> end;
  };
  const auto run_out = [](std::unique_ptr<asio::io_context>& io, Taking& t) {
    while (!t.outcome) io->run_one();
  };
  const auto cancel = [&](std::unique_ptr<asio::io_context>& io, Taking& t) {
    t.cancel.emit(asio::cancellation_type::terminal);
    run_out(io, t);
  };
  const auto destroy = [](std::unique_ptr<asio::io_context>& io, Taking&) { io.reset(); };
  const Case cases[] = {
      // Long enough not to run out within the poll that queues it, on a loaded machine too.
      {"its wait runs out", 200ms, false, false, run_out},
      {"it is cancelled while waiting", kNoEnd, false, false, cancel},
      {"its frame is destroyed while waiting", kNoEnd, false, false, destroy},
      {"its turn comes", kNoEnd, true, true, run_out},
      {"it is cancelled once its turn has come", kNoEnd, true, std::nullopt, cancel},
      {"its frame is destroyed once its turn has come", kNoEnd, true, false, destroy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Taking waiting;  // before the io_context, which may end its wait
    auto io = std::make_unique<asio::io_context>();
    auto calls = CplaneCalls::create(1, c.wait);
    auto held = calls->try_take(CplaneAsker{CplaneLane::Key, "127.0.0.2"});
    ASSERT_TRUE(held);
    waiting.start(*io, *calls, CplaneAsker{CplaneLane::Key, "127.0.0.3"});
    ASSERT_EQ(calls->waiting(), 1u);
    if (c.turn_comes) {
      held.reset();
      EXPECT_EQ(calls->waiting(), 0u);
      EXPECT_EQ(calls->running(), 1u) << "the place is the waiting lookup's";
    }
    c.end(io, waiting);
    if (c.served) {
      EXPECT_EQ(waiting.served(), *c.served);
    }
    waiting.outcome.reset();
    held.reset();
    EXPECT_EQ(calls->waiting(), 0u);
    EXPECT_EQ(calls->running(), 0u);
    EXPECT_TRUE(calls->try_take(CplaneAsker{CplaneLane::Key, "127.0.0.4"})) << "the place is free again";
  }
}

}  // namespace
}  // namespace quorv::gw
