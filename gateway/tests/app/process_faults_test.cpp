// The quorv-s3 executable under faults of its surroundings: blob replicas down, hung or failing,
// the control plane gone, an object index that cannot write, and the gateway itself killed while
// clients write. QUORV_S3_LONG_FAULT_TESTS=1 runs the crash test longer, with more kills.
#include "support/process_harness.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "base/crypto.h"
#include "testing/s3_client.h"
#include "testing/eventually.h"

namespace quorv::gw {
namespace {

using namespace std::chrono_literals;
using quorv::testing::BlobFault;
using quorv::testing::BlobOp;
using quorv::testing::HttpResponse;
using quorv::testing::S3Client;
using quorv::testing::S3Request;
using testing::Gateway;
using testing::free_port;
using testing::kListening;

class ProcessFaultsTest : public testing::ProcessFixture {
 protected:
  // A gateway whose maintenance runs a pass every second; sets the port it listens on.
  std::unique_ptr<Gateway> start_with_maintenance(std::uint16_t& port) {
    auto gw = testing::start_gateway(
        [&] {
          auto e = env(port = free_port());
          e["QUORV_S3_MAINTENANCE_SECS"] = "1";
          return e;
        },
        dir_.path() / "gw.log");
    EXPECT_TRUE(gw->wait_for(kListening)) << gw->output();
    return gw;
  }
};

S3Client client(std::uint16_t port, std::string access_key = "AKDEV", std::string secret = "dev-secret",
                std::string domain = {}) {
  const auto addressing =
      domain.empty() ? quorv::testing::Addressing::Path : quorv::testing::Addressing::VirtualHost;
  quorv::testing::Endpoint endpoint{"127.0.0.1", port, std::move(domain), addressing};
  return S3Client(std::move(endpoint), {std::move(access_key), std::move(secret)});
}

HttpResponse must(std::expected<HttpResponse, quorv::testing::HttpError> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? std::move(*r) : HttpResponse{};
}

HttpResponse put(S3Client& c, std::string key, std::string_view body) {
  return must(c.send({.method = "PUT", .bucket = "b1", .key = std::move(key)}, body));
}
HttpResponse get(S3Client& c, std::string key) {
  return must(c.send({.method = "GET", .bucket = "b1", .key = std::move(key)}));
}

std::string quoted_md5(std::string_view body) { return "\"" + hex_lower(md5(body)) + "\""; }

std::string error_code(const HttpResponse& r) {
  const auto from = r.body.find("<Code>");
  const auto to = r.body.find("</Code>");
  return from == std::string::npos || to == std::string::npos ? "" : r.body.substr(from + 6, to - from - 6);
}

// Every <Key> of a listing, following continuation tokens.
std::vector<std::string> list_keys(S3Client& c, const std::string& prefix) {
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    S3Request req{.method = "GET", .bucket = "b1", .query = {{"list-type", "2"}, {"prefix", prefix}}};
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    const HttpResponse r = must(c.send(req));
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200) return keys;
    for (std::size_t at = 0; (at = r.body.find("<Key>", at)) != std::string::npos;) {
      const auto end = r.body.find("</Key>", at);
      keys.push_back(r.body.substr(at + 5, end - at - 5));
      at = end;
    }
    const auto t = r.body.find("<NextContinuationToken>");
    if (t == std::string::npos) return keys;
    const auto e = r.body.find("</NextContinuationToken>", t);
    token = r.body.substr(t + 23, e - t - 23);
  }
}

using quorv::testing::eventually;

// The (pg, blob) pairs that reached any replica as a Put.
std::set<std::pair<std::uint32_t, blobwire::Uuid>> stored_blobs(
    const std::vector<std::unique_ptr<quorv::testing::BlobServer>>& blobs) {
  std::set<std::pair<std::uint32_t, blobwire::Uuid>> out;
  for (const auto& b : blobs) {
    for (const auto& r : b->requests()) {
      if (r.op == BlobOp::Put) out.emplace(r.pg, r.blob);
    }
  }
  return out;
}

