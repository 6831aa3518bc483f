// Site pointers: the document reader, and fetch, cache and fallback against the fixture control
// plane, on a cache clock the tests move by hand.
#include "website/pointers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "support/cplane_fixture.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using quorv::testing::CplaneAnswer;

// Checks how a site pointer is read from JSON and how resolving one goes through a cache, the
// control plane and a fallback. The document tests call parse_site_pointer directly; the others
// resolve sites through a WebsiteState over a shared cache, whose clock stands still until a test
// advances it. The fixture control plane's request log is what tells a cached answer from a
// fetched one. Order matters inside a test: a site has to be resolved once before its pointer can
// go stale or serve as the fallback.
TEST(SitePointerDocument, ReadsFieldsAndDefaults) {
  // The unknown field "extra" and the space after the closing brace must both be tolerated.
  const auto full = parse_site_pointer(
      R"({"project":"p1","bucket":"b1","prefix":"v7","spa":true,"notFound":"/404.html",)"
      R"("immutable":["assets/**","*.woff2"],"extra":{"a":[1,2]}} )");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full, (SitePointer{"p1", "b1", "v7", true, "/404.html", {"assets/**", "*.woff2"}}));

  const auto minimal = parse_site_pointer(R"({"project":"p1","bucket":"b1"})");
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(*minimal, (SitePointer{"p1", "b1", std::nullopt, false, std::nullopt, {}}));

  // For these two optional fields an explicit null reads the same as an absent field.
  const auto nulls = parse_site_pointer(R"({"project":"p1","bucket":"b1","prefix":null,"notFound":null})");
  ASSERT_TRUE(nulls) << nulls.error().display();
  EXPECT_FALSE(nulls->prefix);
  EXPECT_FALSE(nulls->not_found);
}

TEST(SitePointerDocument, RejectsMalformedDocuments) {
  // Null is refused for spa, immutable and bucket, although prefix and notFound accept it. The
  // list also covers a repeated key, text after the document, the fields given as an array in
  // order, an object that is never closed and empty input.
  const std::string_view bad[] = {
      R"({"bucket":"b1"})",
      R"({"project":"p1"})",
      R"({"project":"p1","bucket":"b1","bucket":"b2"})",
      R"({"project":"p1","bucket":"b1","spa":null})",
      R"({"project":"p1","bucket":"b1","spa":"true"})",
      R"({"project":"p1","bucket":"b1","immutable":null})",
      R"({"project":"p1","bucket":"b1","immutable":["a",1]})",
      R"({"project":"p1","bucket":"b1","prefix":5})",
      R"({"project":"p1","bucket":null})",
      R"({"project":"p1","bucket":"b1"} {})",
      R"({"project":"p1","bucket":"b1"}x)",
      R"(["p1","b1",null,false,null,[]])",
      R"({"project":"p1","bucket":"b1")",
      "",
  };
  for (const auto doc : bad) EXPECT_FALSE(parse_site_pointer(doc)) << doc;
}

constexpr std::string_view kSitesPath = "/v1/object-storage/static-sites/";

// The members are built in declaration order, before the constructor body runs: the cache needs
// the clock and the state needs the cache, so reordering them would read an uninitialised pointer.
class PointerCacheTest : public gw::testing::CplaneTest {
 protected:
  // One site whose pointer can be cached, one without a prefix, and one whose id needs escaping in
  // a URL.
  PointerCacheTest() {
    set_state(R"({"staticSites":{
      "blog":  {"project":"p1","bucket":"b1","prefix":"v1"},
      "draft": {"project":"p1","bucket":"b1"},
      "a/b":   {"project":"p1","bucket":"b1","prefix":"slash"}}})");
  }

  WebsiteState make_state(std::string url) {
    auto s = WebsiteState::create(AppState{}, "sites.test", std::move(url), cp->token(), cache);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  // A refusal at the cap on control-plane calls (a test of its own) reads as no pointer here.
  std::optional<SitePointer> resolve(const WebsiteState& s, std::string app) {
    return run(s.resolve(std::move(app))).value_or(std::nullopt);
  }
  std::optional<SitePointer> resolve(std::string app) { return resolve(state, std::move(app)); }
  // The id is appended unescaped, so this fits only ids that read the same in the URL.
  std::size_t fetches(std::string_view app) const { return cp->count(std::string(kSitesPath) + std::string(app)); }

  std::shared_ptr<PointerCache::Clock::time_point> now =
      std::make_shared<PointerCache::Clock::time_point>(PointerCache::Clock::now());
  // The callback holds its own copy of the shared pointer, so a test that moves *now moves the
  // cache's time as well.
  std::shared_ptr<PointerCache> cache = std::make_shared<PointerCache>([now = now] { return *now; });
  WebsiteState state = make_state(cp->url());
};

// The clock reaches 3 s, 4.9 s and then exactly 5 s after the first fetch. The hits on the way do
// not extend the lifetime, and at 5 s the pointer is already stale.
TEST_F(PointerCacheTest, APointerIsReusedForFiveSeconds) {
  ASSERT_EQ(resolve("blog").value().prefix, "v1");
  EXPECT_EQ(fetches("blog"), 1u);
  EXPECT_EQ(cp->requests().at(0).authorization, "Bearer " + cp->token());

  *now += 3s;
  EXPECT_EQ(resolve("blog").value().prefix, "v1");
  *now += 1900ms;
  EXPECT_EQ(resolve("blog").value().prefix, "v1");
  EXPECT_EQ(fetches("blog"), 1u);

  set_state(R"({"staticSites":{"blog":{"project":"p1","bucket":"b1","prefix":"v2"}}})");
  *now += 100ms;  // 5 s after the fetch
  EXPECT_EQ(resolve("blog").value().prefix, "v2");
  EXPECT_EQ(fetches("blog"), 2u);
  EXPECT_EQ(resolve("blog").value().prefix, "v2");
  EXPECT_EQ(fetches("blog"), 2u);
}

TEST_F(PointerCacheTest, PointersWithoutPrefixAreReturnedButNeverCached) {
  const auto draft = resolve("draft");
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->prefix);
  // The clock has not moved since the first resolve, so a second fetch means that nothing was
  // stored.
  resolve("draft");
  EXPECT_EQ(fetches("draft"), 2u);

  // A stale site whose pointer loses its prefix: the new pointer is returned, the old one stays.
  ASSERT_TRUE(resolve("blog"));
  *now += 10s;
  set_state(R"({"staticSites":{"blog":{"project":"p1","bucket":"b1"}}})");
  EXPECT_FALSE(resolve("blog").value().prefix);
  // With the control plane failing, v1 can only come from the cache: the pointer without a prefix
  // neither replaced nor removed it.
  cp->script(std::string(kSitesPath) + "blog", CplaneAnswer{.status = 500});
  EXPECT_EQ(resolve("blog").value().prefix, "v1");
}

// The cache is filled once, and each case then moves the clock 10 s, past the 5 s lifetime, so a
// fetch has to be tried. No case supplies a usable pointer, so v1 must survive all of them in a
// row.
TEST_F(PointerCacheTest, TheLastGoodPointerOutlivesEveryFailure) {
  ASSERT_TRUE(resolve("blog"));
  const std::string path = std::string(kSitesPath) + "blog";
  struct Case {
    std::string_view name;
    std::optional<CplaneAnswer> answer;  // none: nothing listens
    // None means that no website event may appear at all.
    std::optional<std::string_view> logged;
  } cases[] = {
      {"non-2xx", CplaneAnswer{.status = 503}, "website: cplane resolve non-2xx"},
      {"unreadable document", CplaneAnswer{.status = 200, .body = R"({"project":"p1"})"}, std::nullopt},
      {"body stalls past the limit",
       CplaneAnswer{.status = 200, .body = R"({"project":"p1","bucket":"b9","prefix":"late"})", .body_stall = 7s},
       std::nullopt},
      {"no answer within the limit", CplaneAnswer{.hang = true}, "website: cplane resolve failed; keeping last-good"},
      {"trailer past the limits",
       CplaneAnswer{.raw = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nx-big: " +
                           std::string(70 * 1024, 't') + "\r\n\r\n"},
       "website: cplane resolve failed; keeping last-good"},
      {"refused connection", std::nullopt, "website: cplane resolve failed; keeping last-good"},
  };
  // Shares the cache filled through `state`, which is why the refused connection can still be
  // answered with v1.
  const WebsiteState dead = make_state(dead_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's answer, which would otherwise still be scripted for this path.
    cp->clear_scripts();
    if (c.answer) cp->script(path, *c.answer);
    *now += 10s;
    log::Capture capture;
    const auto got = resolve(c.answer ? state : dead, "blog");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->prefix, "v1");

    std::vector<log::Event> website_events;
    for (auto& e : capture.events())
      if (e.target == "quorv_s3::website") website_events.push_back(e);
    if (!c.logged) {
      EXPECT_TRUE(website_events.empty());
      continue;
    }
    ASSERT_EQ(website_events.size(), 1u);
    EXPECT_EQ(website_events[0].message, *c.logged);
    EXPECT_EQ(website_events[0].field("app"), "blog");
    // A bad status is logged at debug level with the status; a fetch that failed outright is a
    // warning carrying the error.
    if (c.answer && c.answer->status == 503) {
      EXPECT_EQ(website_events[0].level, log::Level::debug);
      EXPECT_EQ(website_events[0].field("status"), "503");
    } else {
      EXPECT_EQ(website_events[0].level, log::Level::warn);
      EXPECT_TRUE(website_events[0].field("error").has_value());
    }
  }
}

// The clock stands still between the two calls, yet both reach the control plane and both log: a
// 404 leaves no negative entry in the cache.
TEST_F(PointerCacheTest, AnUnknownSiteIsAskedForEveryTime) {
  log::Capture capture;
  EXPECT_FALSE(resolve("ghost"));
  EXPECT_FALSE(resolve("ghost"));
  EXPECT_EQ(fetches("ghost"), 2u);
  const auto events = capture.find("website: cplane resolve non-2xx");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("status"), "404");
}

// The id comes from an anonymous host header; it must not reshape the authenticated URL.
TEST_F(PointerCacheTest, TheAppIdIsOneEncodedPathSegment) {
  struct Case {
    std::string app;
    std::optional<std::string_view> target;  // none: never sent
  } cases[] = {
      {"blog", "/v1/object-storage/static-sites/blog"},
      {"a/b", "/v1/object-storage/static-sites/a%2Fb"},
      {"x?admin=1", "/v1/object-storage/static-sites/x%3Fadmin=1"},
      {"x#frag", "/v1/object-storage/static-sites/x%23frag"},
      {"100%", "/v1/object-storage/static-sites/100%25"},
      {"..", std::nullopt},
      {"a\tb", std::nullopt},
  };
  for (const auto& c : cases) {
    cp->clear_requests();
    resolve(c.app);
    const auto sent = cp->requests();
    // Escaping does not help with "..", since dots need no encoding and URL normalisation drops
    // such a segment together with its parent. It and the tab must therefore cause no request.
    if (!c.target) {
      EXPECT_TRUE(sent.empty()) << c.app;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.app;
    EXPECT_EQ(sent[0].target, *c.target);
  }
  // The cache keeps the raw id.
  cp->clear_requests();
  // The loop has already fetched this site and the clock has not moved, so an empty request log
  // means the raw id found the entry.
  EXPECT_EQ(resolve("a/b").value().prefix, "slash");
  EXPECT_TRUE(cp->requests().empty());
}

// Requests for one site that overlap share one fetch, for a known site and for an unknown one;
// the unknown one is asked for again once that fetch has ended.
TEST_F(PointerCacheTest, OverlappingResolvesShareOneFetch) {
  struct Case {
    std::string app;
    std::optional<std::string> prefix;  // none: no pointer
  } cases[] = {{"blog", "v1"}, {"ghost", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    cp->hold(std::string(kSitesPath));
    // Three layers: the outer optional is filled when the task ends, the Lookup tells an answer
    // from a refusal, and the optional inside it is the pointer.
    std::vector<std::shared_ptr<std::optional<WebsiteState::Lookup>>> got;
    for (int i = 0; i < 6; ++i) got.push_back(start(state.resolve(c.app)));
    // Waits for at least one held fetch, not exactly one, so that unshared fetches fail at the
    // count below and not here as a timeout.
    ASSERT_TRUE(run_until([&] { return cp->held() >= 1; }, 30s));
    cp->release(kSitesPath);
    ASSERT_TRUE(run_until([&] { return std::ranges::all_of(got, [](const auto& g) { return g->has_value(); }); }, 30s));
    EXPECT_EQ(fetches(c.app), 1u);
    for (const auto& g : got) {
      ASSERT_TRUE(g->value());
      ASSERT_EQ(g->value()->has_value(), c.prefix.has_value());
      if (c.prefix) {
        EXPECT_EQ((*g->value())->prefix, c.prefix);
      }
    }
  }
  EXPECT_FALSE(resolve("ghost"));
  EXPECT_EQ(fetches("ghost"), 2u);
}

// With the cap on control-plane calls taken, a site with a last good pointer is served from it
// and one without is refused as busy (nothing was learnt: it may well be active), without a fetch
// and without a log line per request: the cap logs its spell of refusals once.
TEST_F(PointerCacheTest, FetchesBeyondTheCallCapAreBusy) {
  AppState s3;
  s3.cplane_calls = CplaneCalls::create(1);
  auto made = WebsiteState::create(s3, "sites.test", cp->url(), cp->token(), cache);
  ASSERT_TRUE(made) << made.error();
  const WebsiteState& capped = *made;
  // Fills the shared cache and gives the single call slot back before the next fetch needs it.
  ASSERT_TRUE(resolve(capped, "blog"));
  *now += 10s;  // stale

  // "draft" has nothing cached, so its resolve must fetch; holding the answer keeps the only slot
  // taken.
  cp->hold(std::string(kSitesPath));
  auto held = start(capped.resolve("draft"));
  ASSERT_TRUE(run_until([&] { return cp->held() == 1; }, 30s));
  log::Capture capture;
  auto stale = start(capped.resolve("blog"));
  auto unknown = start(capped.resolve("nosuch"));
  // The second condition ends the wait early if a fetch slips past the cap, because it would be
  // held and its resolve would never finish.
  ASSERT_TRUE(run_until([&] { return (stale->has_value() && unknown->has_value()) || cp->held() > 1; }, 30s));
  ASSERT_TRUE(stale->has_value() && unknown->has_value()) << "a fetch reached the control plane";
  ASSERT_TRUE(stale->value());
  EXPECT_EQ(stale->value()->value_or(SitePointer{}).prefix, "v1");
  EXPECT_EQ(unknown->value(), std::unexpected(CplaneBusy{}));
  // The one fetch is the call that filled the cache.
  EXPECT_EQ(fetches("blog"), 1u);
  EXPECT_EQ(fetches("nosuch"), 0u);
  EXPECT_TRUE(capture.find("website: cplane resolve failed; keeping last-good").empty());

  // The held resolve was started on a local state, so it is left to finish before the test
  // returns.
  cp->release(kSitesPath);
  ASSERT_TRUE(run_until([&] { return held->has_value(); }, 30s));
}

}  // namespace
}  // namespace quorv::gw
