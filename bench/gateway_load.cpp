// Load generator for an S3 endpoint: PUT and GET of large objects (MiB/s per stream, alone and with
// N streams) and of small objects (ops/s with C concurrent clients), next to the physical ceilings
// measured in the same run: single-core MD5 over the same bytes and a plain loopback TCP copy.
// Requests are signed before each timed phase, so the client's own cost is sending and receiving
// (except --payload chunked, which signs each 64 KiB chunk while sending, as such clients do).
// Objects above 64 MiB are a 64 MiB block repeated, never held whole.
//
//   gateway_load --endpoint 127.0.0.1:9000 --bucket B [--access-key K --secret S]
//                [--streams 8] [--clients 64] [--large-size 64MiB] [--large-count 4]
//                [--small-size 4KiB] [--seconds 5] [--payload unsigned|sha256|chunked|trailer]
//                [--virtual-host DOMAIN] [--region us-east-1] [--gateway-pid PID] [--ceilings-only]
//                [--large-only] [--same-key]
//   gateway_load --self-test   (everything against in-process sink servers, small sizes)
//
// Objects above 256 MiB (the gateway's PUT limit) are written as multipart uploads of 64 MiB parts.
// --large-only skips the small-object phases; --same-key has every stream read the objects of
// stream 0, written by one stream (concurrent GETs of 1 GiB objects without storing eight).
// Credentials default to AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY. --gateway-pid samples the
// server's resident size during each phase and its CPU time per small request. Exit status 1
// when a request failed.
#include "base/crypto.h"
#include "testing/aws_chunked.h"
#include "testing/http_client.h"
#include "testing/s3_signer.h"
#include "testing/sink_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 9000;
  std::string bucket;
  std::string access_key;
  std::string secret;
  std::string region = "us-east-1";
  std::string virtual_host;
  std::string prefix;
  std::string payload = "unsigned";
  std::uint64_t large_size = 64u << 20;
  int large_count = 4;
  int streams = 8;
  std::uint64_t small_size = 4096;
  int clients = 64;
  double seconds = 5;
  int gateway_pid = 0;
  bool ceilings_only = false;
  bool large_only = false;
  bool same_key = false;  // every stream reads stream 0's objects; only one stream writes
  bool self_test = false;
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

Options parse(int argc, char** argv) {
  Options o;
  if (const char* k = std::getenv("AWS_ACCESS_KEY_ID")) o.access_key = k;
  if (const char* s = std::getenv("AWS_SECRET_ACCESS_KEY")) o.secret = s;
  o.prefix = "load-" + std::to_string(::getpid()) + "/";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--endpoint") {
      std::string v = value();
      if (v.starts_with("http://")) v = v.substr(7);
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("endpoint must be HOST:PORT");
      o.address = v.substr(0, colon);
      o.port = static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1)));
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
      o.payload = value();
      if (o.payload != "unsigned" && o.payload != "sha256" && o.payload != "chunked" && o.payload != "trailer")
        usage("--payload is unsigned, sha256, chunked or trailer");
    } else if (a == "--large-size") {
      o.large_size = parse_size(value());
    } else if (a == "--large-count") {
      o.large_count = std::stoi(value());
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
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.streams < 1 || o.clients < 1 || o.large_count < 1 || o.seconds <= 0) usage("counts must be positive");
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

