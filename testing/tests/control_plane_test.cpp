/*
 * Runs the fixture control plane and talks to it over real loopback sockets, so routing, token
 * checks and bodies are tested as a client would see them. The first three tests start it in this
 * process and change what it serves through its state, its scripts or a watched file. The last one
 * runs the built executable through Child and learns the port from the line it prints. All of them
 * send requests through http(), which opens a new connection for each exchange.
 */
#include "testing/control_plane.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <thread>

#include "child.h"

namespace quorv::testing {
namespace {

namespace asio = boost::asio;

// What http() could read of an answer; status stays 0 when too few bytes came back to hold a
// status line.
struct Reply {
  int status = 0;
  std::string body;
};

// A one-shot HTTP/1.1 exchange over a blocking socket.
Reply http(std::uint16_t port, std::string_view method, std::string_view target, std::string_view token,
           std::string_view body = "") {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // Connection: close makes the server end the stream after its answer, and the read below relies
  // on that to know where the answer stops.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: cp\r\nConnection: close\r\n";
  // An empty token leaves the header out altogether, which is how the tests make a request with no
  // credentials.
  if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  asio::write(s, asio::buffer(req));
  std::string all;
  // Reading until the peer closes ends with an end-of-file error even on success. Taking it in ec
  // keeps the call from throwing, and the bytes gathered so far are used whatever the error was.
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(all), ec);
  Reply r;
  // "HTTP/1.1 " is 9 characters, so in "HTTP/1.1 404 Not Found" the code is characters 9 to 11.
  // The size test makes sure those three exist before stoi sees them.
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  // The body is everything after the blank line, taken as it came, so a chunked answer would keep
  // its framing here.
  const auto cut = all.find("\r\n\r\n");
  if (cut != std::string::npos) r.body = all.substr(cut + 4);
  return r;
}

// One member for each kind of route. The key "AK/1" holds a slash so that its route has to decode
// %2F, and the spacing differs from the expected answers, which are compact JSON.
constexpr std::string_view kState = R"({
  "placement": {"pgCount": 1, "replicationFactor": 1, "blobPort": 1, "pgs": []},
  "settings": {"spec": {"objectDomains": ["s3.local"]}},
  "accessKeys": {"AK/1": {"accessKeyId": "AK/1", "secretAccessKey": "s", "project": "p"}},
  "projects": {"p": [{"spec": {"name": "b"}}]},
  "publicBuckets": {"b": {"project": "p"}},
  "staticSites": {"site1": {"project": "p", "bucket": "b", "prefix": "v1"}},
  "proxyCatalog": {"backends": []}
})";

TEST(ControlPlane, ServesEveryRouteFromItsState) {
  auto cp = std::move(*ControlPlane::start());
  ASSERT_TRUE(cp->set_state(kState));
  const auto t = cp->token();
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  } cases[] = {
      {"/v1/object-storage/placement", 200, R"({"pgCount":1,"replicationFactor":1,"blobPort":1,"pgs":[]})"},
      {"/v1/object-storage-settings", 200, R"({"spec":{"objectDomains":["s3.local"]}})"},
      {"/v1/object-storage/access-keys/AK%2F1", 200, R"({"accessKeyId":"AK/1","secretAccessKey":"s","project":"p"})"},
      {"/v1/object-storage/access-keys/AK", 404, ""},
      {"/v1/projects/p/buckets", 200, R"([{"spec":{"name":"b"}}])"},
      {"/v1/projects/other/buckets", 200, "[]"},
      {"/v1/object-storage/public-buckets/b", 200, R"({"project":"p"})"},
      {"/v1/object-storage/public-buckets/c", 404, ""},
      {"/v1/object-storage/static-sites/site1", 200, R"({"project":"p","bucket":"b","prefix":"v1"})"},
      {"/v1/object-storage-proxy/catalog?x=1", 200, R"({"backends":[]})"},
      {"/v1/unknown", 404, ""},
  };
  for (const auto& c : cases) {
    const auto r = http(cp->port(), "GET", c.target, t);
    EXPECT_EQ(r.status, c.status) << c.target;
    // An empty body in the table means that only the status is compared, as in the 404 rows.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage/placement", "").status, 401);
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage/placement", "wrong").status, 401);
  // The one catalog request carried "?x=1" but is counted under the bare path.
  EXPECT_EQ(cp->count("/v1/object-storage-proxy/catalog"), 1u);
  EXPECT_EQ(cp->requests().front().authorization, "Bearer test-token");
  // Without state members every route is 404.
  ASSERT_TRUE(cp->set_state("{}"));
  // The new state replaces the old one instead of merging into it, so the placement served above
  // is gone.
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage/placement", t).status, 404);
}

