#include "gateway/cplane/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/cplane_fixture.h"

namespace quorv::gw {
namespace {

using quorv::testing::CplaneAnswer;
using testing::CplaneTest;
using Kind = KeyLookupError::Kind;

using namespace std::chrono_literals;
using Lookup = std::expected<ResolvedKey, KeyLookupError>;

constexpr std::string_view kKeyPath = "/v1/object-storage/access-keys/AK1";
constexpr std::string_view kKeysPrefix = "/v1/object-storage/access-keys/";

bool all_done(const std::vector<std::shared_ptr<std::optional<Lookup>>>& lookups) {
  return std::ranges::all_of(lookups, [](const auto& l) { return l->has_value(); });
}

class KeysTest : public CplaneTest {
 protected:
  KeysTest() {
    set_state(R"({"accessKeys":{"AK1":{"accessKeyId":"AK1","secretAccessKey":"s1","project":"p1"},
                  "AK2":{"accessKeyId":"OTHER","secretAccessKey":"s2","project":"p2"},
                  "AK3":{"accessKeyId":"AK3","secretAccessKey":"s3"}}})");
  }

  std::shared_ptr<KeyResolver> resolver(std::string url, std::chrono::milliseconds revalidate = std::chrono::seconds(60),
                                        std::shared_ptr<CplaneCalls> calls = nullptr) {
    KeyResolver::StaticKeys keys{{"STATIC", StaticKey{"static-secret", "ops"}}};
    KeyResolverOptions options;
    // Nothing here is about time limits: the default ones, which a loaded machine does not reach.
    options.limits = HttpLimits{};
    options.revalidate_after = revalidate;
    options.calls = std::move(calls);
    return *KeyResolver::create(std::move(url), cp->token(), std::move(keys), options);
  }

  std::expected<ResolvedKey, KeyLookupError> resolve(KeyResolver& r, std::string key) { return run(r.resolve(std::move(key))); }
};

TEST_F(KeysTest, StaticKeyNeedsNoControlPlane) {
  auto r = resolver(dead_url());
  EXPECT_EQ(resolve(*r, "STATIC"), (ResolvedKey{"static-secret", "ops"}));
}

TEST_F(KeysTest, KnownKeysAreAskedForOnce) {
  auto r = resolver(cp->url());
  EXPECT_EQ(resolve(*r, "AK1"), (ResolvedKey{"s1", "p1"}));
  EXPECT_EQ(resolve(*r, "AK1"), (ResolvedKey{"s1", "p1"}));
  EXPECT_EQ(cp->count(kKeyPath), 1u);
  // The answer's own key id is not compared; it is cached under the key asked for.
  EXPECT_EQ(resolve(*r, "AK2"), (ResolvedKey{"s2", "p2"}));
  cp->script("/v1/object-storage/access-keys/AK2", CplaneAnswer{503, ""});
  EXPECT_EQ(resolve(*r, "AK2"), (ResolvedKey{"s2", "p2"}));
}

TEST_F(KeysTest, Failures) {
  auto r = resolver(cp->url());
  cp->script("/v1/object-storage/access-keys/K503", CplaneAnswer{503, ""});
  cp->script("/v1/object-storage/access-keys/K403", CplaneAnswer{403, ""});
  cp->script("/v1/object-storage/access-keys/K302", CplaneAnswer{302, ""});
  cp->script("/v1/object-storage/access-keys/KBAD", CplaneAnswer{200, "{"});
  struct Case {
    std::string key;
    Kind kind;
    std::string message;  // a prefix
  } cases[] = {
      {"NOPE", Kind::Missing, ""},
      {"K403", Kind::Missing, ""},
      {"K302", Kind::Missing, ""},
      {"K503", Kind::Unavailable, "control plane answered 503 Service Unavailable"},
      {"AK3", Kind::Unavailable, "control plane sent an unreadable answer: "},
      {"KBAD", Kind::Unavailable, "control plane sent an unreadable answer: "},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // failures are never cached
      auto got = resolve(*r, c.key);
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(got.error().kind, c.kind) << c.key;
      EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.key << ": " << got.error().message;
    }
    EXPECT_EQ(cp->count("/v1/object-storage/access-keys/" + c.key), 2u) << c.key;
  }
  auto down = resolve(*resolver(dead_url()), "AK1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Unavailable);
  EXPECT_TRUE(down.error().message.starts_with("control plane unreachable: ")) << down.error().message;

  cp->clear_requests();
  auto no_url = resolve(*resolver(""), "AK1");
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().kind, Kind::Missing);
  EXPECT_TRUE(cp->requests().empty());
}