TEST_F(ProcessFaultsTest, OneReplicaDownOrFailingWritesAndReadsGoOnAndMaintenanceRepairs) {
  std::uint16_t port = 0;
  const auto gw = start_with_maintenance(port);
  S3Client c = client(port);

  struct Case {
    const char* name;
    std::size_t replica;
    BlobFault fault;
    std::optional<BlobOp> only;
  };
  // Reads ask the replicas in placement order, so the failing first replica is the one a GET
  // must get past; a replica hung on reads would hold each GET for the blob client's idle limit.
  const Case cases[] = {
      {"all replicas well", 0, BlobFault::None, std::nullopt},
      {"first replica stopped", 0, BlobFault::Refuse, std::nullopt},
      {"first replica answering errors", 0, BlobFault::ServerError, std::nullopt},
      {"first replica closing connections", 0, BlobFault::Close, std::nullopt},
      {"second replica hung on writes", 1, BlobFault::Hang, BlobOp::Put},
  };
  const std::string body = quorv::testing::pattern(300 * 1024, 7);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    blobs_[k.replica]->set_fault(k.fault, k.only);
    const std::string key = "one-down/" + std::to_string(&k - cases);
    const HttpResponse p = put(c, key, body);
    EXPECT_EQ(p.status, 200u) << p.body;
    EXPECT_EQ(p.header("etag").value_or(""), quoted_md5(body));
    const HttpResponse g = get(c, key);
    EXPECT_EQ(g.status, 200u);
    EXPECT_TRUE(g.body == body);
    blobs_[k.replica]->set_fault(BlobFault::None);
  }

  // Every copy missing from a replica that was down is written back by maintenance. Passes come
  // every second but may each take long on a loaded machine: the wait is not about speed.
  const auto written = stored_blobs(blobs_);
  ASSERT_FALSE(written.empty());
  const bool repaired = eventually(
      [&] {
        for (const auto& [pg, blob] : written) {
          for (const auto& b : blobs_) {
            if (!b->holds(pg, blob)) return false;
          }
        }
        return true;
      },
      120s, 100ms);
  EXPECT_TRUE(repaired) << gw->output();
}

TEST_F(ProcessFaultsTest, TwoReplicasDownFailsThePutAndLeavesNoObject) {
  std::uint16_t port = 0;
  const auto gw = start_with_maintenance(port);
  S3Client c = client(port);

  blobs_[0]->set_fault(BlobFault::Refuse);
  blobs_[2]->set_fault(BlobFault::ServerError);
  const HttpResponse p = put(c, "two-down/k", quorv::testing::pattern(100 * 1024, 3));
  EXPECT_EQ(p.status, 500u);
  EXPECT_EQ(error_code(p), "InternalError") << p.body;
  EXPECT_NE(p.body.find("<Message>failed to store object data: blob "), std::string::npos) << p.body;
  EXPECT_NE(p.body.find("only 1/3 replicas acked (quorum 2); errors: ["), std::string::npos) << p.body;
  EXPECT_EQ(get(c, "two-down/k").status, 404u);
  EXPECT_EQ(list_keys(c, "two-down/"), std::vector<std::string>{});

  // Once they are back, writes work again and the one stray copy is reclaimed.
  blobs_[0]->set_fault(BlobFault::None);
  blobs_[2]->set_fault(BlobFault::None);
  const auto strays = stored_blobs(blobs_);
  ASSERT_FALSE(strays.empty());
  EXPECT_EQ(put(c, "two-down/k", "back").status, 200u);
  EXPECT_EQ(get(c, "two-down/k").body, "back");
  const bool reclaimed = eventually(
      [&] {
        for (const auto& [pg, blob] : strays) {
          if (blobs_[1]->holds(pg, blob)) return false;
        }
        return true;
      },
      120s, 100ms);
  EXPECT_TRUE(reclaimed) << gw->output();
}

