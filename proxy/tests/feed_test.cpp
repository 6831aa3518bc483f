/*
 * Checks how the proxy fetches its catalog from the control plane and swaps it into a shared
 * CatalogHandle. The first test calls fetch_and_swap directly, one fetch at a time, to compare
 * exact error texts; the others run the periodic task on a thread of its own and watch the handle,
 * the log and the request count from outside. The rule behind most cases is that a failed fetch
 * leaves the last good catalog in place. Answers have to be scripted and the log capture opened
 * before the fetch they concern.
 */
#include "proxy/feed.h"

#include "base/log.h"
#include "testing/control_plane.h"
#include "testing/run.h"
#include "testing/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace quorv::proxy {
namespace {

using namespace std::chrono_literals;
using testing::CplaneAnswer;
using testing::ControlPlane;

// Used both as the expected request target and as the key under which answers are scripted and
// requests counted.
constexpr std::string_view kPath = "/v1/object-storage-proxy/catalog";

// Doubled braces are fmt's escape for literal ones; the single {} takes the bucket name, by which
// tests tell one document from another. The document holds one bucket and two keys.
std::string catalog_doc(std::string_view bucket) {
  return fmt::format(
      R"({{"backends":[{{"id":"b1","endpoint":"https://s3.example.test","region":"r","accessKey":"PK","secretKey":"PS"}}],)"
      R"("buckets":[{{"name":"{}","project":"p","backend":"b1","physicalName":"phys"}}],)"
      R"("keys":[{{"accessKey":"AK","secret":"S","project":"p"}},{{"accessKey":"AK2","secret":"S","project":"p"}}]}})",
      bucket);
}

std::unique_ptr<ControlPlane> start_cplane() {
  auto cp = ControlPlane::start();
  EXPECT_TRUE(cp) << cp.error();
  return std::move(*cp);
}

// Starts from a valid catalog without buckets, so a lookup that finds one proves that a swap has
// happened.
std::shared_ptr<CatalogHandle> empty_handle() {
  return std::make_shared<CatalogHandle>(*Catalog::from_feed(CatalogFeed{}));
}

HttpClient client() { return *HttpClient::create(); }

TEST(CatalogFeed, RefreshOutcomes) {
  auto cp = start_cplane();
  const HttpClient http = client();
  auto handle = empty_handle();
  // The limit ends the hung and the slow answer; every other one must come within it on a loaded
  // machine.
  const feed::FeedLimits limits{3000ms, 4096};
  // An empty base stands for the control plane's own URL; only the trailing-slash case passes
  // another.
  const auto refresh = [&](std::string base = {}) {
    return testing::run_sync(feed::fetch_and_swap(http, *handle, base.empty() ? cp->url() : base, cp->token(), limits));
  };

  // A good document replaces the catalog and says how much it holds; trailing "/" of the base
  // collapse into the one before "v1".
  ASSERT_TRUE(cp->set_state(fmt::format(R"({{"proxyCatalog":{}}})", catalog_doc("photos"))));
  {
    // Opened before the refresh, since the event is written during it.
    log::Capture capture;
    auto ok = refresh(cp->url() + "///");
    ASSERT_TRUE(ok) << ok.error();
    const auto events = capture.find("object-storage proxy catalog refreshed from the cplane");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "quorv_s3_proxy::feed");
    EXPECT_EQ(events[0].field("buckets"), "1");
    EXPECT_EQ(events[0].field("keys"), "2");
  }
  const auto requests = cp->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_EQ(requests[0].authorization, "Bearer " + cp->token());
  // Kept as the reference for the rest of the test: after each failed refresh the handle must
  // still give this very snapshot.
  const auto good = handle->snapshot();
  ASSERT_NE(good->bucket("photos"), nullptr);

