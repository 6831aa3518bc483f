// The memory budget of request buffers: waiters are granted room as it comes back, and refused
// once they have waited their time.
#include "base/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/stoppable.h"
#include "testing/run.h"
#include "testing/eventually.h"

namespace quorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorv::testing::run_on;

using quorv::testing::eventually;

// An io_context on a thread of its own.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Starts a take; the future carries the room it got (0: none).
  std::future<std::uint64_t> take(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes,
                                  std::vector<MemoryBudget::Hold>& kept, std::string client = {},
                                  bool vouched = true) {
    auto done = std::make_shared<std::promise<std::uint64_t>>();
    auto f = done->get_future();
    asio::co_spawn(asio::make_strand(io),
                   [budget, bytes, done, &kept, client, vouched]() -> Task<void> {
                     auto hold = co_await budget->take(bytes, client, vouched);
                     const std::uint64_t got = hold ? hold->bytes() : 0;
                     if (hold) kept.push_back(std::move(*hold));
                     done->set_value(got);
                   },
                   asio::detached);
    return f;
  }
  // Gives back the room of holds taken by take(), on the runtime's thread, where the takes touch
  // `kept`.
  void release(std::vector<MemoryBudget::Hold>& kept) {
    run_on(io, [&]() -> Task<void> {
      kept.clear();
      co_return;
    }());
  }
};

TEST(MemoryBudget, GrantsWaitersAsRoomComesBackAndRefusesThemAfterTheWait) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;  // touched by the runtime's thread while takes run
  auto budget = MemoryBudget::create(100, 60s);
  auto a = budget->try_take(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget->try_take(50)) << "no room";

  // A waiter gets its room once a hold is given back.
  auto waiting = rt.take(budget, 50, kept);
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  a->release();
  EXPECT_EQ(waiting.get(), 50u);
  EXPECT_EQ(budget->stats().in_use, 50u);

  // A later take that fits goes ahead of an earlier one that does not.
  auto large = rt.take(budget, 80, kept);
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  auto small = rt.take(budget, 30, kept);
  EXPECT_EQ(small.get(), 30u);
  EXPECT_EQ(budget->stats().waiting, 1u) << "the large one still waits";
  rt.release(kept);
  EXPECT_EQ(large.get(), 80u);

  // More than the whole budget counts as the whole budget, once it is free.
  rt.release(kept);
  auto whole = rt.take(budget, 1000, kept);
  EXPECT_EQ(whole.get(), 100u);
  rt.release(kept);

  // Without room within the wait, a take is refused and leaves the queue.
  auto short_wait = MemoryBudget::create(100, 50ms);
  auto all = short_wait->try_take(100);
  auto refused = rt.take(short_wait, 1, kept);
  EXPECT_EQ(refused.get(), 0u);
  EXPECT_EQ(short_wait->stats().refused, 1u);
  EXPECT_EQ(short_wait->stats().waiting, 0u);
}

// However many large takes wait, and for however long, a small one gets room at once: large ones
// leave an eighth of the budget to small ones.
TEST(MemoryBudget, LargeWaitersNeverKeepASmallTakeOut) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(256 * kMiB, 4s);
  std::vector<MemoryBudget::Hold> large;
  while (auto hold = budget->try_take(16 * kMiB)) large.push_back(std::move(*hold));
  EXPECT_EQ(large.size(), 14u) << "32 MiB are left to small takes";
  std::vector<std::future<std::uint64_t>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(rt.take(budget, 16 * kMiB, kept));
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 3; }));
  // Past half their wait the large ones go first among the large ones only.
  std::this_thread::sleep_for(2100ms);
  std::vector<MemoryBudget::Hold> small;
  for (int i = 0; i < 16; ++i) {
    auto hold = budget->try_take(2 * kMiB);
    ASSERT_TRUE(hold) << "small take " << i;
    small.push_back(std::move(*hold));
  }
  EXPECT_FALSE(budget->try_take(1)) << "the budget is full";
  small.clear();
  // A large hold given back goes to a large waiter, not to small takes.
  large.pop_back();
  std::uint64_t got = 0;
  for (auto& f : waiting) got += f.get();
  EXPECT_EQ(got, 16 * kMiB) << "one large waiter got the room, the others ran out of time";
  EXPECT_EQ(budget->stats().refused, 2u);
  rt.release(kept);
}

