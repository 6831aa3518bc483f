#include "gateway/cplane/placement.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.h"
#include "support/cplane_fixture.h"

namespace quorv::gw {
namespace {

using quorv::testing::CplaneAnswer;
using testing::CplaneTest;

std::string doc(std::string_view pg_count, std::string_view pgs, std::string_view extra = "") {
  return fmt::format(R"({{"pgCount":{},"replicationFactor":3,"blobPort":7000,"pgs":[{}]{}}})", pg_count, pgs, extra);
}

TEST(Placement, Conversion) {
  struct Case {
    std::string_view name;
    std::string body;
    std::uint32_t pg_count;
    std::vector<std::vector<std::string>> replicas;
    std::vector<std::uint64_t> epochs;
  } cases[] = {
      {"count 0 gives one unplaced group", doc("0", ""), 1, {{}}, {0}},
      {"negative count gives one group", doc("-3", R"({"index":0,"epoch":2,"replicas":["a:1"]})"), 1, {{"a:1"}}, {2}},
      {"gaps and out-of-range indexes",
       doc("4", R"({"index":1,"epoch":1,"replicas":["a:1","b:1"]},{"index":7,"epoch":1,"replicas":["c:1"]})"),
       4,
       {{}, {"a:1", "b:1"}, {}, {}},
       {0, 1, 0, 0}},
      {"index -1 is dropped", doc("2", R"({"index":-1,"epoch":1,"replicas":["a:1"]})"), 2, {{}, {}}, {0, 0}},
      {"the later of two elements wins",
       doc("2", R"({"index":1,"epoch":4,"replicas":["a:1"]},{"index":1,"epoch":9,"replicas":["b:1"]})"),
       2,
       {{}, {"b:1"}},
       {0, 9}},
      {"epochs of 0 and below are 0",
       doc("3", R"({"index":0,"epoch":-5,"replicas":["a:1"]},{"index":1,"epoch":0,"replicas":["a:1"]},)"
                R"({"index":2,"epoch":9,"replicas":["a:1"]})"),
       3,
       {{"a:1"}, {"a:1"}, {"a:1"}},
       {0, 0, 9}},
      {"other keys are ignored", doc("1", R"({"index":0,"epoch":1,"replicas":[],"zone":"x"})", R"(,"note":[1])"), 1, {{}},
       {1}},
  };
  for (const auto& c : cases) {
    auto p = parse_placement(c.body);
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(p->pg_count, c.pg_count) << c.name;
    EXPECT_EQ(p->replicas, c.replicas) << c.name;
    EXPECT_EQ(p->epochs, c.epochs) << c.name;
  }
  EXPECT_FALSE(parse_placement(doc("0", ""))->placed());
  EXPECT_TRUE(parse_placement(doc("4", R"({"index":3,"epoch":1,"replicas":["a:1"]})"))->placed());
}

TEST(Placement, UnreadableDocuments) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view error_part;
  } cases[] = {
      {"no blobPort", R"({"pgCount":1,"replicationFactor":3,"pgs":[]})", "missing field `blobPort`"},
      {"replicationFactor as text", R"({"pgCount":1,"replicationFactor":"3","blobPort":1,"pgs":[]})", "invalid type"},
      {"fraction", doc("1.5", ""), "invalid type"},
      {"beyond 64 bits", doc("9223372036854775808", ""), "invalid type"},
      {"key twice", R"({"pgCount":1,"pgCount":2,"replicationFactor":3,"blobPort":1,"pgs":[]})", "duplicate field"},
      {"key twice in a group", doc("1", R"({"index":0,"index":0,"epoch":1,"replicas":[]})"), "duplicate field"},
      {"not an object", "[1]", "expected struct PlacementDto"},
      {"group not an object", doc("1", "7"), "expected struct PgDto"},
      {"replica not a text", doc("1", R"({"index":0,"epoch":1,"replicas":[5]})"), "invalid type"},
      {"not JSON", "{", ""},
      {"count above the limit", doc("1048577", ""), "above the limit"},
      {"count of 2^32-1", doc("4294967295", ""), "above the limit"},
  };
  for (const auto& c : cases) {
    auto p = parse_placement(c.body);
    ASSERT_FALSE(p) << c.name;
    EXPECT_NE(p.error().find(c.error_part), std::string::npos) << c.name << ": " << p.error();
  }
  auto largest = parse_placement(doc("1048576", ""));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->pg_count, 1048576u);
}