TEST_F(KeysTest, KeysAreEscapedAndControlBytesNeverSent) {
  auto r = resolver(cp->url());
  cp->clear_requests();
  auto traversal = resolve(*r, "../placement");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().kind, Kind::Missing);
  ASSERT_EQ(cp->requests().size(), 1u);
  EXPECT_EQ(cp->requests()[0].target, "/v1/object-storage/access-keys/..%2Fplacement");

  cp->clear_requests();
  for (std::string key : {std::string("AK1\r\nx: y"), std::string("..", 2), std::string("\0", 1)}) {
    auto got = resolve(*r, key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Missing);
  }
  EXPECT_TRUE(cp->requests().empty());
}

TEST_F(KeysTest, CachedKeysAreRevalidatedInTheBackground) {
  constexpr auto kAge = std::chrono::milliseconds(500);
  auto r = resolver(cp->url(), kAge);
  ASSERT_TRUE(resolve(*r, "AK1"));
  EXPECT_EQ(cp->count(kKeyPath), 1u);

  // Rotated: the old secret serves until the background check brings the new one, and a check
  // in flight is never doubled.
  set_state(R"({"accessKeys":{"AK1":{"accessKeyId":"AK1","secretAccessKey":"rotated","project":"p1"}}})");
  std::this_thread::sleep_for(kAge);
  EXPECT_EQ(resolve(*r, "AK1")->secret, "s1");
  ASSERT_TRUE(run_until([&] { return resolve(*r, "AK1")->secret == "rotated"; }));
  EXPECT_EQ(cp->count(kKeyPath), 2u);

  // Unreachable: the entry stays and is not asked for again at once.
  std::this_thread::sleep_for(kAge);
  cp->script(std::string(kKeyPath), CplaneAnswer{503, ""}, true);
  EXPECT_EQ(resolve(*r, "AK1")->secret, "rotated");
  ASSERT_TRUE(run_until([&] { return cp->count(kKeyPath) == 3; }));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(resolve(*r, "AK1")->secret, "rotated");
  EXPECT_EQ(cp->count(kKeyPath), 3u);

  // Revoked: the entry goes, and the next lookup finds no such key.
  set_state(R"({"accessKeys":{}})");
  std::this_thread::sleep_for(kAge);
  EXPECT_TRUE(resolve(*r, "AK1"));
  ASSERT_TRUE(run_until([&] {
    auto got = resolve(*r, "AK1");
    return !got && got.error().kind == Kind::Missing;
  }));
}