TEST(MemoryBudget, AStoppedWaiterLeavesTheQueue) {
  Runtime rt;
  auto budget = MemoryBudget::create(10, 60s);
  auto all = budget->try_take(10);
  std::atomic<bool> ended{false};
  auto task = async::spawn_stoppable(asio::make_strand(rt.io), [](std::shared_ptr<MemoryBudget> b,
                                                                  std::atomic<bool>* done) -> Task<void> {
    auto hold = co_await b->take(5);
    EXPECT_FALSE(hold);
    *done = true;
  }(budget, &ended));
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  task.stop();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(budget->stats().waiting, 0u);
  all->release();
  EXPECT_EQ(budget->stats().in_use, 0u) << "the stopped waiter took nothing";
}

// A take that ends without its hold, whatever ends it, leaves nothing behind: no place in the
// queue and no room counted as in use. Cancelled from an operator|| race just after its
// re-check woke it (both timers fire while the one thread is busy), its next wait throws.
TEST(MemoryBudget, ATakeEndedWithoutItsHoldLeavesNoTrace) {
  struct Case {
    const char* name;
    std::function<void(asio::io_context&, const std::shared_ptr<MemoryBudget>&)> end_the_take;
  };
  const Case cases[] = {
      {"cancelled as its re-check wakes it",
       [](asio::io_context& io, const std::shared_ptr<MemoryBudget>& budget) {
         using namespace asio::experimental::awaitable_operators;
         bool lost = false;
         asio::co_spawn(io,
                        [&]() -> Task<void> {
                          asio::steady_timer other(co_await asio::this_coro::executor, 200ms);
                          auto first = co_await (budget->take(5) || other.async_wait(asio::use_awaitable));
                          lost = first.index() == 1;
                        },
                        asio::detached);
         // Busy across the other branch's end and the take's re-check alike.
         asio::steady_timer busy(io, 100ms);
         busy.async_wait([](boost::system::error_code) { std::this_thread::sleep_for(300ms); });
         while (!lost && io.run_one() > 0) {
         }
         EXPECT_TRUE(lost);
         io.run_for(50ms);
       }},
      {"its frame destroyed while it waits",
       [](asio::io_context& io, const std::shared_ptr<MemoryBudget>& budget) {
         asio::co_spawn(io, [budget]() -> Task<void> { co_await budget->take(5); }, asio::detached);
         while (budget->stats().waiting == 0 && io.run_one() > 0) {
         }
         EXPECT_EQ(budget->stats().waiting, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = MemoryBudget::create(10, 60s);
    auto all = budget->try_take(10);
    ASSERT_TRUE(all);
    {
      asio::io_context io;
      c.end_the_take(io, budget);
    }
    EXPECT_EQ(budget->stats().waiting, 0u);
    all->release();
    EXPECT_EQ(budget->stats().in_use, 0u) << "room granted to nobody";
    EXPECT_TRUE(budget->try_take(10)) << "the whole budget is free";
  }
}

// A holder that counts the asks and, when told to, gives its room back as a stream would.
struct TestHolder {
  std::vector<MemoryBudget::Hold> holds;
  MemoryBudget::Holder holder;
  std::atomic<int> asked{0};
  bool give_back = true;

  TestHolder(Runtime& rt, const std::shared_ptr<MemoryBudget>& budget, std::chrono::milliseconds min_idle,
             std::string_view client = {}, bool small_reserve = true) {
    MemoryBudget::HolderOptions options;
    options.min_idle = min_idle;
    options.client = client;
    options.small_reserve = small_reserve;
    holder = budget->register_holder(rt.io.get_executor(), [this] {
      ++asked;
      if (give_back) holds.clear();
    }, options);
  }
  // On the runtime's thread, where the callback touches the holds.
  void take(Runtime& rt, std::uint64_t bytes) {
    run_on(rt.io, [](TestHolder& h, std::uint64_t n) -> Task<void> {
      auto hold = h.holder.try_take(n);
      EXPECT_TRUE(hold);
      if (hold) h.holds.push_back(std::move(*hold));
      co_return;
    }(*this, bytes));
  }
  // Starts a take through the holder, its last hold traded in when `trade`; the future carries
  // the room it got.
  std::future<std::uint64_t> take_later(Runtime& rt, std::uint64_t bytes, bool trade = false) {
    auto done = std::make_shared<std::promise<std::uint64_t>>();
    auto f = done->get_future();
    asio::co_spawn(rt.io, [this, bytes, trade, done]() -> Task<void> {
      MemoryBudget::Hold traded;
      if (trade) {
        traded = std::move(holds.back());
        holds.pop_back();
      }
      auto hold = co_await holder.take(bytes, std::move(traded));
      done->set_value(hold ? hold->bytes() : 0);
      if (hold) holds.push_back(std::move(*hold));
    }, asio::detached);
    return f;
  }
  // Gives back its room, staying registered.
  void release(Runtime& rt) {
    run_on(rt.io, [](TestHolder& h) -> Task<void> {
      h.holds.clear();
      co_return;
    }(*this));
  }
  void drop(Runtime& rt) {
    run_on(rt.io, [](TestHolder& h) -> Task<void> {
      h.holds.clear();
      h.holder.unregister();
      co_return;
    }(*this));
  }
};

TEST(MemoryBudget, WaitersTakeRoomBackFromTheHolderIdleLongest) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(100, 60s);
  TestHolder older(rt, budget, 0ms);
  TestHolder newer(rt, budget, 0ms);
  older.take(rt, 40);
  newer.take(rt, 40);
  newer.holder.touch();
  EXPECT_EQ(older.holder.held(), 40u);
  EXPECT_EQ(budget->stats().holders, 2u);

  // Short of 30: only the holder idle longest is asked, and its room goes to the waiter.
  auto waiting = rt.take(budget, 50, kept);
  EXPECT_EQ(waiting.get(), 50u);
  EXPECT_EQ(older.asked.load(), 1);
  EXPECT_EQ(older.holder.held(), 0u);
  EXPECT_EQ(newer.asked.load(), 0) << "the one moving bytes more recently keeps its room";
  EXPECT_EQ(budget->stats().reclaims, 1u);

  // Once its room has all come back, a holder can be asked again.
  EXPECT_FALSE(older.holder.asked());
  older.take(rt, 10);
  auto again = rt.take(budget, 10, kept);
  EXPECT_EQ(again.get(), 10u);
  EXPECT_EQ(older.asked.load(), 2);
  EXPECT_EQ(newer.asked.load(), 0);

  // Short of more than the idlest holds: the next idlest is asked too.
  rt.release(kept);
  older.take(rt, 50);
  auto more = rt.take(budget, 70, kept);
  EXPECT_EQ(more.get(), 70u);
  EXPECT_EQ(older.asked.load(), 3);
  EXPECT_EQ(newer.asked.load(), 1);
  older.drop(rt);
  newer.drop(rt);
  rt.release(kept);
  EXPECT_EQ(budget->stats().in_use, 0u);
  EXPECT_EQ(budget->stats().holders, 0u);
}

TEST(MemoryBudget, AHolderIsAskedOnlyOnceIdleLongEnough) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  // Never idle long enough within the wait: the waiter is refused and the holder keeps its room.
  auto busy = MemoryBudget::create(100, 300ms);
  TestHolder moving(rt, busy, 60s);
  moving.take(rt, 100);
  EXPECT_EQ(rt.take(busy, 10, kept).get(), 0u);
  EXPECT_EQ(moving.asked.load(), 0);
  moving.drop(rt);

  // Asked once its idle time has passed while the waiter waits, though nothing else happened.
  auto budget = MemoryBudget::create(100, 60s);
  TestHolder paused(rt, budget, 300ms);
  paused.take(rt, 100);
  auto waiting = rt.take(budget, 10, kept);
  EXPECT_EQ(waiting.get(), 10u);
  EXPECT_EQ(paused.asked.load(), 1);
  paused.drop(rt);
  rt.release(kept);
}

TEST(MemoryBudget, AHolderAskedIsNotAskedAgainUntilItsRoomCameBack) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(100, 60s);
  TestHolder slow(rt, budget, 0ms);
  slow.give_back = false;  // frees its room later, as a stream ends the write under way first
  TestHolder other(rt, budget, 0ms);
  slow.take(rt, 60);
  other.take(rt, 40);
  other.holder.touch();
  auto waiting = rt.take(budget, 30, kept);
  ASSERT_TRUE(eventually([&] { return slow.asked.load() == 1; }));
  EXPECT_TRUE(slow.holder.asked());
  slow.drop(rt);
  EXPECT_EQ(waiting.get(), 30u);
  EXPECT_EQ(slow.asked.load(), 1);
  EXPECT_EQ(other.asked.load(), 0);
  other.drop(rt);
  rt.release(kept);
}