// Peak resident size of a process while a phase runs, from /proc.
class RssSampler {
 public:
  explicit RssSampler(int pid) : pid_(pid) {
    if (pid_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~RssSampler() { stop(); }
  // Peak in KiB, 0 when not sampled.
  std::uint64_t stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  void run() {
    while (!done_) {
      std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) peak_ = std::max<std::uint64_t>(peak_, std::stoull(line.substr(6)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int pid_;
  std::atomic<bool> done_{false};
  std::uint64_t peak_ = 0;
  std::thread thread_;
};

// CPU time a process has used (user and system, all threads), in seconds; 0 when not readable.
double process_cpu_seconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted from its closing parenthesis.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Row {
  std::string measure;
  double value;
  std::string unit;
  std::string note;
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

// ---- ceilings ----

double md5_ceiling(const std::string& data) {
  const auto start = Clock::now();
  std::uint64_t bytes = 0;
  do {
    quorv::Md5 md5;
    for (std::size_t at = 0; at < data.size(); at += 1u << 20)
      md5.update(std::string_view(data).substr(at, 1u << 20));
    const auto digest = md5.finish();
    if (digest[0] == 0 && digest[1] == 0 && digest[2] == 0 && digest[3] == 0) std::fputc(' ', stderr);  // keep it live
    bytes += data.size();
  } while (seconds_since(start) < 1.0);
  return mib(static_cast<double>(bytes)) / seconds_since(start);
}

double loopback_ceiling(const std::string& data) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback listener");
    return 0;
  }
  std::uint64_t received = 0;
  std::thread reader([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(1u << 20);
    while (true) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::perror("loopback connect");
  const auto start = Clock::now();
  while (seconds_since(start) < 1.0) {
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t n = ::send(fd, data.data() + at, std::min<std::size_t>(1u << 20, data.size() - at), 0);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  const double elapsed = seconds_since(start);
  ::close(fd);
  ::close(listener);
  return mib(static_cast<double>(received)) / elapsed;
}

// ---- requests ----

struct Target {
  std::string address;
  std::uint16_t port;
  Signer signer;
};

Payload payload_for(const Options& o, std::uint64_t size, const std::string& body_hash) {
  if (o.payload == "sha256") return Payload{PayloadMode::Sha256, body_hash, 0, 0};
  if (o.payload == "chunked") return Payload::streaming_signed(size);
  if (o.payload == "trailer") return Payload::streaming_trailer(size);
  return Payload::unsigned_payload();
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
    req.source = signed_chunked_source(body.source(), *p.chunk_seed, 64 * 1024);
  } else if (std::any_of(p.headers.begin(), p.headers.end(), [](const auto& h) { return h.first == "x-amz-trailer"; })) {
    req.source = trailer_chunked_source(body.source(), 64 * 1024);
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

// The gateway takes at most 256 MiB in one PUT; larger objects go up in parts of one block.
constexpr std::uint64_t kMaxSinglePut = 256u << 20;

std::string xml_text(const std::string& doc, const std::string& element) {
  const std::string open = "<" + element + ">";
  const auto at = doc.find(open);
  if (at == std::string::npos) return {};
  const auto end = doc.find("</" + element + ">", at);
  return end == std::string::npos ? std::string{} : doc.substr(at + open.size(), end - at - open.size());
}

// A multipart upload of `body`, its parts `body.block` long (the last one shorter): slow to sign
// per part, so these uploads are a set-up for GETs of large objects, not a measure of PUT.
bool put_multipart(HttpClient& client, const Target& t, const std::string& bucket, const std::string& key,
                   const Body& body) {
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
    S3Request r{"PUT", bucket, key, {{"partNumber", std::to_string(part)}, {"uploadId", upload}}, {}};
    const Prepared p = t.signer.sign(r, Payload::unsigned_payload());
    auto got = client.send(HttpRequest{p.method, p.target, p.headers, body.block.substr(0, n), {}});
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

// `streams` threads each PUT or GET `count` large objects; returns total MiB/s and the slowest
// stream's MiB/s.
std::pair<double, double> large_phase(const Options& o, const Target& t, const Body& body, const std::string& hash,
                                      bool put, int streams) {
  std::vector<std::vector<Prepared>> signed_reqs(static_cast<std::size_t>(streams));
  for (int s = 0; s < streams; ++s)
    for (int i = 0; i < o.large_count; ++i) {
      const S3Request r{put ? "PUT" : "GET", o.bucket, key_of(o, "large", o.same_key ? 0 : s, i), {}, {}};
      signed_reqs[static_cast<std::size_t>(s)].push_back(
          put ? t.signer.sign(r, payload_for(o, body.size, hash)) : t.signer.sign(r, Payload::hashed("")));
    }
  std::vector<double> stream_secs(static_cast<std::size_t>(streams));
  std::latch ready(streams + 1);
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s)
    threads.emplace_back([&, s] {
      // 1 MiB pieces, as the loopback ceiling sends and receives.
      HttpClient client(t.address, t.port, HttpClientOptions{.buffer_size = 1u << 20});
      ready.arrive_and_wait();
      const auto start = Clock::now();
      for (int i = 0; const Prepared& p : signed_reqs[static_cast<std::size_t>(s)]) {
        const std::string key = key_of(o, "large", o.same_key ? 0 : s, i++);
        if (put && body.size > kMaxSinglePut) {
          put_multipart(client, t, o.bucket, key, body);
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
  const double per_stream_bytes = static_cast<double>(body.size) * o.large_count;
  const double slowest = *std::max_element(stream_secs.begin(), stream_secs.end());
  return {mib(per_stream_bytes * streams) / elapsed, mib(per_stream_bytes) / slowest};
}

struct SmallResult {
  double ops_per_s;
  double p50_ms;
  double p99_ms;
  double gateway_cpu_us = 0;  // gateway CPU time per request, when its pid is known
  std::vector<int> written;  // per client: keys PUT so far
};

constexpr int kKeyPool = 256;

SmallResult small_phase(const Options& o, const Target& t, const Body& body, bool put, const std::vector<int>& written) {
  const std::string hash = o.payload == "sha256" ? body.sha256_hex() : "";
  std::vector<std::vector<Prepared>> pools(static_cast<std::size_t>(o.clients));
  for (int c = 0; c < o.clients; ++c) {
    const int n = put ? kKeyPool : std::max(1, written[static_cast<std::size_t>(c)]);
    for (int i = 0; i < n; ++i) {
      const S3Request r{put ? "PUT" : "GET", o.bucket, key_of(o, "small", c, i), {}, {}};
      pools[static_cast<std::size_t>(c)].push_back(put ? t.signer.sign(r, payload_for(o, body.size, hash))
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
  const double cpu_start = process_cpu_seconds(o.gateway_pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double elapsed = seconds_since(start);
  const double cpu_used = process_cpu_seconds(o.gateway_pid) - cpu_start;
  std::vector<float> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  result.ops_per_s = static_cast<double>(all.size()) / elapsed;
  if (o.gateway_pid > 0 && !all.empty()) result.gateway_cpu_us = cpu_used * 1e6 / static_cast<double>(all.size());
  if (!all.empty()) {
    result.p50_ms = all[all.size() / 2];
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

std::string ratio(double a, double b, const char* of) {
  if (b <= 0) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f %% of %s", 100.0 * a / b, of);
  return buf;
}

std::string rss_note(std::uint64_t kib) {
  if (kib == 0) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "gateway peak RSS %.0f MiB", static_cast<double>(kib) / 1024.0);
  return buf;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  constexpr std::uint64_t kMaxBlock = 64u << 20;
  const Body large{pattern(static_cast<std::size_t>(std::min(o.large_size, kMaxBlock)), 11), o.large_size};
  const Body small{pattern(static_cast<std::size_t>(std::min(o.small_size, kMaxBlock)), 13), o.small_size};
  const std::string large_hash = o.payload == "sha256" && !o.ceilings_only ? large.sha256_hex() : "";

  const double md5_rate = std::max(md5_ceiling(large.block), md5_ceiling(large.block));
  g_rows.push_back({"MD5, one core, " + size_text(large.block.size()) + " buffers", md5_rate, "MiB/s", ""});
  // Best of three: other load on the machine only ever lowers a ceiling.
  const double tcp_rate =
      std::max({loopback_ceiling(large.block), loopback_ceiling(large.block), loopback_ceiling(large.block)});
  g_rows.push_back({"loopback TCP copy, one stream, 1 MiB sends", tcp_rate, "MiB/s", ""});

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
    const std::string ls = size_text(o.large_size);
    const std::string n = std::to_string(o.streams);

    for (const bool put : {true, false}) {
      const std::string op = !put ? "GET " : o.large_size > kMaxSinglePut ? "multipart PUT " : "PUT ";
      const char* ceiling_name = put ? "MD5" : "loopback";
      const double ceiling = put ? md5_rate : tcp_rate;
      RssSampler one(o.gateway_pid);
      const auto [single, single_slowest] = large_phase(o, large_target, large, large_hash, put, 1);
      g_rows.push_back({op + ls + ", 1 stream", single, "MiB/s", ratio(single, ceiling, ceiling_name) + " " + rss_note(one.stop())});
      // With one set of objects, concurrent writers would only overwrite each other.
      if (put && o.same_key) continue;
      RssSampler many(o.gateway_pid);
      const auto [total, slowest] = large_phase(o, large_target, large, large_hash, put, o.streams);
      const std::string rss = rss_note(many.stop());
      g_rows.push_back({op + ls + ", " + n + " streams, total", total, "MiB/s", rss});
      g_rows.push_back({op + ls + ", " + n + " streams, per stream", total / o.streams, "MiB/s",
                        "slowest " + std::to_string(static_cast<int>(slowest)) + " MiB/s"});
    }

    std::vector<int> written;
    for (const bool put : {true, false}) {
      if (o.large_only) break;
      const SmallResult r = small_phase(o, small_target, small, put, written);
      if (put) written = r.written;
      char note[160];
      std::snprintf(note, sizeof note, "p50 %.2f ms, p99 %.2f ms", r.p50_ms, r.p99_ms);
      if (r.gateway_cpu_us > 0) {
        const std::size_t used = std::strlen(note);
        std::snprintf(note + used, sizeof note - used, ", gateway CPU %.0f us/request", r.gateway_cpu_us);
      }
      g_rows.push_back({std::string(put ? "PUT " : "GET ") + size_text(o.small_size) + ", " +
                            std::to_string(o.clients) + " clients",
                        r.ops_per_s, "ops/s", note});
    }
  }

  std::printf("%-44s %12s  %-6s %s\n", "measure", "value", "unit", "note");
  for (const Row& r : g_rows) std::printf("%-44s %12.1f  %-6s %s\n", r.measure.c_str(), r.value, r.unit.c_str(), r.note.c_str());
  std::printf("payload mode: %s; requests signed before each phase\n", o.payload.c_str());
  if (g_errors > 0) {
    std::fprintf(stderr, "%llu request(s) failed; first: %s\n", static_cast<unsigned long long>(g_errors.load()),
                 g_first_error.c_str());
    return 1;
  }
  return 0;
}
