#include "gateway/cplane/cplane_calls.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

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
  auto calls = CplaneCalls::create(8, [clock] { return *clock; });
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

}  // namespace
}  // namespace quorv::gw