// A holder that waits on the server (a blob read, a store, room) is not idle: its room is not asked
// back while the wait lasts, however long, nor at the moment a waited-for grant comes; its idle
// clock starts again when the wait ends.
TEST(MemoryBudget, AHolderWaitingOnTheServerIsNotAskedBack) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(100, 60s);
  TestHolder reading(rt, budget, 100ms);
  reading.take(rt, 100);
  std::optional<MemoryBudget::ServerWait> serving = reading.holder.server_wait();
  auto waiting = rt.take(budget, 10, kept);
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  std::this_thread::sleep_for(600ms);  // re-checks past the holder's idle time are what is tested
  EXPECT_EQ(reading.asked.load(), 0);
  serving.reset();
  EXPECT_EQ(waiting.get(), 10u) << "asked once idle after its wait";
  EXPECT_EQ(reading.asked.load(), 1);
  reading.drop(rt);
  rt.release(kept);

  // Its own take waited past its idle time and got room while another still waits.
  auto all = budget->try_take(100);
  TestHolder taking(rt, budget, 300ms);
  auto granted = std::make_shared<std::promise<std::uint64_t>>();
  asio::co_spawn(rt.io, [&taking, granted]() -> Task<void> {
    auto hold = co_await taking.holder.take(40);
    granted->set_value(hold ? hold->bytes() : 0);
    if (hold) taking.holds.push_back(std::move(*hold));
  }, asio::detached);
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  auto other = rt.take(budget, 70, kept);
  std::this_thread::sleep_for(400ms);
  const auto asked_before = budget->stats().reclaims;
  all->release();
  EXPECT_EQ(granted->get_future().get(), 40u);
  EXPECT_EQ(budget->stats().reclaims, asked_before) << "not asked at the grant";
  EXPECT_EQ(other.get(), 70u) << "served once the holder has been idle long enough since";
  EXPECT_EQ(taking.asked.load(), 1);
  taking.drop(rt);
  rt.release(kept);
  EXPECT_EQ(budget->stats().in_use, 0u);
}

