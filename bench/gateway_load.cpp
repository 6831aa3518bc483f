// Load generator for an S3 endpoint: PUT and GET of large objects (MiB/s per stream, alone and with
// N streams) and of small objects (ops/s with C concurrent clients), next to the physical ceilings
// measured in the same run: single-core MD5 over the same bytes and a plain loopback TCP copy.
// Requests are signed before each timed phase, so the client's own cost is sending and receiving
// (except aws-chunked bodies, which sign or checksum each 64 KiB chunk while sending, as such
// clients do). Objects above 64 MiB are a 64 MiB block repeated, never held whole.
//
//   gateway_load --endpoint 127.0.0.1:9000 --bucket B [--access-key K --secret S]
//                [--streams 8] [--clients 64] [--large-size 64MiB] [--large-count 4]
//                [--many-size SIZE] [--many-count N] [--small-size 4KiB] [--seconds 5]
//                [--payload KIND[,KIND...]] [--virtual-host DOMAIN] [--region us-east-1]
//                [--gateway-pid PID] [--ceilings-only] [--large-only] [--same-key] [--bench-lines]
//   gateway_load --run-all [--long] [options]   (the phases bench/run-all reports; see below)
//   gateway_load --self-test   (everything against in-process sink servers, small sizes)
//
// Body kinds (--payload): unsigned (header-signed, UNSIGNED-PAYLOAD), sha256 (header-signed with
// the body's digest), presigned (a presigned URL), chunked (aws-chunked, each chunk signed),
// trailer (aws-chunked, unsigned, CRC-32C trailer). With several kinds the PUT phases run once per
// kind and the GET phases once, after the first. Each kind's large objects are deleted after it.
// The single-stream phases write --large-count objects of --large-size; the N-stream phases
// --many-count objects of --many-size per stream (default: the same as the single stream).
// Objects above 256 MiB (the gateway's PUT limit) are written as multipart uploads of 64 MiB parts,
// each part sent as the kind sends a PUT.
// --large-only skips the small-object phases; --same-key has every stream read the objects of
// stream 0, written by one stream (concurrent GETs of 1 GiB objects without storing eight).
// Credentials default to AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY. --gateway-pid measures the
// server during each phase: its peak resident size (VmHWM reset per phase where the kernel lets
// us, else VmRSS sampled) and its CPU time, reported as gateway cores busy and, for small
// objects, requests per gateway core-second.
//
// --run-all takes the stack from the environment bench/run-all sets (QUORV_S3_ADDRESS,
// QUORV_S3_BUCKET, QUORV_S3_ACCESS_KEY_ID, QUORV_S3_SECRET_ACCESS_KEY, QUORV_S3_GATEWAY_PID),
// runs every body kind with short phases (--long: longer ones, 200 MiB objects in the N-stream
// PUTs), skips the ceilings (bench/run-all measures them once) and prints BENCH lines
// (bench/README.md) instead of the table. Later options override its defaults.
// Exit status 1 when a request failed.
#include "ceiling.h"
#include "proc_status.h"

#include "base/crypto.h"
#include "testing/aws_chunked.h"
#include "testing/http_client.h"
#include "testing/s3_signer.h"
#include "testing/sink_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorv::testing;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPayloads = {"unsigned", "sha256", "presigned", "chunked", "trailer"};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 9000;
  std::string bucket;
  std::string access_key;
  std::string secret;
  std::string region = "us-east-1";
  std::string virtual_host;
  std::string prefix;
  std::vector<std::string> payloads = {"unsigned"};
  std::uint64_t large_size = 64u << 20;
  int large_count = 4;
  std::uint64_t many_size = 0;  // 0: large_size
  int many_count = 0;           // 0: large_count
  int streams = 8;
  std::uint64_t small_size = 4096;
  int clients = 64;
  double seconds = 5;
  int gateway_pid = 0;
  bool ceilings_only = false;
  bool large_only = false;
  bool same_key = false;  // every stream reads stream 0's objects; only one stream writes
  bool self_test = false;
  bool run_all = false;
  bool bench_lines = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "gateway_load: %s\nsee the comment at the top of bench/gateway_load.cpp for the options\n",
               why.c_str());
  std::exit(2);
}

