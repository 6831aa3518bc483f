// A flood of requests signed with unknown keys from one client address, while the control plane
// holds every lookup of those keys: over the wire, the flood's address gets its share of the cap
// on control-plane calls and no more, and clients at other addresses are still served.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_test_util.h"
#include "support/sign_util.h"
#include "support/stack_fixture.h"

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

  cplane.release(kFloodKeys);
  for (auto& f : flood) {
    const auto answer = f->read();
    EXPECT_TRUE(answer.result_int() == 403 || answer.result_int() == 503) << answer.result_int();
  }
}

}  // namespace
}  // namespace quorv::gw