class PlacementTest : public CplaneTest {
 protected:
  // The default limits, which answers on a loaded machine stay well within.
  HttpClient client = *HttpClient::create();
  static constexpr std::string_view kPath = "/v1/object-storage/placement";
};

TEST_F(PlacementTest, FetchUsesTheBaseUrlAsConfigured) {
  set_state(fmt::format(R"({{"placement":{}}})", doc("1", R"({"index":0,"epoch":1,"replicas":["a:1"]})")));
  auto p = run(fetch_placement(client, cp->url(), cp->token()));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->placed());
  // A trailing slash is kept, so the path doubles it.
  auto slash = run(fetch_placement(client, cp->url() + "/", cp->token()));
  EXPECT_FALSE(slash);
  EXPECT_EQ(cp->requests().back().target, "//v1/object-storage/placement");

  cp->script(std::string(kPath), CplaneAnswer{503, "{}"});
  EXPECT_FALSE(run(fetch_placement(client, cp->url(), cp->token())));
  cp->script(std::string(kPath), CplaneAnswer{200, "not json"});
  EXPECT_FALSE(run(fetch_placement(client, cp->url(), cp->token())));
  EXPECT_FALSE(run(fetch_placement(client, dead_url(), cp->token())));
}

TEST_F(PlacementTest, StartupWaitsForAPlacedDocument) {
  cp->script(std::string(kPath), CplaneAnswer{503, "down"}, true);
  cp->script(std::string(kPath), CplaneAnswer{200, doc("2", "")}, true);
  set_state(fmt::format(R"({{"placement":{}}})", doc("2", R"({"index":1,"epoch":3,"replicas":["a:1"]})")));
  log::Capture capture;
  auto p = run(wait_for_placement(client, cp->url(), cp->token(), {40, std::chrono::milliseconds(10)}));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->epochs, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(cp->count(kPath), 3u);
  const auto warns = capture.find("fetching placement from cplane");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "quorv_s3");
  EXPECT_EQ(warns[0].field("attempt"), "1");
  EXPECT_TRUE(warns[0].field("error"));
  const auto infos = capture.find("cplane has not placed object PGs yet; retrying");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].field("attempt"), "2");
}

TEST_F(PlacementTest, StartupGivesUpAfterItsAttempts) {
  cp->script(std::string(kPath), CplaneAnswer{.hang = true});
  // A short limit, so that each attempt at the hung control plane ends soon.
  HttpClient impatient = *HttpClient::create(HttpLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
  auto p = run(wait_for_placement(impatient, cp->url(), cp->token(), {3, std::chrono::milliseconds(5)}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "no object-storage placement available from the cplane");
  EXPECT_EQ(cp->count(kPath), 3u);
}

TEST_F(PlacementTest, RefreshKeepsTheLastGoodSnapshot) {
  const PlacementHandle handle(*parse_placement(doc("1", R"({"index":0,"epoch":1,"replicas":["old:1"]})")));
  const auto first = handle.current();
  cp->script(std::string(kPath), CplaneAnswer{500, "x"}, true);
  cp->script(std::string(kPath), CplaneAnswer{200, doc("1", "")}, true);
  set_state(fmt::format(R"({{"placement":{}}})", doc("1", R"({"index":0,"epoch":2,"replicas":["new:1"]})")));
  log::Capture capture;
  // The pause is long enough for the checks to fall between two attempts.
  handle.spawn_refresh(io.get_executor(), cp->url(), cp->token(), std::chrono::milliseconds(200), client);
  ASSERT_TRUE(run_until([&] { return !capture.find("placement refresh returned no placed PGs; keeping last-good").empty(); }));
  EXPECT_EQ(handle.current(), first);
  EXPECT_EQ(capture.find("placement refresh failed; keeping last-good").size(), 1u);
  EXPECT_EQ(cp->count(kPath), 2u);
  ASSERT_TRUE(run_until([&] { return handle.current()->replicas[0] == std::vector<std::string>{"new:1"}; }));
  // The snapshot taken earlier is unchanged.
  EXPECT_EQ(first->replicas[0], std::vector<std::string>{"old:1"});
  // An identical answer still replaces the snapshot.
  const auto now = handle.current();
  ASSERT_TRUE(run_until([&] { return handle.current() != now; }));
  EXPECT_EQ(*handle.current()->replicas[0].begin(), "new:1");
}

}  // namespace
}  // namespace quorv::gw