TEST(MemoryBudget, RoomGrownThroughAHolderCountsAsItsOwn) {
  Runtime rt;
  auto budget = MemoryBudget::create(100, 60s);
  TestHolder h(rt, budget, 60s);
  run_on(rt.io, [](TestHolder& t) -> Task<void> {
    MemoryBudget::Hold hold;
    EXPECT_TRUE(co_await t.holder.grow(hold, 10));
    EXPECT_TRUE(co_await t.holder.grow(hold, 30));
    EXPECT_EQ(t.holder.held(), 30u);
    hold.release();
    EXPECT_EQ(t.holder.held(), 0u);
    co_return;
  }(h));
  h.drop(rt);
  EXPECT_EQ(budget->stats().in_use, 0u);
}


// Room is shared by client address, at no cost while nobody waits: any client may then fill the
// budget. Once clients wait, room that comes back goes to the one holding least, whoever came first.
TEST(MemoryBudget, ContendedRoomGoesToTheClientHoldingLeast) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(100, 60s);
  auto a = budget->try_take(70, "a");
  ASSERT_TRUE(a) << "free room is anyone's";
  auto b1 = budget->try_take(15, "b");
  auto b2 = budget->try_take(15, "b");
  auto from_a = rt.take(budget, 15, kept, "a");
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  auto from_c = rt.take(budget, 15, kept, "c");
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 2; }));
  b1->release();
  EXPECT_EQ(from_c.get(), 15u) << "c holds nothing, a holds most";
  EXPECT_EQ(budget->stats().waiting, 1u);
  b2->release();
  EXPECT_EQ(from_a.get(), 15u);
  rt.release(kept);
}