TEST_F(ProcessFaultsTest, ControlPlaneOutageKeepsWhatWasLearnt) {
  ASSERT_TRUE(cp_->set_state(state(
      R"(,"accessKeys":{"AKCP":{"accessKeyId":"AKCP","secretAccessKey":"cp-secret","project":"p1"}})",
      R"("objects.test")")));
  std::uint16_t port = 0;
  const auto started = testing::start_gateway([&] { return env(port = free_port()); }, dir_.path() / "gw.log");
  Gateway& gw = *started;
  ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
  S3Client by_cp_key = client(port, "AKCP", "cp-secret");
  S3Client virtual_host = client(port, "AKCP", "cp-secret", "objects.test");
  ASSERT_EQ(put(by_cp_key, "before", "x").status, 200u);
  ASSERT_EQ(get(virtual_host, "before").status, 200u);

  cp_->stop();
  // Both refreshes have failed at least once: placement and domains are the last good ones.
  ASSERT_TRUE(gw.wait_for("placement refresh failed; keeping last-good", 40s)) << gw.output();
  ASSERT_TRUE(gw.wait_for("object-domain refresh failed; keeping last-good", 40s)) << gw.output();

  EXPECT_EQ(get(by_cp_key, "before").body, "x");
  EXPECT_EQ(get(virtual_host, "before").body, "x");
  // Whether a bucket is written only by the platform is asked every time, and that gate fails
  // closed: tenant writes wait for the control plane.
  const HttpResponse p = put(by_cp_key, "during", "y");
  EXPECT_EQ(p.status, 500u);
  EXPECT_NE(p.body.find("<Code>InternalError</Code><Message>bucket resolution failed</Message>"), std::string::npos)
      << p.body;

  S3Client unknown = client(port, "AKUNKNOWN", "whatever");
  const HttpResponse r = get(unknown, "before");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(error_code(r), "SlowDown") << r.body;
  EXPECT_EQ(r.header("retry-after").value_or(""), "1");
  EXPECT_TRUE(gw.running());
}

// Lets the gateway's files grow no further, so that the next write of its object index fails.
// Its output goes through a pipe, which the limit does not touch.
void freeze_files(pid_t pid) {
  const rlimit limit{0, RLIM_INFINITY};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
}

TEST_F(ProcessFaultsTest, IndexThatCannotWriteEndsTheProcessUnlessToldNotTo) {
  // The child inherits the ignored disposition: an over-limit write fails instead of killing it.
  signal(SIGXFSZ, SIG_IGN);
  struct Case {
    const char* setting;  // nullptr: unset
    bool exits;
  };
  for (const Case k : {Case{nullptr, true}, Case{"0", false}, Case{"false", true}}) {
    SCOPED_TRACE(k.setting ? k.setting : "(unset)");
    std::uint16_t port = 0;
    const std::string name = k.setting ? k.setting : "unset";
    const auto started = testing::start_gateway(
        [&] {
          auto e = env(port = free_port());
          if (k.setting) e["QUORV_S3_EXIT_ON_INDEX_FAILURE"] = k.setting;
          e["QUORV_S3_DATA_DIR"] = (dir_.path() / ("data-" + name + "-" + std::to_string(port))).string();
          return e;
        },
        dir_.path() / ("gw-" + name + ".log"));
    Gateway& gw = *started;
    ASSERT_TRUE(gw.wait_for(kListening)) << gw.output();
    S3Client c = client(port);
    ASSERT_EQ(put(c, "before", "x").status, 200u);

    freeze_files(gw.pid());
    HttpResponse failed;
    // Taken before the put that fails: its answer may reach a loaded client long after the fault.
    std::chrono::steady_clock::time_point failed_at;
    for (int i = 0; i < 20 && failed.status == 0; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      HttpResponse r = put(c, "after-" + std::to_string(i), "y");
      if (r.status != 200) {
        failed = std::move(r);
        failed_at = sent;
      }
    }
    ASSERT_EQ(failed.status, 500u) << failed.body << gw.output();
    EXPECT_EQ(error_code(failed), "IndexUnavailable") << failed.body;
    EXPECT_NE(failed.body.find("the object index has stopped accepting writes"), std::string::npos) << failed.body;
    if (k.exits) {
      EXPECT_EQ(gw.exit_status(), 70) << gw.output();
      EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 1500ms);
      EXPECT_NE(gw.output().find("exiting so the supervisor restarts the gateway with a working object index"),
                std::string::npos);
    } else {
      std::this_thread::sleep_for(3s);
      ASSERT_TRUE(gw.running()) << gw.output();
      EXPECT_EQ(put(c, "later", "z").status, 500u);
      EXPECT_TRUE(gw.running());
    }
  }
  signal(SIGXFSZ, SIG_DFL);
}