  // Each \xe2 opens a three-byte sequence that is not continued, so each becomes one U+FFFD. The
  // quoted text is limited to 200 characters: 150 letters and 50 replacements.
  const std::string long_text = std::string(150, 'a') + std::string(100, '\xe2') ;  // invalid UTF-8 tail
  // The 200th character is the first euro sign, three bytes long. A cut after 200 bytes would
  // split it; a cut after 200 characters keeps it whole and drops the second one.
  const std::string euros = std::string(199, 'e') + "\u20ac\u20ac and more";
  struct Case {
    std::string name;
    CplaneAnswer answer;
    std::string expect;  // exact, or a part when it starts with "~"
  };
  // Refusals quote the status and the start of the body; if that body exceeds the 4096-byte cap,
  // as 5000 bytes do, the status is still reported, with no text after it. A 201 counts as
  // success, so its document fails on its shape and not on its status. The slow answer is a good
  // document delayed by 8000 ms, well past the 3000 ms limit.
  const std::vector<Case> cases = {
      {"server error", {500, std::string(1000, 'x')}, "catalog feed answered 500 Internal Server Error: " + std::string(200, 'x')},
      {"characters, not bytes", {503, euros}, "catalog feed answered 503 Service Unavailable: " + std::string(199, 'e') + "\u20ac"},
      {"invalid UTF-8 replaced", {500, long_text},
       "catalog feed answered 500 Internal Server Error: " + std::string(150, 'a') + [] {
         // 200 characters less the 150 letters leaves 50 replacements.
         std::string r;
         for (int i = 0; i < 50; ++i) r += "\ufffd";
         return r;
       }()},
      {"redirect", {302, "see elsewhere"}, "catalog feed answered 302 Found: see elsewhere"},
      {"unknown status", {599, "odd"}, "catalog feed answered 599 <unknown status code>: odd"},
      {"refusal over the cap", {503, std::string(5000, 'x')}, "catalog feed answered 503 Service Unavailable: "},
      {"not JSON", {200, "{not json"}, "error decoding response body"},
      {"empty body", {200, ""}, "error decoding response body"},
      {"wrong shape", {201, R"({"backends":[],"buckets":[]})"}, "error decoding response body"},
      {"refused document", {200, R"({"backends":[],"buckets":[{"name":"x","project":"p","backend":"gone","physicalName":"x"}],"keys":[]})"},
       "bucket 'x' references unknown backend 'gone'"},
      {"document over the cap", {200, std::string(5000, ' ') + "{}"}, "~exceeds 4096 bytes"},
      {"hung answer", {200, "", 0ms, true}, "~timed out"},
      {"slow answer", {200, catalog_doc("late"), 8000ms}, "~timed out"},
  };
  for (const Case& c : cases) {
    cp->script(std::string(kPath), c.answer, true);
    auto got = refresh();
    ASSERT_FALSE(got) << c.name;
    if (c.expect.starts_with("~"))
      EXPECT_NE(got.error().find(c.expect.substr(1)), std::string::npos) << c.name << ": " << got.error();
    else
      EXPECT_EQ(got.error(), c.expect) << c.name;
    EXPECT_EQ(handle->snapshot(), good) << c.name << ": the last good catalog stays";
  }

  // With nothing listening any more, the error comes from the transport and has to name the full
  // URL that was tried.
  cp->stop();
  auto down = refresh();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("request to " + cp->url() + std::string(kPath) + " failed:")) << down.error();
  EXPECT_EQ(handle->snapshot(), good);
}