std::uint64_t parse_size(const std::string& text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  const std::string unit = end;
  if (end == text.c_str()) usage("not a size: " + text);
  if (unit.empty()) return v;
  if (unit == "KiB" || unit == "K") return v << 10;
  if (unit == "MiB" || unit == "M") return v << 20;
  if (unit == "GiB" || unit == "G") return v << 30;
  usage("unknown size unit: " + text);
}

std::vector<std::string> parse_payloads(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string kind; std::getline(in, kind, ',');) {
    if (std::find(kPayloads.begin(), kPayloads.end(), kind) == kPayloads.end())
      usage("--payload takes unsigned, sha256, presigned, chunked or trailer, comma-separated");
    out.push_back(kind);
  }
  if (out.empty()) usage("--payload needs a kind");
  return out;
}

void set_endpoint(Options& o, std::string v) {
  if (v.starts_with("http://")) v = v.substr(7);
  const auto colon = v.rfind(':');
  if (colon == std::string::npos) usage("endpoint must be HOST:PORT");
  o.address = v.substr(0, colon);
  o.port = static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1)));
}

// The stack bench/run-all started, and phases short enough for a whole report in minutes.
void run_all_defaults(Options& o, bool long_run) {
  const auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    if (!v || !*v) usage(std::string("--run-all needs ") + name + " in the environment");
    return v;
  };
  set_endpoint(o, env("QUORV_S3_ADDRESS"));
  o.bucket = env("QUORV_S3_BUCKET");
  o.access_key = env("QUORV_S3_ACCESS_KEY_ID");
  o.secret = env("QUORV_S3_SECRET_ACCESS_KEY");
  o.gateway_pid = std::stoi(env("QUORV_S3_GATEWAY_PID"));
  o.payloads = kPayloads;
  o.bench_lines = true;
  o.large_count = long_run ? 4 : 2;
  o.many_size = long_run ? 200u << 20 : 64u << 20;
  o.many_count = 1;
  o.seconds = long_run ? 10 : 3;
}

Options parse(int argc, char** argv) {
  Options o;
  if (const char* k = std::getenv("AWS_ACCESS_KEY_ID")) o.access_key = k;
  if (const char* s = std::getenv("AWS_SECRET_ACCESS_KEY")) o.secret = s;
  o.prefix = "load-" + std::to_string(::getpid()) + "/";
  bool long_run = false;
  for (int i = 1; i < argc; ++i) {
    o.run_all = o.run_all || std::strcmp(argv[i], "--run-all") == 0;
    long_run = long_run || std::strcmp(argv[i], "--long") == 0;
  }
  if (o.run_all) run_all_defaults(o, long_run);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--endpoint") {
      set_endpoint(o, value());
    } else if (a == "--bucket") {
      o.bucket = value();
    } else if (a == "--access-key") {
      o.access_key = value();
    } else if (a == "--secret") {
      o.secret = value();
    } else if (a == "--region") {
      o.region = value();
    } else if (a == "--virtual-host") {
      o.virtual_host = value();
    } else if (a == "--prefix") {
      o.prefix = value();
    } else if (a == "--payload") {
      o.payloads = parse_payloads(value());
    } else if (a == "--large-size") {
      o.large_size = parse_size(value());
    } else if (a == "--large-count") {
      o.large_count = std::stoi(value());
    } else if (a == "--many-size") {
      o.many_size = parse_size(value());
    } else if (a == "--many-count") {
      o.many_count = std::stoi(value());
    } else if (a == "--streams") {
      o.streams = std::stoi(value());
    } else if (a == "--small-size") {
      o.small_size = parse_size(value());
    } else if (a == "--clients") {
      o.clients = std::stoi(value());
    } else if (a == "--seconds") {
      o.seconds = std::stod(value());
    } else if (a == "--gateway-pid") {
      o.gateway_pid = std::stoi(value());
    } else if (a == "--same-key") {
      o.same_key = true;
    } else if (a == "--large-only") {
      o.large_only = true;
    } else if (a == "--ceilings-only") {
      o.ceilings_only = true;
    } else if (a == "--self-test") {
      o.self_test = true;
    } else if (a == "--bench-lines") {
      o.bench_lines = true;
    } else if (a != "--run-all" && a != "--long") {
      usage("unknown option " + a);
    }
  }
  if (o.many_size == 0 || o.same_key) o.many_size = o.large_size;
  if (o.many_count == 0 || o.same_key) o.many_count = o.large_count;
  if (o.streams < 1 || o.clients < 1 || o.large_count < 1 || o.many_count < 1 || o.seconds <= 0)
    usage("counts must be positive");
  if (o.self_test && o.many_size != o.large_size) usage("--self-test serves GETs of one large size");
  if (!o.self_test && !o.ceilings_only) {
    if (o.bucket.empty()) usage("--bucket is required");
    if (o.access_key.empty() || o.secret.empty()) usage("credentials are required");
  }
  if (o.self_test) {
    o.bucket = "self-test";
    o.access_key = "AKIDSELFTEST";
    o.secret = "self-test-secret";
  }
  return o;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