// When room must be asked back, the holders of the clients furthest over their share are asked
// first, whoever is idle longest; and a client holding less than every waiting one is never asked
// to feed them.
TEST(MemoryBudget, TheClientsFurthestOverTheirShareAreAskedFirst) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  {
    auto budget = MemoryBudget::create(100, 60s);
    TestHolder modest(rt, budget, 0ms, "b");
    modest.take(rt, 30);
    TestHolder greedy(rt, budget, 0ms, "a");
    greedy.take(rt, 60);
    greedy.holder.touch();  // idle for less time than the modest one
    EXPECT_EQ(rt.take(budget, 20, kept, "c").get(), 20u);
    EXPECT_EQ(greedy.asked.load(), 1);
    EXPECT_EQ(modest.asked.load(), 0);
    modest.drop(rt);
    greedy.drop(rt);
  }
  {
    auto budget = MemoryBudget::create(100, 300ms);
    TestHolder modest(rt, budget, 0ms, "b");
    modest.take(rt, 30);
    auto a = budget->try_take(70, "a");
    EXPECT_EQ(rt.take(budget, 10, kept, "a").get(), 0u) << "refused: only a holder of less was idle";
    EXPECT_EQ(modest.asked.load(), 0);
    modest.drop(rt);
  }
  rt.release(kept);
}

// A reader asked for its room keeps its place: its next take goes ahead of takes that came after
// its first one, from a client holding no less.
TEST(MemoryBudget, AHolderAskedForItsRoomKeepsItsPlace) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(100, 60s);
  auto other = budget->try_take(50, "x");
  TestHolder reader(rt, budget, 0ms, "r");
  reader.take(rt, 50);
  EXPECT_EQ(rt.take(budget, 50, kept, "w").get(), 50u) << "the reader's room went to a waiter";
  EXPECT_EQ(reader.asked.load(), 1);
  auto fresh = rt.take(budget, 50, kept, "v");
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  auto resumed = reader.take_later(rt, 50);
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 2; }));
  other->release();
  EXPECT_EQ(resumed.get(), 50u);
  EXPECT_EQ(budget->stats().waiting, 1u) << "the fresh take still waits";
  reader.drop(rt);
  EXPECT_EQ(fresh.get(), 50u);
  rt.release(kept);
}

// Among clients holding the same, the next buffer of a download under way goes ahead of the
// first of one that starts, though that one came first: many fresh readers cannot cut it.
TEST(MemoryBudget, WorkUnderWayGoesAheadOfWorkThatStarts) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(100, 60s);
  TestHolder reader(rt, budget, 60s, "r");
  reader.take(rt, 50);
  reader.release(rt);  // its first buffer went out
  auto filler = budget->try_take(100);
  ASSERT_TRUE(filler);
  auto fresh = rt.take(budget, 50, kept, "f");
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  auto next = reader.take_later(rt, 50);
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 2; }));
  filler->shrink_to(50);
  EXPECT_EQ(next.get(), 50u);
  EXPECT_EQ(budget->stats().waiting, 1u) << "the fresh take still waits";
  filler->release();
  EXPECT_EQ(fresh.get(), 50u);
  reader.drop(rt);
  rt.release(kept);
}

// A client that has not earned its room waits behind every one that has, whatever each holds and
// whenever it came.
TEST(MemoryBudget, UnvouchedTakesWaitBehindVouchedOnes) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  auto budget = MemoryBudget::create(100, 60s);
  auto a = budget->try_take(20, "a");
  auto filler = budget->try_take(80);
  ASSERT_TRUE(a && filler);
  auto unvouched = rt.take(budget, 50, kept, "s", false);
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
  auto vouched = rt.take(budget, 50, kept, "a");
  ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 2; }));
  filler->shrink_to(30);
  EXPECT_EQ(vouched.get(), 50u) << "vouched, though its client holds more and it came later";
  EXPECT_EQ(budget->stats().waiting, 1u);
  filler->release();
  a->release();
  EXPECT_EQ(unvouched.get(), 50u) << "room nobody vouched for wants is anyone's";
  rt.release(kept);
}

