// Floods of requests signed with unknown keys, while the control plane holds every lookup of
// those keys: over the wire, a flooding address gets its share of the cap on control-plane calls
// and no more, however many addresses flood the others still get their turn, and a lookup refused
// at the cap is answered "retry", never "no such key".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/http_test_util.h"
#include "support/sign_util.h"
#include "support/stack_fixture.h"
#include "testing/eventually.h"

namespace quorv::gw {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

constexpr std::string_view kAttacker = "127.0.0.2";
constexpr std::string_view kOther = "127.0.0.3";
constexpr std::string_view kFloodKeys = "/v1/object-storage/access-keys/FLOOD";

std::string signed_get(std::string_view target, std::string_view key, std::string_view secret) {
  std::string text = "GET " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : testing::sign_request("GET", target, "", key, secret))
    text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

std::string code_of(const std::string& body) {
  const auto begin = body.find("<Code>");
  const auto end = body.find("</Code>");
  if (begin == std::string::npos || end == std::string::npos) return body;
  return body.substr(begin + 6, end - begin - 6);
}

TEST(KeyFlood, OneAddressCannotShutOutOthers) {
  testing::ListenerStack stack;
  auto& cplane = stack.stack().cplane();
  const auto& calls = stack.state()->cplane_calls;
  cplane.hold(std::string(kFloodKeys));

  // More connections than the whole cap, each with a key of its own.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<RawClient>(stack.port(), 30s, kAttacker));
    flood.back()->send(signed_get("/b1/k", "FLOOD" + std::to_string(i), "secret"));
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (calls->running() + calls->refusals() < flood.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls->running() + calls->refusals(), flood.size());
  EXPECT_LE(calls->running(), calls->client_share());

  struct Case {
    std::string name;
    std::string_view from;
    std::string request;
    unsigned status;
    std::string code;
  } cases[] = {
      // AKTENANT is known to the control plane and not cached yet.
      {"a fresh valid key", kOther, signed_get("/b1/missing", testing::kTenantKey, testing::kTenantSecret), 404,
       "NoSuchKey"},
      {"an anonymous read of a public bucket", kOther, "GET /pub/missing HTTP/1.1\r\nHost: s3.test\r\n\r\n", 404,
       "NoSuchKey"},
      {"another unknown key from the flood's address", kAttacker, signed_get("/b1/k", "FLOODMORE", "secret"), 503,
       "SlowDown"},
      {"an anonymous read from the flood's address", kAttacker, "GET /pub/missing HTTP/1.1\r\nHost: s3.test\r\n\r\n",
       503, "SlowDown"},
  };
  for (const auto& c : cases) {
    RawClient client(stack.port(), 30s, c.from);
    client.send(c.request);
    const auto answer = client.read();
    EXPECT_EQ(answer.result_int(), c.status) << c.name << ": " << answer.body();
    EXPECT_EQ(code_of(answer.body()), c.code) << c.name;
    if (c.status == 503) {
      EXPECT_EQ(answer["retry-after"], "1") << c.name;
      EXPECT_EQ(answer["cache-control"], "no-store") << c.name;
    }
  }

  // The flood's lookups that never reached the control plane were refused at the cap.
  std::set<std::string> asked;
  for (const auto& r : cplane.requests()) asked.insert(r.target);
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    if (asked.contains(std::string(kFloodKeys) + std::to_string(i))) {
      held.push_back(std::move(flood[i]));
      continue;
    }
    const auto answer = flood[i]->read();
    EXPECT_EQ(answer.result_int(), 503) << "FLOOD" << i << ": " << answer.body();
    EXPECT_EQ(code_of(answer.body()), "SlowDown") << "FLOOD" << i;
  }
  EXPECT_EQ(held.size(), calls->client_share());
  cplane.release(kFloodKeys);
  for (auto& h : held) {
    const auto answer = h->read();
    EXPECT_EQ(answer.result_int(), 403) << answer.body();
    EXPECT_EQ(code_of(answer.body()), "InvalidAccessKeyId");
  }
}

// Eight addresses flood the lane of unknown keys until it is full and each has lookups queued; an
// address that comes after them all gets its turn as soon as places free up, within one round,
// and not behind the queues of the flood.
TEST(KeyFlood, ManyAddressesCannotShutOutAnother) {
  testing::StackOptions options;
  // The waits outlast the test's steps on a loaded machine: places free up only when it says so.
  options.cplane_calls = CplaneCalls::create(CplaneCalls::kDefaultCap, std::chrono::minutes(10));
  testing::ListenerStack stack(1, options);
  auto& cplane = stack.stack().cplane();
  const auto& calls = options.cplane_calls;
  const auto prefix = [](int address) { return std::string(kFloodKeys) + std::to_string(address) + "-"; };
  constexpr int kFlooders = 8;
  constexpr int kEach = 20;  // more than an address's share
  for (int a = 2; a < 2 + kFlooders; ++a) cplane.hold(prefix(a));

  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kEach; ++i) {
    for (int a = 2; a < 2 + kFlooders; ++a) {
      flood.push_back(std::make_unique<RawClient>(stack.port(), 600s, "127.0.0." + std::to_string(a)));
      flood.back()->send(signed_get("/b1/k", "FLOOD" + std::to_string(a) + "-" + std::to_string(i), "secret"));
    }
  }
  ASSERT_TRUE(quorv::testing::eventually([&] { return calls->running() + calls->waiting() == flood.size(); }));
  ASSERT_TRUE(quorv::testing::eventually([&] { return cplane.held() == calls->running(); }));
  ASSERT_GT(calls->waiting(), 0u) << "the lane is full";

  RawClient newcomer(stack.port(), 600s, "127.0.0.10");
  const auto queued = calls->waiting();
  newcomer.send(signed_get("/b1/missing", testing::kTenantKey, testing::kTenantSecret));
  ASSERT_TRUE(quorv::testing::eventually([&] { return calls->waiting() == queued + 1; }));

  // The address holding most lookups is answered; the places it frees go round the waiting
  // addresses, the newcomer's among them.
  std::map<int, std::size_t> holding;
  for (const auto& r : cplane.requests()) {
    for (int a = 2; a < 2 + kFlooders; ++a) holding[a] += r.target.starts_with(prefix(a)) ? 1 : 0;
  }
  const auto most = std::max_element(holding.begin(), holding.end(), [](auto x, auto y) { return x.second < y.second; });
  ASSERT_GT(most->second, static_cast<std::size_t>(kFlooders)) << "places enough for a round";
  cplane.release(prefix(most->first));
  const auto answer = newcomer.read();
  EXPECT_EQ(answer.result_int(), 404u) << answer.body();
  EXPECT_EQ(code_of(answer.body()), "NoSuchKey");

  for (int a = 2; a < 2 + kFlooders; ++a) cplane.release(prefix(a));
  for (auto& f : flood) EXPECT_EQ(f->read().result_int(), 403u);
}

}  // namespace
}  // namespace quorv::gw