std::uint64_t status_kib(int pid, std::string_view name) { return quorv::bench::status_kib(std::to_string(pid), name); }

// User plus system CPU seconds of a process, every thread it ever had included.
double cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; fields >> field && n <= 15; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What one phase cost a process: its peak resident size and the CPU time it used. The kernel's
// high-water mark is reset at the start where /proc/<pid>/clear_refs lets us; VmRSS sampled
// every 20 ms stands in otherwise (and catches nothing shorter).
class PhaseMeter {
 public:
  struct Reading {
    std::uint64_t peak_kib = 0;
    double cpu_seconds = 0;
    double elapsed = 0;
  };

  explicit PhaseMeter(int pid) : pid_(pid) {
    if (pid_ <= 0) return;
    hwm_reset_ = quorv::bench::reset_peak_rss(std::to_string(pid_));
    cpu_start_ = cpu_seconds(pid_);
    thread_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), status_kib(pid_, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~PhaseMeter() { stop(); }
  PhaseMeter(const PhaseMeter&) = delete;
  PhaseMeter& operator=(const PhaseMeter&) = delete;

  // Zeros when no process is measured.
  Reading stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
      reading_.elapsed = seconds_since(start_);
      reading_.cpu_seconds = cpu_seconds(pid_) - cpu_start_;
      reading_.peak_kib = std::max(peak_.load(), hwm_reset_ ? quorv::bench::peak_rss_kib(std::to_string(pid_)) : 0);
    }
    return reading_;
  }

 private:
  int pid_;
  bool hwm_reset_ = false;
  double cpu_start_ = 0;
  Clock::time_point start_ = Clock::now();
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> peak_{0};
  Reading reading_;
  std::thread thread_;
};

struct Row {
  std::string name;     // BENCH name: no spaces
  std::string measure;  // the table's text
  double value;
  std::string unit;
  std::string note;
  std::string ceiling;  // which ceiling the value is set against, empty for none
  PhaseMeter::Reading gateway;
};

std::vector<Row> g_rows;
std::mutex g_error_mu;
std::string g_first_error;
std::atomic<std::uint64_t> g_errors{0};

void note_error(const std::string& what) {
  ++g_errors;
  std::lock_guard lock(g_error_mu);
  if (g_first_error.empty()) g_first_error = what;
}

// ---- requests ----

struct Target {
  std::string address;
  std::uint16_t port;
  Signer signer;
};

// aws-chunked bodies go in chunks of this size, as the signer's payloads declare.
constexpr std::size_t kChunkSize = 64 * 1024;

Payload payload_for(const std::string& kind, std::uint64_t size, const std::string& body_hash) {
  if (kind == "sha256") return Payload{PayloadMode::Sha256, body_hash, 0, 0};
  if (kind == "chunked") return Payload::streaming_signed(size, kChunkSize);
  if (kind == "trailer") return Payload::streaming_trailer(size, kChunkSize);
  return Payload::unsigned_payload();
}