TEST(ControlPlane, ScriptsAndAdminEndpoint) {
  auto cp = std::move(*ControlPlane::start({.token = "tok"}));
  // Answers for one target play in the order they were added. The first is used up by a single
  // request, the second then takes over, and the third request still gets its 200. The second body
  // is broken JSON and must go out untouched.
  cp->script("/v1/object-storage/placement", {503, "first"}, true);
  cp->script("/v1/object-storage/placement", {200, "{not json"});
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage/placement", "tok").body, "first");
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage/placement", "tok").body, "{not json");
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage/placement", "tok").status, 200);

  cp->script("/slow", {.status = 200, .body = "late", .delay = std::chrono::milliseconds(100)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http(cp->port(), "GET", "/slow", "tok").body, "late");
  // Only a lower bound is checked, so a slow machine cannot fail this.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  cp->clear_scripts();

  EXPECT_EQ(http(cp->port(), "PUT", "/_admin/state", "tok", R"({"settings":{"spec":{}}})").status, 204);
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage-settings", "tok").body, R"({"spec":{}})");
  // Broken JSON is refused with 400, and the read that follows shows that the state from the PUT
  // is still in place.
  EXPECT_EQ(http(cp->port(), "POST", "/_admin/state", "tok", "[").status, 400);
  EXPECT_EQ(http(cp->port(), "GET", "/_admin/state", "tok").body, R"({"settings":{"spec":{}}})");
  EXPECT_EQ(http(cp->port(), "PUT", "/_admin/state", "", "{}").status, 401);
}

TEST(ControlPlane, StateFileIsWatched) {
  // The process id keeps test runs in parallel from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("cp-state-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".json");
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // server starts and reads it.
  std::ofstream(path) << R"({"settings":{"spec":{"objectDomains":["one"]}}})";
  auto cp = std::move(*ControlPlane::start({.state_file = path, .watch_interval = std::chrono::milliseconds(20)}));
  EXPECT_EQ(http(cp->port(), "GET", "/v1/object-storage-settings", cp->token()).body,
            R"({"spec":{"objectDomains":["one"]}})");
  // A later write with a new modification time is picked up; a broken one keeps the last state.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(path) << R"({"settings":{"spec":{"objectDomains":["two"]}}})";
  // The time is set a second ahead so that it differs from the first write even where file times
  // are coarse.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1));
  // The watcher runs on its own schedule, so the test polls until the new value shows; the
  // deadline turns a missed change into a failure instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (http(cp->port(), "GET", "/v1/object-storage-settings", cp->token()).body.find("two") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(path) << "{broken";
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
  // Several 20 ms watch intervals pass here, enough for the broken file to be noticed before the
  // last good state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(http(cp->port(), "GET", "/v1/object-storage-settings", cp->token()).body.find("two"), std::string::npos);
  std::filesystem::remove(path);
  // With the file removed, start itself must fail.
  EXPECT_FALSE(ControlPlane::start({.state_file = path}));
}

TEST(ControlPlane, ExecutableServesItsStateFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("cp-bin-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".json");
  std::ofstream(path) << kState;
  // Port 0 lets the system pick a free one. If an assertion below returns early, the destructor of
  // child still stops the process.
  Child child({QUORV_CONTROL_PLANE_BIN, "--port", "0", "--token", "dev", "--state", path.string()});
  const std::string text = child.first_line();
  ASSERT_TRUE(text.starts_with("listening on http://127.0.0.1:")) << text;
  // The port is what follows the last colon of the printed address.
  const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  EXPECT_EQ(http(port, "GET", "/v1/object-storage/public-buckets/b", "dev").body, R"({"project":"p"})");
  // Zero means the program caught SIGTERM and exited normally; death by the signal would give -1.
  EXPECT_EQ(child.stop(), 0);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorv::testing
