/*
 * Checks the object-domain list from raw text to live use: cleaning up names, reading the settings
 * document, fetching it over HTTP, and keeping the result in a DomainHandle. A handle built with
 * domains is pinned and keeps them, while one built empty takes what the control plane reports.
 * The handle tests read current() and the captured log lines to see which polls changed the list.
 */
#include "gateway/cplane/domains.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/cplane_fixture.h"

namespace quorv::gw {
namespace {

using quorv::testing::CplaneAnswer;
using testing::CplaneTest;

// Each name loses surrounding whitespace, Unicode spaces included, then its trailing dots, and has
// only its ASCII letters lowercased. Names left empty are dropped, and of equal names the first
// keeps its place.
TEST(Domains, Normalize) {
  // The two steps run once, in that order: " . . " is trimmed to ". .", then loses its last dot
  // and becomes ". ", whose space stays. The second input ends up the same and is dropped as a
  // duplicate.
  struct Case {
    DomainList in;
    DomainList want;
  } cases[] = {
      {{"  S3.Example.COM.  ", "s3.example.com", "", "..", "Objects.Example.Net"}, {"s3.example.com", "objects.example.net"}},
      {{".lead.example.", "in.ner.example"}, {".lead.example", "in.ner.example"}},
      {{" . . ", ". ."}, {". "}},
      {{"\u00a0host.example\u2003", "host.example..."}, {"host.example"}},
      {{"\u00c9COLE.example"}, {"\u00c9cole.example"}},
      {{"b", "a", "B"}, {"b", "a"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want);
}

TEST(Domains, SettingsDocument) {
  EXPECT_EQ(parse_settings(R"({"spec":{"objectDomains":["A.example."]},"kind":"x"})"), DomainList{"a.example"});
  // An absent objectDomains means no domains, whereas an explicit null is an error in the table
  // below.
  EXPECT_EQ(parse_settings(R"({"spec":{}})"), DomainList{});
  // Repeated fields are refused here, unlike in the bucket list, where the later name wins.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({})", "missing field `spec`"},
      {R"({"spec":{"objectDomains":null}})", "invalid type"},
      {R"({"spec":{"objectDomains":[1]}})", "invalid type"},
      {R"({"spec":{"objectDomains":[],"objectDomains":[]}})", "duplicate field"},
      {R"({"spec":{},"spec":{}})", "duplicate field"},
      {R"([])", "expected struct Envelope"},
      {R"({"spec":[]})", "expected struct Spec"},
      {R"(nope)", ""},
  };
  for (const auto& [body, part] : bad) {
    auto r = parse_settings(body);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find(part), std::string::npos) << body << ": " << r.error();
  }
}

class DomainsTest : public CplaneTest {
 protected:
  // The default limits, which answers on a loaded machine stay well within.
  HttpClient client = *HttpClient::create();
  static constexpr std::string_view kPath = "/v1/object-storage-settings";
};

TEST_F(DomainsTest, FetchStripsTrailingSlashesAndNamesTheStatus) {
  set_state(R"({"settings":{"spec":{"objectDomains":["S3.Local"]}}})");
  auto r = run(fetch_domains(client, cp->url() + "//", cp->token()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, DomainList{"s3.local"});
  // Without the stripping, the target would begin with extra slashes and differ from kPath.
  EXPECT_EQ(cp->requests().back().target, kPath);

  cp->script(std::string(kPath), CplaneAnswer{404, ""});
  auto missing = run(fetch_domains(client, cp->url(), cp->token()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), cp->url() + "/v1/object-storage-settings returned 404 Not Found");
}

TEST_F(DomainsTest, PinnedDomainsIgnoreTheControlPlane) {
  set_state(R"({"settings":{"spec":{"objectDomains":["cp.example"]}}})");
  DomainHandle handle({"Pinned.Example"});
  EXPECT_TRUE(handle.pinned());
  log::Capture capture;
  // Startup still asks the control plane when pinned, so that the log can show the ignored setting
  // beside the pinned one.
  run(handle.load_at_startup(client, cp->url(), cp->token()));
  EXPECT_EQ(*handle.current(), DomainList{"Pinned.Example"});  // kept exactly as configured
  const auto info = capture.find("QUORV_S3_DOMAIN pins the object domains; ignoring the platform setting");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("pinned"), R"(["Pinned.Example"])");
  EXPECT_EQ(info[0].field("from_cplane"), R"(["cp.example"])");

  handle.spawn_refresh(io.get_executor(), client, cp->url(), cp->token(), std::chrono::milliseconds(5));
  EXPECT_EQ(capture.find("object domains pinned by QUORV_S3_DOMAIN; not polling the control plane").size(), 1u);
  io.run_for(std::chrono::milliseconds(50));
  // The one request is the startup load. A poll every 5 ms would have added several more within
  // the 50 ms.
  EXPECT_EQ(cp->count(kPath), 1u);
}

TEST_F(DomainsTest, StartupFailureKeepsPathStyle) {
  DomainHandle handle({});
  log::Capture capture;
  // The failure is logged, not returned, and the list stays empty, so startup goes on.
  run(handle.load_at_startup(client, dead_url(), "t"));
  EXPECT_TRUE(handle.current()->empty());
  EXPECT_EQ(capture.find("could not read the object domains from the cplane at startup; starting path-style only").size(), 1u);
}

TEST_F(DomainsTest, RefreshStoresChangesOnly) {
  set_state(R"({"settings":{"spec":{"objectDomains":["a.example"]}}})");
  DomainHandle handle({});
  EXPECT_FALSE(handle.pinned());
  log::Capture capture;
  handle.spawn_refresh(io.get_executor(), client, cp->url(), cp->token(), std::chrono::milliseconds(10));
  ASSERT_TRUE(run_until([&] { return cp->count(kPath) >= 3; }));
  EXPECT_EQ(*handle.current(), DomainList{"a.example"});
  const auto updates = capture.find("object domains updated from the control plane");
  // Three or more polls brought the same list, yet only the first, which changed it from empty,
  // counts as an update.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].field("domains"), R"(["a.example"])");

  // A failure keeps the list; an absent list empties it.
  cp->script(std::string(kPath), CplaneAnswer{200, R"({"spec":)"}, true);
  set_state(R"({"settings":{"spec":{}}})");
  ASSERT_TRUE(run_until([&] { return handle.current()->empty(); }));
  EXPECT_EQ(capture.find("object-domain refresh failed; keeping last-good").size(), 1u);
  // The updates are empty to a.example and a.example to empty; the failed poll between them adds
  // none.
  EXPECT_EQ(capture.find("object domains updated from the control plane").size(), 2u);
}

}  // namespace
}  // namespace quorv::gw