// A PUT as a client of that kind sends it; presigned URLs are valid for an hour.
Prepared sign_put(const Target& t, const S3Request& r, const std::string& kind, std::uint64_t size,
                  const std::string& body_hash) {
  if (kind == "presigned") return t.signer.presign(r, 3600, unix_now());
  return t.signer.sign(r, payload_for(kind, size, body_hash));
}

// An object body: `block` repeated up to `size` bytes, so that objects larger than memory wants
// can be sent (and their GET size checked) without holding them.
struct Body {
  std::string block;
  std::uint64_t size;

  bool whole() const { return block.size() == size; }
  BodySource source() const { return whole() ? view_source(block) : cyclic_source(block, size); }
  std::string sha256_hex() const {
    if (whole()) return quorv::hex_lower(quorv::sha256(block));
    quorv::Sha256 h;
    const BodySource src = source();
    std::string buf(1u << 20, '\0');
    while (const std::size_t n = src(buf)) h.update(std::string_view(buf.data(), n));
    return quorv::hex_lower(h.finish());
  }
};

HttpRequest put_request(const Prepared& p, const Body& body) {
  HttpRequest req{p.method, p.target, p.headers, {}, {}};
  if (p.chunk_seed) {
    req.source = signed_chunked_source(body.source(), *p.chunk_seed, kChunkSize);
  } else if (std::any_of(p.headers.begin(), p.headers.end(), [](const auto& h) { return h.first == "x-amz-trailer"; })) {
    req.source = trailer_chunked_source(body.source(), kChunkSize);
  } else if (body.whole()) {
    req.body = body.block;
  } else {
    req.source = body.source();
    req.headers.emplace_back("content-length", std::to_string(body.size));
  }
  return req;
}

bool check(const std::expected<HttpResponse, HttpError>& got, const std::string& what, std::uint64_t want_body) {
  if (!got) {
    note_error(what + ": " + got.error().to_string());
    return false;
  }
  if (got->status / 100 != 2) {
    note_error(what + ": status " + std::to_string(got->status) + " " + got->body.substr(0, 300));
    return false;
  }
  if (want_body != UINT64_MAX && got->body_size != want_body) {
    note_error(what + ": body of " + std::to_string(got->body_size) + " bytes, expected " + std::to_string(want_body));
    return false;
  }
  return true;
}

// The gateway takes at most 256 MiB in one PUT as sent (an aws-chunked body's framing counts);
// larger objects go up in parts of one block.
constexpr std::uint64_t kMaxSinglePut = 256u << 20;

bool in_parts(const std::string& kind, std::uint64_t size) {
  const std::uint64_t sent = kind == "chunked"   ? signed_chunked_length(size, kChunkSize)
                             : kind == "trailer" ? trailer_chunked_length(size, kChunkSize)
                                                 : size;
  return sent > kMaxSinglePut;
}

std::string xml_text(const std::string& doc, const std::string& element) {
  const std::string open = "<" + element + ">";
  const auto at = doc.find(open);
  if (at == std::string::npos) return {};
  const auto end = doc.find("</" + element + ">", at);
  return end == std::string::npos ? std::string{} : doc.substr(at + open.size(), end - at - open.size());
}

// The digest a `sha256` PUT of `body` declares: of the whole body, or of one full part when the
// body goes up in parts.
std::string put_hash(const std::string& kind, const Body& body) {
  if (kind != "sha256") return {};
  return in_parts(kind, body.size) ? Body{body.block, body.block.size()}.sha256_hex() : body.sha256_hex();
}