// Lookups of one key that overlap make one call and all get its answer. Once the call has ended
// a missing key is asked for again: misses are never cached.
TEST_F(KeysTest, OverlappingLookupsOfOneKeyShareOneCall) {
  auto r = resolver(cp->url());
  struct Case {
    std::string key;
    std::optional<ResolvedKey> want;  // none: Missing
  } cases[] = {{"AK1", ResolvedKey{"s1", "p1"}}, {"NOPE", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    cp->hold(std::string(kKeysPrefix));
    std::vector<std::shared_ptr<std::optional<Lookup>>> lookups;
    for (int i = 0; i < 8; ++i) lookups.push_back(start(r->resolve(c.key)));
    ASSERT_TRUE(run_until([&] { return cp->held() >= 1; }, 30s));
    cp->release(kKeysPrefix);
    ASSERT_TRUE(run_until([&] { return all_done(lookups); }, 30s));
    EXPECT_EQ(cp->count(std::string(kKeysPrefix) + c.key), 1u);
    for (const auto& l : lookups) {
      if (c.want) {
        EXPECT_EQ(**l, *c.want);
      } else {
        ASSERT_FALSE(**l);
        EXPECT_EQ((*l)->error().kind, Kind::Missing);
      }
    }
  }
  EXPECT_EQ(resolve(*r, "NOPE").error().kind, Kind::Missing);
  EXPECT_EQ(cp->count(std::string(kKeysPrefix) + "NOPE"), 2u);
}

// With the cap on control-plane calls taken, a lookup of another key is refused once its wait for
// a turn runs out, as Busy (nothing was learnt), and makes no call; once calls end there is room
// again.
TEST_F(KeysTest, LookupsBeyondTheCallCapAreBusy) {
  auto calls = CplaneCalls::create(2);
  auto r = resolver(cp->url(), 60s, calls);
  cp->hold(std::string(kKeysPrefix));
  std::vector<std::shared_ptr<std::optional<Lookup>>> held{start(r->resolve("K1")), start(r->resolve("K2"))};
  ASSERT_TRUE(run_until([&] { return cp->held() == 2; }, 30s));
  auto third = start(r->resolve("K3"));
  ASSERT_TRUE(run_until([&] { return third->has_value() || cp->held() > 2; }, 30s));
  ASSERT_TRUE(third->has_value()) << "the third lookup reached the control plane";
  ASSERT_FALSE(**third);
  EXPECT_EQ((*third)->error().kind, Kind::Busy);
  EXPECT_EQ((*third)->error().message, "too many control-plane calls under way");
  EXPECT_EQ(cp->count(std::string(kKeysPrefix) + "K3"), 0u);

  cp->release(kKeysPrefix);
  ASSERT_TRUE(run_until([&] { return all_done(held); }, 30s));
  EXPECT_EQ(calls->running(), 0u);
  EXPECT_EQ(resolve(*r, "K3").error().kind, Kind::Missing);
  EXPECT_EQ(cp->count(std::string(kKeysPrefix) + "K3"), 1u);
}

// Lookups of unknown keys from many addresses, all hanging in the control plane, leave the
// periodic checks of cached keys room of their own: a revoked key is refused on schedule. A
// check refused at the cap learnt nothing and is made again at the key's next use, not a whole
// period later.
TEST_F(KeysTest, ChecksOfCachedKeysAreMadeOnScheduleDuringAFlood) {
  constexpr auto kPeriod = 60s;
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto calls = CplaneCalls::create(16);
  KeyResolverOptions options;
  options.revalidate_after = kPeriod;
  options.calls = calls;
  options.now = [clock] { return *clock; };
  auto r = *KeyResolver::create(cp->url(), cp->token(), {}, options);
  set_state(R"({"accessKeys":{"AK1":{"accessKeyId":"AK1","secretAccessKey":"s1","project":"p1"},
                "AK2":{"accessKeyId":"AK2","secretAccessKey":"s2","project":"p2"},
                "AK3":{"accessKeyId":"AK3","secretAccessKey":"s3","project":"p3"}}})");
  for (const char* key : {"AK1", "AK2", "AK3"}) ASSERT_TRUE(resolve(*r, key)) << key;

  const std::string flood_prefix = std::string(kKeysPrefix) + "FLOOD";
  cp->hold(flood_prefix);
  std::vector<std::shared_ptr<std::optional<Lookup>>> flood;
  for (int i = 0; i < 64; ++i) {
    flood.push_back(start(r->resolve("FLOOD" + std::to_string(i), "10.0.0." + std::to_string(i))));
  }
  ASSERT_TRUE(run_until([&] {
    return cp->held() + static_cast<std::size_t>(std::ranges::count_if(flood, [](const auto& l) {
             return l->has_value() && !**l && (*l)->error().kind == Kind::Busy;
           })) == flood.size();
  }, 30s));
  ASSERT_GT(cp->held(), 0u);

  // Revoked while the flood holds the rest of the cap; the check falls due and finds it gone.
  set_state(R"({"accessKeys":{"AK2":{"accessKeyId":"AK2","secretAccessKey":"s2","project":"p2"},
                "AK3":{"accessKeyId":"AK3","secretAccessKey":"s3","project":"p3"}}})");
  *clock += kPeriod;
  EXPECT_TRUE(resolve(*r, "AK1")) << "served until its check has answered";
  ASSERT_TRUE(run_until([&] { return cp->count(std::string(kKeysPrefix) + "AK1") == 2; }, 30s));
  ASSERT_TRUE(run_until([&] { return !resolve(*r, "AK1"); }, 30s)) << "the revoked key is still served";

  // The checks' own room taken by AK2's check, which hangs: AK3's check is refused at the cap,
  // and made at its next use once there is room, although its clock has not moved.
  const std::string ak2 = std::string(kKeysPrefix) + "AK2";
  const std::string ak3 = std::string(kKeysPrefix) + "AK3";
  cp->hold(ak2);
  const std::size_t held = cp->held();
  EXPECT_TRUE(resolve(*r, "AK2"));
  ASSERT_TRUE(run_until([&] { return cp->held() == held + 1; }, 30s));
  const std::uint64_t refusals = calls->refusals();
  EXPECT_TRUE(resolve(*r, "AK3"));
  ASSERT_TRUE(run_until([&] { return calls->refusals() > refusals; }, 30s));
  EXPECT_EQ(cp->count(ak3), 1u);
  cp->release(ak2);
  ASSERT_TRUE(run_until([&] { return cp->held() == held; }, 30s));
  ASSERT_TRUE(run_until([&] {
    EXPECT_TRUE(resolve(*r, "AK3"));
    return cp->count(ak3) == 2;
  }, 30s)) << "the refused check waits a whole period";

  cp->release(flood_prefix);
  ASSERT_TRUE(run_until([&] { return all_done(flood); }, 30s));
}

}  // namespace
}  // namespace quorv::gw