// ---- gateway killed under load ----

// What a client was told it had stored.
struct Acked {
  std::string key;
  std::string etag;
  std::string md5;  // of the whole body
  std::uint64_t size = 0;
};

// A body of `size` bytes: one seeded block repeated, so that no client holds a large object.
struct Body {
  std::string block;
  std::uint64_t size;
  quorv::testing::BodySource source() const { return quorv::testing::cyclic_source(block, size); }
  std::string slice(std::uint64_t from, std::uint64_t n) const {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      const std::uint64_t at = (from + out.size()) % block.size();
      out.append(block, at, std::min<std::uint64_t>(block.size() - at, n - out.size()));
    }
    return out;
  }
  std::string md5_hex() const {
    Md5 h;
    for (std::uint64_t at = 0; at < size; at += block.size()) h.update(std::string_view(block).substr(0, size - at));
    return hex_lower(h.finish());
  }
};

std::optional<std::string> between(const std::string& text, std::string_view open, std::string_view close) {
  const auto a = text.find(open);
  if (a == std::string::npos) return std::nullopt;
  const auto b = text.find(close, a + open.size());
  if (b == std::string::npos) return std::nullopt;
  return text.substr(a + open.size(), b - a - open.size());
}

// One attempt to store `body` under `key`; the ETag on success, nothing when any step failed
// (the gateway may have been killed under it).
std::optional<std::string> store(S3Client& c, const std::string& key, const Body& body, bool multipart) {
  using quorv::testing::Payload;
  if (!multipart) {
    S3Request req{.method = "PUT", .bucket = "b1", .key = key};
    auto r = c.send_stream(req, Payload::unsigned_payload(), body.source(), body.size);
    if (!r || r->status != 200) return std::nullopt;
    return std::string(r->header("etag").value_or(""));
  }
  auto created = c.send({.method = "POST", .bucket = "b1", .key = key, .query = {{"uploads", ""}}});
  if (!created || created->status != 200) return std::nullopt;
  const auto upload = between(created->body, "<UploadId>", "</UploadId>");
  if (!upload) return std::nullopt;
  constexpr std::uint64_t kPart = 5 << 20;
  std::string parts;
  for (std::uint64_t at = 0, n = 1; at < body.size || n == 1; at += kPart, ++n) {
    const std::string data = body.slice(at, std::min(kPart, body.size - at));
    auto r = c.send({.method = "PUT", .bucket = "b1", .key = key,
                     .query = {{"partNumber", std::to_string(n)}, {"uploadId", *upload}}},
                    data);
    if (!r || r->status != 200) return std::nullopt;
    parts += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, r->header("etag").value_or(""));
  }
  const std::string doc = "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>";
  auto done = c.send({.method = "POST", .bucket = "b1", .key = key, .query = {{"uploadId", *upload}}}, doc);
  if (!done || done->status != 200) return std::nullopt;
  auto etag = between(done->body, "<ETag>", "</ETag>");
  if (!etag) return std::nullopt;
  // The document escapes the quotes around it.
  if (etag->starts_with("&quot;")) *etag = "\"" + etag->substr(6, etag->size() - 12) + "\"";
  return etag;
}