// A multipart upload of `body`, its parts `body.block` long (the last one shorter), each part sent
// as a client of `kind` sends it; `part_hash` is the digest of a full part (kind sha256).
bool put_multipart(HttpClient& client, const Target& t, const std::string& bucket, const std::string& key,
                   const Body& body, const std::string& kind, const std::string& part_hash) {
  const auto send = [&](S3Request r, std::string payload) {
    const Prepared p = t.signer.sign(r, Payload::hashed(payload));
    return client.send(HttpRequest{p.method, p.target, p.headers, std::move(payload), {}});
  };
  auto created = send(S3Request{"POST", bucket, key, {{"uploads", ""}}, {}}, "");
  if (!check(created, "CreateMultipartUpload " + key, UINT64_MAX)) return false;
  const std::string upload = xml_text(created->body, "UploadId");
  std::string complete = "<CompleteMultipartUpload>";
  int part = 0;
  for (std::uint64_t at = 0; at < body.size; at += body.block.size()) {
    ++part;
    const std::uint64_t n = std::min<std::uint64_t>(body.block.size(), body.size - at);
    const Body piece = n == body.block.size() ? Body{body.block, n} : Body{body.block.substr(0, n), n};
    const std::string hash = kind == "sha256" && n != body.block.size() ? piece.sha256_hex() : part_hash;
    S3Request r{"PUT", bucket, key, {{"partNumber", std::to_string(part)}, {"uploadId", upload}}, {}};
    auto got = client.send(put_request(sign_put(t, r, kind, n, hash), piece));
    if (!check(got, "UploadPart " + std::to_string(part) + " of " + key, UINT64_MAX)) return false;
    complete += "<Part><PartNumber>" + std::to_string(part) + "</PartNumber><ETag>" +
                std::string(got->header("etag").value_or("")) + "</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  return check(send(S3Request{"POST", bucket, key, {{"uploadId", upload}}, {}}, std::move(complete)),
               "CompleteMultipartUpload " + key, UINT64_MAX);
}

std::string key_of(const Options& o, const std::string& kind, int client, int i) {
  return o.prefix + kind + "-" + std::to_string(client) + "-" + std::to_string(i);
}

// One set of large objects: `streams` streams of `count` objects of `body` under keys `set`-s-i.
struct LargeSet {
  std::string set;
  const Body* body;
  int count;
};

struct LargeResult {
  double total_mib_per_s;
  double slowest_mib_per_s;
};

// `streams` threads each PUT or GET the set's objects (stream 0's objects for every stream with
// --same-key).
LargeResult large_phase(const Options& o, const Target& t, const LargeSet& set, const std::string& kind,
                        const std::string& hash, bool put, int streams) {
  const Body& body = *set.body;
  std::vector<std::vector<Prepared>> signed_reqs(static_cast<std::size_t>(streams));
  for (int s = 0; s < streams; ++s)
    for (int i = 0; i < set.count; ++i) {
      const S3Request r{put ? "PUT" : "GET", o.bucket, key_of(o, set.set, o.same_key ? 0 : s, i), {}, {}};
      signed_reqs[static_cast<std::size_t>(s)].push_back(put ? sign_put(t, r, kind, body.size, hash)
                                                             : t.signer.sign(r, Payload::hashed("")));
    }
  std::vector<double> stream_secs(static_cast<std::size_t>(streams));
  std::latch ready(streams + 1);
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s)
    threads.emplace_back([&, s] {
      // 1 MiB pieces, as the loopback ceiling sends and receives; a read or write may wait a
      // minute, as boto3's does, before the request counts as failed.
      HttpClient client(t.address, t.port,
                        HttpClientOptions{.timeout = std::chrono::seconds(60), .buffer_size = 1u << 20});
      ready.arrive_and_wait();
      const auto start = Clock::now();
      for (int i = 0; const Prepared& p : signed_reqs[static_cast<std::size_t>(s)]) {
        const std::string key = key_of(o, set.set, o.same_key ? 0 : s, i++);
        if (put && in_parts(kind, body.size)) {
          put_multipart(client, t, o.bucket, key, body, kind, hash);
        } else if (put) {
          check(client.send(put_request(p, body)), "PUT " + p.target, UINT64_MAX);
        } else {
          check(client.send(HttpRequest{p.method, p.target, p.headers, {}, {}}, [](std::string_view) {}),
                "GET " + p.target, body.size);
        }
      }
      stream_secs[static_cast<std::size_t>(s)] = seconds_since(start);
    });
  ready.arrive_and_wait();
  const auto start = Clock::now();
  for (auto& th : threads) th.join();
  const double elapsed = seconds_since(start);
  const double per_stream_bytes = static_cast<double>(body.size) * set.count;
  const double slowest = *std::max_element(stream_secs.begin(), stream_secs.end());
  return {mib(per_stream_bytes * streams) / elapsed, mib(per_stream_bytes) / slowest};
}