// Unvouched holders are asked for their room before vouched ones, however long those have been
// idle, and after a short idle whatever their own minimum.
TEST(MemoryBudget, UnvouchedHoldersAreAskedFirstAndSooner) {
  Runtime rt;
  std::vector<MemoryBudget::Hold> kept;
  for (const auto min_idle : {0ms, 60'000ms}) {
    SCOPED_TRACE(min_idle.count());
    auto budget = MemoryBudget::create(100, 60s);
    TestHolder vouched(rt, budget, min_idle, "v");
    vouched.take(rt, 50);
    TestHolder unvouched(rt, budget, min_idle, "u");
    unvouched.take(rt, 50);
    unvouched.holder.vouch(false);
    unvouched.holder.touch();  // idle for less time than the vouched one
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.take(budget, 30, kept, "w").get(), 30u);
    EXPECT_EQ(unvouched.asked.load(), 1);
    EXPECT_EQ(vouched.asked.load(), 0);
    if (min_idle > MemoryBudget::kUnvouchedIdle) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, MemoryBudget::kUnvouchedIdle / 2);
    }
    vouched.drop(rt);
    unvouched.drop(rt);
    rt.release(kept);
  }
}

// A holder trading its room for its next take competes for it in the same step: whoever waits
// does not get it in between, but wins it when its claim is better.
TEST(MemoryBudget, TradedRoomIsCompetedForInOneStep) {
  struct Case {
    const char* name;
    bool trader_vouched;
    bool trader_keeps;  // the trader's take gets the room, the waiter still waits
  } cases[] = {
      {"a download under way keeps its room", true, true},
      {"an unvouched one loses it to a vouched waiter", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    std::vector<MemoryBudget::Hold> kept;
    auto budget = MemoryBudget::create(100, 60s);
    auto other = budget->try_take(50, "x");
    TestHolder reader(rt, budget, 60s, "r");
    reader.take(rt, 50);
    reader.holder.vouch(c.trader_vouched);
    auto waiter = rt.take(budget, 50, kept, "w");
    ASSERT_TRUE(eventually([&] { return budget->stats().waiting == 1; }));
    auto trader_got = reader.take_later(rt, 50, true);
    if (c.trader_keeps) {
      EXPECT_EQ(trader_got.get(), 50u);
      EXPECT_EQ(budget->stats().waiting, 1u) << "the waiter still waits";
      other->release();
      EXPECT_EQ(waiter.get(), 50u);
    } else {
      EXPECT_EQ(waiter.get(), 50u);
      other->release();
      EXPECT_EQ(trader_got.get(), 50u);
    }
    EXPECT_EQ(budget->stats().in_use, 100u);
    reader.drop(rt);
    rt.release(kept);
    EXPECT_EQ(budget->stats().in_use, 0u);
  }
}

// The room kept for small requests is not for the windows of larger bodies, however many: a
// holder registered without the reserve stops where large takes stop, and a small request still
// gets its room.
TEST(MemoryBudget, WindowsOfLargerBodiesLeaveTheSmallReserveAlone) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  Runtime rt;
  auto budget = MemoryBudget::create(256 * kMiB, 60s);
  TestHolder upload(rt, budget, 60s, "u", false);
  std::uint64_t windows = 0;
  run_on(rt.io, [&]() -> Task<void> {
    while (auto hold = upload.holder.try_take(kMiB)) {
      upload.holds.push_back(std::move(*hold));
      ++windows;
    }
    co_return;
  }());
  EXPECT_EQ(windows, 224u) << "an eighth is left to small requests";
  EXPECT_TRUE(budget->try_take(kMiB, "s"));
  upload.drop(rt);
}

// Windows taken leaving headroom stop an eighth short of the room for large takes, which a large
// read then finds at once; windows taken without it go on to the end of that room.
TEST(MemoryBudget, WindowsThatLeaveHeadroomStopShortOfTheLargeRoom) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  Runtime rt;
  auto budget = MemoryBudget::create(256 * kMiB, 60s);
  TestHolder upload(rt, budget, 60s, "u", false);
  const auto fill = [&](bool leave_headroom) {
    std::uint64_t windows = 0;
    run_on(rt.io, [&]() -> Task<void> {
      while (auto hold = upload.holder.try_take(kMiB, leave_headroom)) {
        upload.holds.push_back(std::move(*hold));
        ++windows;
      }
      co_return;
    }());
    return windows;
  };
  EXPECT_EQ(fill(true), 196u) << "an eighth of the 224 MiB is left";
  auto read = budget->try_take(16 * kMiB, "r");
  EXPECT_TRUE(read);
  read.reset();
  EXPECT_EQ(fill(false), 28u);
  upload.drop(rt);
}

}  // namespace
}  // namespace quorv