// Runs the feed task on a thread of its own until the test ends.
class FeedRunner {
 public:
  // The task is spawned before the thread starts, because io_context::run() returns at once when
  // it finds no work.
  FeedRunner(const ControlPlane& cp, std::shared_ptr<CatalogHandle> handle, std::chrono::milliseconds interval,
             feed::FeedLimits limits) {
    boost::asio::co_spawn(io_, feed::run(client(), std::move(handle), cp.url(), cp.token(), interval, limits),
                          boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return without waiting for the interval timer, which may be an hour away.
  // The join must follow: destroying a joinable std::thread ends the process, and the thread still
  // uses io_ until it returns.
  ~FeedRunner() {
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
};

using quorv::testing::eventually;

TEST(CatalogFeed, FirstFetchAtOnceThenOneIntervalAfterEach) {
  auto cp = start_cplane();
  ASSERT_TRUE(cp->set_state(fmt::format(R"({{"proxyCatalog":{}}})", catalog_doc("photos"))));
  auto handle = empty_handle();
  // With an interval of an hour, a catalog that shows up soon can only come from a fetch made at
  // the start.
  FeedRunner runner(*cp, handle, std::chrono::hours(1), {});
  EXPECT_TRUE(eventually([&] { return handle->snapshot()->bucket("photos") != nullptr; }));
  // Gives a wrongly early second fetch time to show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cp->count(kPath), 1u) << "the next fetch waits an interval";
}

TEST(CatalogFeed, KeepsTheLastGoodCatalogAndRecovers) {
  auto cp = start_cplane();
  ASSERT_TRUE(cp->set_state(fmt::format(R"({{"proxyCatalog":{}}})", catalog_doc("photos"))));
  auto handle = empty_handle();
  // Opened before the runner starts so that the first refresh and the first warning are not
  // missed.
  log::Capture capture;
  // These answers are served in the order given, then the state document with "photos" takes over.
  // That makes one refresh for "first", four warnings and a second refresh, which is why the wait
  // below asks for "photos" and at least two refresh events.
  cp->script(std::string(kPath), {200, catalog_doc("first")}, true);
  cp->script(std::string(kPath), {500, "down"}, true);
  cp->script(std::string(kPath), {302, ""}, true);
  cp->script(std::string(kPath), {200, "garbage"}, true);
  cp->script(std::string(kPath), {200, "", 0ms, true}, true);  // hung: must not stop later refreshes
  // The limit ends the hung answer; the scripted ones before it must come within it.
  FeedRunner runner(*cp, handle, 20ms, {3000ms, 16u << 20});

  // The catalog is swapped in before its INFO event is written: wait for the event too.
  EXPECT_TRUE(eventually([&] {
    return handle->snapshot()->bucket("photos") != nullptr &&
           capture.find("object-storage proxy catalog refreshed from the cplane").size() >= 2u;
  }));
  const auto warnings = capture.find("catalog feed failed; keeping the last-good catalog");
  // At least four, as the indexes below need; the order of the warnings follows the order of the
  // scripted failures.
  ASSERT_GE(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].field("error"), "catalog feed answered 500 Internal Server Error: down");
  EXPECT_EQ(warnings[1].field("error"), "catalog feed answered 302 Found: ");
  EXPECT_EQ(warnings[2].field("error"), "error decoding response body");
  EXPECT_NE(warnings[3].field("error").value_or("").find("timed out"), std::string::npos);
  EXPECT_EQ(warnings[0].target, "quorv_s3_proxy::feed");
}

TEST(CatalogFeed, FetchesNeverOverlap) {
  auto cp = start_cplane();
  cp->script(std::string(kPath), {200, catalog_doc("slow"), 300ms});
  auto handle = empty_handle();
  // Read before the runner exists and again after it is gone, so the measured time covers its
  // whole life and the bound derived from it cannot be too low on a slow machine.
  const auto start = std::chrono::steady_clock::now();
  {
    FeedRunner runner(*cp, handle, 10ms, {});
    std::this_thread::sleep_for(1000ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Each fetch takes 300 ms and the next starts 10 ms after it ends; overlapping fetches would
  // have sent one every 10 ms.
  const auto most = static_cast<std::size_t>(elapsed / 310ms) + 1;
  EXPECT_GE(cp->count(kPath), 1u);
  // The division rounds down and the 1 added covers a fetch still under way: a run of 1000 ms
  // gives 1000 / 310 = 3, so at most 4 requests.
  EXPECT_LE(cp->count(kPath), most);
}

}  // namespace
}  // namespace quorv::proxy