// Deletes a set's objects, so that later kinds do not pile up in the blob servers.
void delete_set(const Options& o, const Target& t, const LargeSet& set, int streams) {
  HttpClient client(t.address, t.port);
  for (int s = 0; s < (o.same_key ? 1 : streams); ++s)
    for (int i = 0; i < set.count; ++i) {
      const Prepared p = t.signer.sign(S3Request{"DELETE", o.bucket, key_of(o, set.set, s, i), {}, {}},
                                       Payload::hashed(""));
      check(client.send(HttpRequest{p.method, p.target, p.headers, {}, {}}), "DELETE " + p.target, UINT64_MAX);
    }
}

struct SmallResult {
  double ops_per_s;
  double ops;
  double p50_ms;
  double p99_ms;
  std::vector<int> written;  // per client: keys PUT so far
};

constexpr int kKeyPool = 256;

SmallResult small_phase(const Options& o, const Target& t, const Body& body, const std::string& kind, bool put,
                        const std::vector<int>& written) {
  const std::string hash = kind == "sha256" ? body.sha256_hex() : "";
  std::vector<std::vector<Prepared>> pools(static_cast<std::size_t>(o.clients));
  for (int c = 0; c < o.clients; ++c) {
    const int n = put ? kKeyPool : std::max(1, written[static_cast<std::size_t>(c)]);
    for (int i = 0; i < n; ++i) {
      const S3Request r{put ? "PUT" : "GET", o.bucket, key_of(o, "small", c, i), {}, {}};
      pools[static_cast<std::size_t>(c)].push_back(put ? sign_put(t, r, kind, body.size, hash)
                                                       : t.signer.sign(r, Payload::hashed("")));
    }
  }
  std::vector<std::vector<float>> latencies(static_cast<std::size_t>(o.clients));
  SmallResult result{};
  result.written.assign(static_cast<std::size_t>(o.clients), 0);
  std::latch ready(o.clients + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c)
    threads.emplace_back([&, c] {
      HttpClient client(t.address, t.port);
      auto& pool = pools[static_cast<std::size_t>(c)];
      auto& lat = latencies[static_cast<std::size_t>(c)];
      lat.reserve(100000);
      ready.arrive_and_wait();
      for (std::size_t i = 0; !stop; ++i) {
        const Prepared& p = pool[i % pool.size()];
        const auto t0 = Clock::now();
        const bool ok = put ? check(client.send(put_request(p, body)), "PUT " + p.target, UINT64_MAX)
                            : check(client.send(HttpRequest{p.method, p.target, p.headers, {}, {}}), "GET " + p.target,
                                    body.size);
        lat.push_back(static_cast<float>(seconds_since(t0) * 1000.0));
        if (!ok) break;
        if (put) result.written[static_cast<std::size_t>(c)] = static_cast<int>(std::min<std::size_t>(i + 1, pool.size()));
      }
    });
  ready.arrive_and_wait();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double elapsed = seconds_since(start);
  std::vector<float> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  result.ops = static_cast<double>(all.size());
  result.ops_per_s = result.ops / elapsed;
  if (!all.empty()) {
    result.p50_ms = all[all.size() / 2];
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

// "64 MiB" -> "64MiB": BENCH names carry no spaces.
std::string tag(std::string text) {
  std::erase(text, ' ');
  return text;
}

std::string format(const char* fmt, double a, double b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

struct Ceilings {
  double md5 = 0;
  double loopback = 0;
};

void print_table(const Ceilings& c) {
  std::printf("%-52s %12s  %-10s %s\n", "measure", "value", "unit", "note");
  for (const Row& r : g_rows) {
    std::vector<std::string> notes;
    const double ceiling = r.ceiling == "md5" ? c.md5 : r.ceiling == "loopback" ? c.loopback : 0;
    if (ceiling > 0) notes.push_back(format("%.0f %% of ", 100.0 * r.value / ceiling) + (r.ceiling == "md5" ? "MD5" : "loopback"));
    if (!r.note.empty()) notes.push_back(r.note);
    if (r.gateway.peak_kib > 0)
      notes.push_back(format("gateway peak RSS %.0f MiB, %.2f cores", static_cast<double>(r.gateway.peak_kib) / 1024.0,
                             r.gateway.elapsed > 0 ? r.gateway.cpu_seconds / r.gateway.elapsed : 0));
    std::string note;
    for (const std::string& part : notes) note += (note.empty() ? "" : ", ") + part;
    std::printf("%-52s %12.1f  %-10s %s\n", r.measure.c_str(), r.value, r.unit.c_str(), note.c_str());
  }
}

void print_bench_lines() {
  for (const Row& r : g_rows) {
    std::string extra;
    if (!r.ceiling.empty()) extra += " ceiling=" + r.ceiling;
    if (r.gateway.peak_kib > 0) extra += format(" rss_mib=%.0f", static_cast<double>(r.gateway.peak_kib) / 1024.0);
    if (r.gateway.elapsed > 0) extra += format(" gw_cores=%.2f", r.gateway.cpu_seconds / r.gateway.elapsed);
    std::printf("BENCH %s %.1f %s%s%s%s\n", r.name.c_str(), r.value, r.unit.c_str(), extra.c_str(),
                r.note.empty() ? "" : " # ", r.note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  constexpr std::uint64_t kMaxBlock = 64u << 20;
  const Body large{pattern(static_cast<std::size_t>(std::min(o.large_size, kMaxBlock)), 11), o.large_size};
  const Body many = o.many_size == o.large_size
                        ? large
                        : Body{pattern(static_cast<std::size_t>(std::min(o.many_size, kMaxBlock)), 12), o.many_size};
  const Body small{pattern(static_cast<std::size_t>(std::min(o.small_size, kMaxBlock)), 13), o.small_size};

  Ceilings ceilings;
  if (!o.run_all) {
    ceilings.md5 = quorv::bench::md5_mib_per_s(large.block);
    ceilings.loopback = quorv::bench::loopback_mib_per_s(large.block);
    g_rows.push_back({"ceiling/md5", "MD5, one core, " + size_text(large.block.size()) + " buffers", ceilings.md5,
                      "MiB/s", "", "", {}});
    g_rows.push_back(
        {"ceiling/loopback", "loopback TCP copy, one stream, 1 MiB sends", ceilings.loopback, "MiB/s", "", "", {}});
  }

  if (!o.ceilings_only) {
    // The self-test needs GET answers of two sizes: one sink server for each.
    std::optional<SinkServer> large_sink, small_sink;
    if (o.self_test) {
      large_sink.emplace(SinkServerOptions{o.large_size, 0, false});
      small_sink.emplace(SinkServerOptions{o.small_size, 0, false});
    }
    const auto target = [&](std::optional<SinkServer>& sink) {
      Endpoint e{o.address, sink ? sink->port() : o.port, o.virtual_host,
                 o.virtual_host.empty() ? Addressing::Path : Addressing::VirtualHost};
      return Target{e.address, e.port, Signer(e, Credentials{o.access_key, o.secret, o.region, "s3"})};
    };
    const Target large_target = target(large_sink);
    const Target small_target = target(small_sink);
    const LargeSet one{"large", &large, o.large_count};
    // With --same-key the N streams read the single stream's objects.
    const LargeSet set_many = o.same_key ? one : LargeSet{"many", &many, o.many_count};
    const std::string n = std::to_string(o.streams);
    const std::string ns = n + " streams";
    const std::string ls = size_text(o.large_size);
    const std::string ms = size_text(o.many_size);
    const auto op_of = [](bool put, const Body& b, const std::string& kind) -> std::string {
      return !put ? "GET" : in_parts(kind, b.size) ? "multipart PUT" : "PUT";
    };
    const auto name_of = [](const std::string& op, const std::string& size, const std::string& who,
                            const std::string& kind) {
      // "multipart PUT" -> "multipart-put"
      std::string lower = op;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return ch == ' ' ? '-' : std::tolower(ch); });
      return "gateway/" + lower + "-" + tag(size) + "-" + tag(who) + (kind.empty() ? "" : "/" + kind);
    };

    // The large phases of one direction; PUTs are of `kind`, GETs of whatever the last PUT stored.
    const auto large_rows = [&](bool put, const std::string& kind) {
      const std::string suffix = put ? ", " + kind : "";
      const std::string hash_one = put ? put_hash(kind, large) : "";
      PhaseMeter one_meter(o.gateway_pid);
      const LargeResult single = large_phase(o, large_target, one, kind, hash_one, put, 1);
      const std::string op_one = op_of(put, large, kind);
      g_rows.push_back({name_of(op_one, ls, "1stream", put ? kind : ""),
                        op_one + " " + ls + ", 1 stream" + suffix, single.total_mib_per_s, "MiB/s", "",
                        put ? "md5" : "loopback", one_meter.stop()});
      // With one set of objects, concurrent writers would only overwrite each other.
      if (put && o.same_key) return;
      const std::string hash_many = put ? put_hash(kind, many) : "";
      PhaseMeter many_meter(o.gateway_pid);
      const LargeResult total = large_phase(o, large_target, set_many, kind, hash_many, put, o.streams);
      const auto reading = many_meter.stop();
      const std::string op_many = op_of(put, *set_many.body, kind);
      g_rows.push_back({name_of(op_many, ms, ns, put ? kind : "") + "/total",
                        op_many + " " + ms + ", " + ns + ", total" + suffix, total.total_mib_per_s,
                        "MiB/s", "", "", reading});
      g_rows.push_back({name_of(op_many, ms, ns, put ? kind : "") + "/per-stream",
                        op_many + " " + ms + ", " + ns + ", per stream" + suffix,
                        total.total_mib_per_s / o.streams, "MiB/s",
                        "slowest " + std::to_string(static_cast<int>(total.slowest_mib_per_s)) + " MiB/s", "", {}});
    };
    std::vector<int> written;
    const auto small_row = [&](bool put, const std::string& kind) {
      PhaseMeter meter(o.gateway_pid);
      const SmallResult r = small_phase(o, small_target, small, kind, put, written);
      const auto reading = meter.stop();
      if (put) written = r.written;
      const std::string who = std::to_string(o.clients) + " clients";
      const std::string op = put ? "PUT" : "GET";
      const std::string name = name_of(op, size_text(o.small_size), who, put ? kind : "");
      const std::string measure = op + " " + size_text(o.small_size) + ", " + who + (put ? ", " + kind : "");
      g_rows.push_back({name, measure, r.ops_per_s, "ops/s", format("p50 %.2f ms, p99 %.2f ms", r.p50_ms, r.p99_ms),
                        "", reading});
      if (reading.cpu_seconds > 0 && r.ops > 0)
        g_rows.push_back({name + "/per-core", measure + ", per gateway core-second", r.ops / reading.cpu_seconds,
                          "ops/core-s", format("%.0f us of gateway CPU per request", 1e6 * reading.cpu_seconds / r.ops),
                          "", {}});
    };

    bool got = false;
    for (const std::string& kind : o.payloads) {
      large_rows(true, kind);
      if (!o.large_only) small_row(true, kind);
      if (!got) {
        large_rows(false, kind);
        if (!o.large_only) small_row(false, kind);
        got = true;
      }
      delete_set(o, large_target, one, 1);
      if (!o.same_key) delete_set(o, large_target, set_many, o.streams);
    }
  }

  if (o.bench_lines) {
    print_bench_lines();
  } else {
    print_table(ceilings);
    std::printf("payload kinds:");
    for (const std::string& kind : o.payloads) std::printf(" %s", kind.c_str());
    std::printf("; requests signed before each phase\n");
  }
  if (g_errors > 0) {
    std::fprintf(stderr, "%llu request(s) failed; first: %s\n", static_cast<unsigned long long>(g_errors.load()),
                 g_first_error.c_str());
    return 1;
  }
  return 0;
}