// A GET read through to its end: status, ETag and the MD5 and size of the body.
struct Read {
  unsigned status = 0;
  std::string etag;
  std::string md5;
  std::uint64_t size = 0;
};
std::optional<Read> read_back(S3Client& c, const std::string& key) {
  Md5 h;
  auto r = c.send({.method = "GET", .bucket = "b1", .key = key}, {}, [&](std::string_view piece) { h.update(piece); });
  if (!r) return std::nullopt;
  return Read{r->status, std::string(r->header("etag").value_or("")), hex_lower(h.finish()), r->body_size};
}

TEST_F(ProcessFaultsTest, GatewayKilledWhileClientsWriteLosesNoAcknowledgedObject) {
  const bool long_run = std::getenv("QUORV_S3_LONG_FAULT_TESTS") != nullptr &&
                        std::string_view(std::getenv("QUORV_S3_LONG_FAULT_TESTS")) == "1";
  const int kills = long_run ? 12 : 3;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // Each start takes a fresh port (the last one may be taken while the gateway is down); the
  // clients follow it.
  std::uint16_t port = 0;
  auto gw = testing::start_gateway([&] { return env(port = free_port()); }, dir_.path() / "gw-0.log");
  ASSERT_TRUE(gw->wait_for(kListening)) << gw->output();
  std::atomic<std::uint16_t> serving{port};

  // The blob servers keep every copy in this process's memory: once the budget is spent, clients
  // go on with small objects only.
  std::atomic<std::int64_t> budget{long_run ? 2000ll << 20 : 300ll << 20};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<Acked> acked;
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 mine(seed + i);
      std::uint16_t at = serving;
      std::optional<S3Client> c(client(at));
      // Mostly small; a few cross the stripe size; one client in eight writes the largest.
      const std::uint64_t sizes[] = {0, 1, 4096, 200 * 1024, 1 << 20, 3 << 20, (16 << 20) + 7,
                                     i % 8 == 0 ? 40ull << 20 : 6ull << 20};
      for (unsigned n = 0; !stop; ++n) {
        std::uint64_t size = sizes[mine() % std::size(sizes)];
        if ((budget -= static_cast<std::int64_t>(size)) < 0) size = sizes[mine() % 3];
        const bool multipart = size >= (1 << 20) && mine() % 3 == 0;
        const Body body{quorv::testing::pattern(64 * 1024 + 13, mine()), size};
        const std::string key = fmt::format("crash/{}/{}", i, n);
        if (at != serving) c.emplace(client(at = serving));
        if (auto etag = store(*c, key, body, multipart)) {
          std::lock_guard lock(m);
          acked.push_back({key, *etag, body.md5_hex(), size});
        } else {
          c->http().close();
          std::this_thread::sleep_for(100ms);
        }
      }
    });
  }
  bool restarted = true;
  for (int k = 0; k < kills && restarted; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 4000));
    gw->stop();
    gw = testing::start_gateway([&] { return env(port = free_port()); }, dir_.path() / fmt::format("gw-{}.log", k + 1));
    restarted = gw->wait_for(kListening);
    serving = port;
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(restarted) << gw->output();
  ASSERT_FALSE(acked.empty());
  RecordProperty("acknowledged", static_cast<int>(acked.size()));

  S3Client c = client(port);
  for (const Acked& a : acked) {
    SCOPED_TRACE(a.key);
    const auto r = read_back(c, a.key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->etag, a.etag);
    EXPECT_EQ(r->size, a.size);
    EXPECT_EQ(r->md5, a.md5);
  }
  // Whatever a listing shows can be read whole, acknowledged or not.
  const auto listed = list_keys(c, "crash/");
  RecordProperty("listed", static_cast<int>(listed.size()));
  for (const std::string& key : listed) {
    SCOPED_TRACE(key);
    const auto head = must(c.send({.method = "HEAD", .bucket = "b1", .key = key}));
    const auto r = read_back(c, key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(std::to_string(r->size), head.header("content-length").value_or(""));
  }
}

}  // namespace
}  // namespace quorv::gw
