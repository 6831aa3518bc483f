// Slots of a blob server shared between client addresses: alone a client may use them all;
// contended, a freed slot goes to the waiting client with fewest in flight, reads under way first;
// unvouched reads wait behind the others and hold at most half the slots; a wait given up loses no
// slot.
#include "gateway/blob/blob_slots.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/run.h"

namespace quorv::gw {
namespace {

namespace asio = boost::asio;
using quorv::testing::run_until_done;

constexpr const char* kServer = "10.0.0.1:7000";

// Takes a slot for `client` and keeps it in `held` (by request name) once granted.
Task<void> take_into(std::shared_ptr<BlobSlots> slots, std::string client, std::string name,
                     std::map<std::string, BlobSlots::Slot>& held, bool under_way = false,
                     bool vouched = true) {
  auto slot = co_await slots->take(kServer, client, under_way, vouched);
  if (slot) held.emplace(std::move(name), std::move(*slot));
}

// Lets every ready handler run.
Task<void> settle() {
  for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(BlobSlots, ContendedSlotsGoToTheClientHoldingFewest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> takes;  // (request, client) in order
    std::vector<std::string> released;                        // requests whose slot goes back, in order
    std::vector<std::string> granted_after;                   // requests holding a slot at the end
    std::string under_way = {};                               // a request continuing a download
    std::vector<std::string> unvouched = {};                  // requests for clients not vouched for
    BlobSlots::Order order = BlobSlots::Order::UnderWayFirst;
  } cases[] = {
      // One client alone takes every slot at once.
      {"uncontended", {{"a1", "a"}, {"a2", "a"}}, {}, {"a1", "a2"}},
      // b waits behind a's third read but holds nothing: it goes first.
      {"fewest first", {{"a1", "a"}, {"a2", "a"}, {"a3", "a"}, {"b1", "b"}}, {"a1"}, {"a2", "b1"}},
      {"then in arrival order", {{"a1", "a"}, {"a2", "a"}, {"a3", "a"}, {"b1", "b"}}, {"a1", "a2"}, {"a3", "b1"}},
      // Among clients holding as many, the earliest waiter.
      {"ties by arrival", {{"a1", "a"}, {"b1", "b"}, {"c1", "c"}, {"b2", "b"}}, {"a1"}, {"b1", "c1"}},
      // A download under way goes ahead of reads that start, though they came first and their
      // clients hold fewer.
      {"under way first", {{"a1", "a"}, {"c1", "c"}, {"b1", "b"}, {"c2", "c"}}, {"a1"}, {"c1", "c2"}, "c2"},
      // Writes put the client holding fewest first: one address's uploads under way do not hold
      // up another's first piece.
      {"writes: fewest before under way", {{"a1", "a"}, {"c1", "c"}, {"b1", "b"}, {"c2", "c"}}, {"a1"}, {"b1", "c1"},
       "c2", {}, BlobSlots::Order::FewestFirst},
      // Unvouched reads hold at most half the slots, however many are free.
      {"unvouched hold half", {{"u1", "u"}, {"v1", "v"}}, {}, {"u1"}, {}, {"u1", "v1"}},
      // A vouched read takes a free slot at once, though unvouched ones wait.
      {"vouched pass unvouched waiters", {{"u1", "u"}, {"v1", "v"}, {"a1", "a"}}, {}, {"a1", "u1"}, {}, {"u1", "v1"}},
      // A freed slot goes to a vouched waiter before an unvouched one that came first and whose
      // client holds as few.
      {"vouched first", {{"a1", "a"}, {"a2", "a"}, {"u1", "u"}, {"b1", "b"}}, {"a1"}, {"a2", "b1"}, {}, {"u1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto slots = BlobSlots::create(2, c.order);
    std::map<std::string, BlobSlots::Slot> held;
    run_until_done(io, [&]() -> Task<void> {
      const auto ex = co_await asio::this_coro::executor;
      for (const auto& [name, client] : c.takes) {
        const bool vouched = std::find(c.unvouched.begin(), c.unvouched.end(), name) == c.unvouched.end();
        asio::co_spawn(ex, take_into(slots, client, name, held, name == c.under_way, vouched), asio::detached);
        co_await settle();
      }
      for (const auto& name : c.released) {
        held.erase(name);
        co_await settle();
      }
    }());
    std::vector<std::string> holding;
    for (const auto& [name, slot] : held) holding.push_back(name);
    EXPECT_EQ(holding, c.granted_after);
    held.clear();
    io.restart();
    io.poll();
  }
}

// A take that loses a race (cancelled) or whose task is destroyed gives up its place: the slot
// goes to the next waiter, and every count comes back to nothing.
TEST(BlobSlots, AWaitGivenUpLosesNoSlot) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto slots = BlobSlots::create(1);
  std::map<std::string, BlobSlots::Slot> held;
  bool b_gave_up = false;
  run_until_done(io, [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, take_into(slots, "a", "a1", held), asio::detached);
    co_await settle();
    // b's take races a timer and loses.
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          auto taking = slots->take(kServer, "b");  // named: GCC 12
          auto first = co_await (std::move(taking) || t.async_wait(asio::use_awaitable));
          b_gave_up = first.index() == 1;
        },
        asio::detached);
    asio::co_spawn(ex, take_into(slots, "c", "c1", held), asio::detached);
    co_await settle();
    // c waits, and b unless its timer already fired on a loaded machine.
    EXPECT_EQ(slots->waiting(kServer), b_gave_up ? 1u : 2u);
    asio::steady_timer wait(ex, std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::use_awaitable);
    held.erase("a1");
    co_await settle();
  }());
  EXPECT_TRUE(b_gave_up);
  EXPECT_EQ(held.count("c1"), 1u);
  EXPECT_EQ(slots->in_flight(kServer, "b"), 0u);
  held.clear();
  EXPECT_EQ(slots->in_flight(kServer, "c"), 0u);
  EXPECT_EQ(slots->waiting(kServer), 0u);
}

}  // namespace
}  // namespace quorv::gw
