#include "testing/s3_provider.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "testing/aws_chunked.h"
#include "testing/s3_signer.h"

#include "accept_loop.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <pugixml.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorv::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kNs = "http://s3.amazonaws.com/doc/2006-03-01/";
constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::size_t kSegment = 4u << 20;
constexpr std::size_t kMaxChunk = 16u << 20;
constexpr std::size_t kMaxDocument = 4u << 20;

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::uint64_t now_unix() { return unix_now(); }

std::string iso_time(std::uint64_t t) {
  const std::string d = amz_date(t);  // YYYYMMDDTHHMMSSZ
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(9, 2) + ":" + d.substr(11, 2) +
         ":" + d.substr(13, 2) + ".000Z";
}

std::string http_time(std::uint64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// "YYYYMMDDTHHMMSSZ" to Unix seconds.
std::optional<std::uint64_t> parse_amz_date(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  int f[6];
  const int at[6][2] = {{0, 4}, {4, 2}, {6, 2}, {9, 2}, {11, 2}, {13, 2}};
  for (int i = 0; i < 6; ++i) {
    int v = 0;
    for (int j = 0; j < at[i][1]; ++j) {
      const char c = s[static_cast<std::size_t>(at[i][0] + j)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    f[i] = v;
  }
  std::int64_t y = f[0];
  const unsigned m = static_cast<unsigned>(f[1]), d = static_cast<unsigned>(f[2]);
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86400 + static_cast<std::uint64_t>(f[3] * 3600 + f[4] * 60 + f[5]);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string request_id() {
  static std::atomic<std::uint64_t> next{1};
  char buf[24];
  std::snprintf(buf, sizeof buf, "FX%014llX", static_cast<unsigned long long>(next++));
  return buf;
}

// ---- object data ------------------------------------------------------------------------------

const std::string& generated_block() {
  static const std::string block = pattern(1u << 20, 1);
  return block;
}

// Bytes held as shared segments, so copies and completed uploads share them; or, for objects
// kept without their data, only a size whose bytes are `pattern` generated when read.
struct Data {
  std::vector<std::shared_ptr<const std::string>> segments;
  std::uint64_t size = 0;
  bool generated = false;

  // Hands [offset, offset + length) to `out` piece by piece.
  template <class F>
  void read(std::uint64_t offset, std::uint64_t length, F&& out) const {
    if (generated) {
      const std::string& block = generated_block();
      while (length > 0) {
        const auto at = static_cast<std::size_t>(offset % block.size());
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, block.size() - at));
        if (!out(std::string_view(block).substr(at, n))) return;
        offset += n;
        length -= n;
      }
      return;
    }
    for (const auto& seg : segments) {
      if (length == 0) return;
      if (offset >= seg->size()) {
        offset -= seg->size();
        continue;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, seg->size() - offset));
      if (!out(std::string_view(*seg).substr(static_cast<std::size_t>(offset), n))) return;
      offset = 0;
      length -= n;
    }
  }

  std::string slice(std::uint64_t offset, std::uint64_t length) const {
    std::string out;
    read(offset, length, [&](std::string_view p) {
      out.append(p);
      return true;
    });
    return out;
  }
};

// Collects a body into segments; past `keep_up_to` only the size remains.
class Collector {
 public:
  explicit Collector(bool keep) : keep_(keep) {}
  void add(std::string_view piece) {
    data_.size += piece.size();
    md5_.update(piece);
    if (!keep_) return;
    while (!piece.empty()) {
      if (!current_) {
        current_ = std::make_shared<std::string>();
        current_->reserve(kSegment);
      }
      const std::size_t n = std::min(piece.size(), kSegment - current_->size());
      current_->append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (current_->size() == kSegment) flush();
    }
  }
  std::pair<Data, Md5Digest> finish() {
    flush();
    data_.generated = !keep_;
    return {std::move(data_), md5_.finish()};
  }

 private:
  void flush() {
    if (current_ && !current_->empty()) data_.segments.push_back(std::move(current_));
    current_.reset();
  }
  bool keep_;
  Data data_;
  Md5 md5_;
  std::shared_ptr<std::string> current_;
};

struct Object {
  Data data;
  std::string etag;  // quoted
  std::string content_type;
  HeaderList meta;  // x-amz-meta-* as received
  std::uint64_t modified = 0;
};

struct Part {
  Data data;
  std::string etag;
  Md5Digest md5{};
  std::uint64_t modified = 0;
};

struct Upload {
  std::string bucket;
  std::string key;
  std::string content_type;
  HeaderList meta;
  std::uint64_t initiated = 0;
  std::map<int, Part> parts;
};

struct Bucket {
  std::map<std::string, Object> objects;
  std::uint64_t created = 0;
};

// ---- errors -----------------------------------------------------------------------------------

struct Failure {
  unsigned status;
  std::string code;
  std::string message;
};

std::string error_xml(std::string_view code, std::string_view message, std::string_view resource,
                      std::string_view id) {
  std::string out(kXmlDecl);
  out += "<Error><Code>" + xml_escape(code) + "</Code><Message>" + xml_escape(message) + "</Message>";
  if (!resource.empty()) out += "<Resource>" + xml_escape(resource) + "</Resource>";
  out += "<RequestId>" + std::string(id) + "</RequestId></Error>";
  return out;
}

// ---- request targets --------------------------------------------------------------------------

struct QueryPair {
  std::string raw_name, raw_value, name, value;
};

std::vector<QueryPair> parse_query(std::string_view q) {
  std::vector<QueryPair> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    QueryPair p;
    p.raw_name = std::string(piece.substr(0, eq));
    p.raw_value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    p.name = percent_decode(p.raw_name);
    p.value = percent_decode(p.raw_value);
    out.push_back(std::move(p));
  }
  return out;
}

const QueryPair* find_query(const std::vector<QueryPair>& q, std::string_view name) {
  for (const auto& p : q)
    if (p.name == name) return &p;
  return nullptr;
}

std::string query_value(const std::vector<QueryPair>& q, std::string_view name) {
  const QueryPair* p = find_query(q, name);
  return p ? p->value : std::string();
}

// ---- signature checks -------------------------------------------------------------------------

enum class BodyMode { None, Sha256, Unsigned, StreamingSigned, StreamingTrailer };

struct Verified {
  BodyMode mode = BodyMode::Unsigned;
  std::string sha256_hex;
  std::optional<ChunkSeed> seed;
};

std::string canonical_header_value(const HeaderList& headers, std::string_view name) {
  std::string joined;
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!iequals_ascii(k, name)) continue;
    if (!first) joined.push_back(',');
    joined.append(v);
    first = false;
  }
  return joined;
}

struct SignatureInput {
  std::string access_key, date, region, service, signed_headers, signature, amz_date;
};

}  // namespace

// ---- the server -------------------------------------------------------------------------------

struct S3Provider::Impl {
  AcceptLoop listener;  // first: its context outlives every accepted socket
  S3ProviderOptions options;
  std::optional<ssl::context> tls;
  std::atomic<bool> stopping{false};

  // `mu` guards the store, the scripts and the gate; `log_mu` the request log, so that answers
  // may be recorded while the store is locked.
  mutable std::mutex mu;
  mutable std::mutex log_mu;
  mutable std::condition_variable gate_cv;
  std::map<std::string, Bucket> buckets;
  std::map<std::string, Upload> uploads;
  std::uint64_t next_upload = 1;
  std::vector<ProviderRequest> log;
  std::deque<ProviderAnswer> queue;
  ProviderHook hook;
  std::size_t holding = 0;
  std::uint64_t gate_generation = 0;

  ConnectionThreads conns;

  explicit Impl(S3ProviderOptions o) : options(std::move(o)) {}

  std::expected<void, std::string> open() {
    error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) return std::unexpected("bad host: " + ec.message());
    if (!options.cert_pem.empty()) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.cert_pem), ec);
      if (!ec) tls->use_private_key(asio::buffer(options.key_pem), ssl::context::pem, ec);
      if (ec) return std::unexpected("bad certificate or key: " + ec.message());
    }
    for (const auto& b : options.buckets) buckets[b].created = now_unix();
    auto started = listener.start(tcp::endpoint(address, options.port),
                                  [this](tcp::socket s) { accepted(std::move(s)); });
    if (!started) return std::unexpected("cannot listen on " + options.host + ": " + started.error());
    return {};
  }

  void stop() {
    if (stopping.exchange(true)) return;
    {
      std::lock_guard lock(mu);
      ++gate_generation;
    }
    gate_cv.notify_all();
    listener.stop();
    conns.stop();
  }

  void accepted(tcp::socket s) {
    conns.start(std::move(s), [this](tcp::socket& socket) { run(socket); });
  }

  void run(tcp::socket& socket) {
    if (tls) {
      ssl::stream<tcp::socket&> stream(socket, *tls);
      error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(stream);
    } else {
      serve(socket);
      linger_close(socket);
    }
  }

  // Closing with unread request bytes would reset the connection, and the client could lose the
  // answer already sent (a 411 before the body, say): stop sending, then take what is still
  // coming for a moment, as web servers do.
  void linger_close(tcp::socket& s) {
    error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    const timeval wait{0, 200'000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<char, 16 * 1024> sink;
    for (std::size_t taken = 0; taken < (4u << 20) && !stopping;) {
      const std::size_t n = s.read_some(asio::buffer(sink), ec);
      if (ec) return;
      taken += n;
    }
  }

  // ---- one connection ----

  template <class Stream>
  struct Exchange {
    Stream& stream;
    beast::flat_buffer& buffer;
    ProviderRequest rec;
    std::optional<std::uint64_t> length;  // declared content-length
    bool chunked = false;
    bool expect_continue = false;
    bool continue_sent = false;
    bool body_read = false;
    bool broken = false;  // the connection cannot carry another request
    bool keep_alive = true;
    std::size_t record_limit = 0;
    bool hash_raw = true;  // false when the handler digests the same bytes itself
    std::optional<Md5> raw_md5;

    // Reads the raw body, handing each piece to `take`; false when the connection failed.
    template <class F>
    bool read_body(F&& take) {
      if (body_read) return !broken;
      body_read = true;
      if (!length || *length == 0) return true;
      if (expect_continue && !continue_sent) {
        continue_sent = true;
        error_code ec;
        asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return !(broken = true);
      }
      if (hash_raw) raw_md5.emplace();
      std::uint64_t remaining = *length;
      const auto note = [&](std::string_view got) {
        rec.body_size += got.size();
        if (raw_md5) raw_md5->update(got);
        if (rec.body.size() < record_limit) rec.body.append(got.substr(0, record_limit - rec.body.size()));
        return take(got);
      };
      const auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      if (buffered > 0) {
        const std::string_view b(static_cast<const char*>(buffer.data().data()), buffered);
        const bool ok = note(b);
        buffer.consume(buffered);
        remaining -= buffered;
        if (!ok) return !(broken = true);
      }
      std::vector<char> piece(256 * 1024);
      while (remaining > 0) {
        error_code ec;
        const std::size_t n = stream.read_some(
            asio::buffer(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size()))), ec);
        if (ec) return !(broken = true);
        remaining -= n;
        if (!note(std::string_view(piece.data(), n))) return !(broken = true);
      }
      if (raw_md5) rec.body_md5_hex = hex_lower(raw_md5->finish());
      return true;
    }

    // Drops the body: read when small enough, else the connection is closed after the answer.
    void skip_body() {
      if (body_read) return;
      if (chunked || (length && *length > (64u << 20))) {
        body_read = true;
        broken = true;
        return;
      }
      read_body([](std::string_view) { return true; });
    }
  };

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(boost::none);
      error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      Exchange<Stream> ex{.stream = stream, .buffer = buffer, .record_limit = options.record_body_limit};
      ex.rec.method = std::string(req.method_string());
      ex.rec.target = std::string(req.target());
      for (const auto& f : req) ex.rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      ex.chunked = parser.chunked();
      if (!ex.chunked) {
        if (const auto cl = parser.content_length()) ex.length = *cl;
      }
      if (const auto e = ex.rec.header("expect")) ex.expect_continue = iequals_ascii(*e, "100-continue");
      ex.keep_alive = parser.keep_alive();
      const bool go_on = handle(ex);
      if (!go_on || ex.broken || !ex.keep_alive || stopping) return;
    }
  }

  template <class Stream>
  bool write_all(Exchange<Stream>& ex, std::string_view bytes) {
    error_code ec;
    asio::write(ex.stream, asio::buffer(bytes), ec);
    if (ec) ex.broken = true;
    return !ec;
  }

  void record(ProviderRequest rec) {
    std::lock_guard lock(log_mu);
    log.push_back(std::move(rec));
  }

  std::string head_of(unsigned status, const HeaderList& headers, std::optional<std::uint64_t> length, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
      head += k + ": " + v + "\r\n";
      if (iequals_ascii(k, "content-length")) has_length = true;
    }
    if (!has_length && length) head += "content-length: " + std::to_string(*length) + "\r\n";
    if (close) head += "connection: close\r\n";
    head += "\r\n";
    return head;
  }

  // A plain answer with the whole body; returns whether the connection may go on.
  template <class Stream>
  bool answer(Exchange<Stream>& ex, unsigned status, HeaderList headers, std::string_view body, bool head_only = false) {
    ex.skip_body();
    headers.emplace_back("x-amz-request-id", request_id());
    headers.emplace_back("date", http_time(now_unix()));
    headers.emplace_back("server", "quorv-fixture-provider");
    const bool close = ex.broken || !ex.keep_alive;
    ex.rec.status = status;
    record(ex.rec);
    std::string out = head_of(status, headers, body.size(), close);
    if (!head_only) out.append(body);
    return write_all(ex, out) && !close;
  }

  template <class Stream>
  bool fail(Exchange<Stream>& ex, const Failure& f, std::string_view resource = {}) {
    const std::string id = request_id();
    return answer(ex, f.status, {{"content-type", "application/xml"}}, error_xml(f.code, f.message, resource, id),
                  ex.rec.method == "HEAD");
  }

  template <class Stream>
  bool xml_ok(Exchange<Stream>& ex, std::string doc) {
    return answer(ex, 200, {{"content-type", "application/xml"}}, doc);
  }

  // ---- scripted answers ----

  std::optional<ProviderAnswer> scripted(const ProviderRequest& head) {
    ProviderHook h;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        ProviderAnswer a = std::move(queue.front());
        queue.pop_front();
        return a;
      }
      h = hook;
    }
    if (h) return h(head);
    return std::nullopt;
  }

  template <class Stream>
  bool play(Exchange<Stream>& ex, ProviderAnswer a) {
    if (a.read_body) {
      if (!ex.chunked) ex.read_body([](std::string_view) { return true; });
    } else {
      ex.body_read = true;
      if (ex.length && *ex.length > 0) ex.broken = true;
    }
    if (ex.chunked) ex.broken = true;
    if (a.hold) {
      std::unique_lock lock(mu);
      const std::uint64_t gen = gate_generation;
      ++holding;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return gate_generation != gen; });
      --holding;
    }
    if (a.stall_before_head.count() > 0) sleep_unless_stopping(a.stall_before_head);
    if (stopping) return false;
    const bool close = a.close || ex.broken || !ex.keep_alive || a.abort_after.has_value();
    ex.rec.status = a.status;
    record(ex.rec);
    const bool no_body = ex.rec.method == "HEAD" || a.status == 204 || a.status == 304;
    if (!write_all(ex, head_of(a.status, a.headers, a.body.size(), close))) return false;
    if (no_body) return !close;
    std::string_view body = a.body;
    if (a.abort_after) body = body.substr(0, std::min(*a.abort_after, body.size()));
    const std::size_t step = a.dribble == 0 ? std::max<std::size_t>(body.size(), 1) : a.dribble;
    for (std::size_t at = 0; at < body.size(); at += step) {
      if (at > 0 && a.dribble_delay.count() > 0) sleep_unless_stopping(a.dribble_delay);
      if (stopping || !write_all(ex, body.substr(at, step))) return false;
    }
    return !close;
  }

  void sleep_unless_stopping(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    const std::uint64_t gen = gate_generation;
    gate_cv.wait_for(lock, d, [&] { return stopping.load() || gate_generation != gen; });
  }

  // ---- authentication ----

  std::expected<Verified, Failure> verify(const ProviderRequest& rec, std::string_view path,
                                          const std::vector<QueryPair>& query) {
    const bool presigned = find_query(query, "X-Amz-Signature") != nullptr;
    SignatureInput in;
    if (presigned) {
      if (query_value(query, "X-Amz-Algorithm") != "AWS4-HMAC-SHA256")
        return std::unexpected(Failure{400, "AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\""});
      const std::string cred = query_value(query, "X-Amz-Credential");
      if (!split_credential(cred, in))
        return std::unexpected(Failure{400, "AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter"});
      in.signed_headers = query_value(query, "X-Amz-SignedHeaders");
      in.signature = query_value(query, "X-Amz-Signature");
      in.amz_date = query_value(query, "X-Amz-Date");
    } else {
      const auto auth = rec.header("authorization");
      if (!auth) return std::unexpected(Failure{403, "AccessDenied", "Access Denied"});
      if (!parse_authorization(*auth, in))
        return std::unexpected(Failure{400, "AuthorizationHeaderMalformed", "The authorization header is malformed"});
      const auto date = rec.header("x-amz-date");
      in.amz_date = date ? std::string(*date) : std::string();
    }
    if (in.access_key != options.access_key)
      return std::unexpected(
          Failure{403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."});
    if (in.region != options.region || in.service != "s3")
      return std::unexpected(Failure{400, "AuthorizationHeaderMalformed",
                                     "The authorization header is malformed; the region '" + in.region +
                                         "' is wrong; expecting '" + options.region + "'"});
    const auto when = parse_amz_date(in.amz_date);
    if (!when || in.amz_date.substr(0, 8) != in.date)
      return std::unexpected(Failure{403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header"});
    const std::uint64_t now = now_unix();
    if (presigned) {
      const auto expires = parse_u64(query_value(query, "X-Amz-Expires"));
      if (!expires || *expires > 604800)
        return std::unexpected(Failure{400, "AuthorizationQueryParametersError", "X-Amz-Expires must be between 1 and 604800 seconds"});
      if (now > *when + *expires) return std::unexpected(Failure{403, "AccessDenied", "Request has expired"});
    } else {
      const auto skew = static_cast<std::uint64_t>(options.max_skew.count());
      if (*when > now + skew || now > *when + skew)
        return std::unexpected(Failure{403, "RequestTimeTooSkewed",
                                       "The difference between the request time and the current time is too large."});
    }

    Verified v;
    std::string payload_hash;
    if (presigned) {
      payload_hash = "UNSIGNED-PAYLOAD";
      v.mode = BodyMode::Unsigned;
    } else {
      const auto h = rec.header("x-amz-content-sha256");
      if (!h)
        return std::unexpected(
            Failure{400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256"});
      payload_hash = std::string(*h);
      if (payload_hash == "UNSIGNED-PAYLOAD") {
        v.mode = BodyMode::Unsigned;
      } else if (payload_hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") {
        v.mode = BodyMode::StreamingSigned;
      } else if (payload_hash == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") {
        v.mode = BodyMode::StreamingTrailer;
      } else if (payload_hash.size() == 64 && hex_decode(payload_hash)) {
        v.mode = BodyMode::Sha256;
        v.sha256_hex = payload_hash;
        for (char& c : v.sha256_hex) c = ascii_lower(c);
      } else {
        return std::unexpected(Failure{400, "InvalidArgument", "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, "
                                                               "STREAMING-UNSIGNED-PAYLOAD-TRAILER, "
                                                               "STREAMING-AWS4-HMAC-SHA256-PAYLOAD or a valid sha256 value."});
      }
    }

    // Canonical request as providers build it: the path decoded and encoded again, the query
    // pairs decoded, encoded and sorted, the signed headers with their values joined.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : query) {
      if (presigned && p.name == "X-Amz-Signature") continue;
      pairs.emplace_back(uri_encode(p.name, false), uri_encode(p.value, false));
    }
    HeaderList signed_list;
    std::string_view names = in.signed_headers;
    bool has_host = false;
    while (!names.empty()) {
      const auto semi = names.find(';');
      const std::string name(names.substr(0, semi));
      names = semi == std::string_view::npos ? std::string_view{} : names.substr(semi + 1);
      if (name == "host") has_host = true;
      signed_list.emplace_back(name, canonical_header_value(rec.headers, name));
    }
    if (!has_host)
      return std::unexpected(Failure{400, "AuthorizationHeaderMalformed", "The host header must be signed"});
    const std::string creq = canonical_request(rec.method, uri_encode(percent_decode(path), true),
                                               canonical_query(pairs), signed_list, payload_hash);
    Credentials creds{options.access_key, options.secret, options.region, "s3"};
    const std::string scope = scope_of(creds, in.date);
    const Sha256Digest key = derive_key(creds, in.date);
    const std::string expected = hex_lower(hmac_sha256(key, string_to_sign(in.amz_date, scope, creq)));
    if (!constant_time_equal(expected, in.signature))
      return std::unexpected(Failure{403, "SignatureDoesNotMatch",
                                     "The request signature we calculated does not match the signature you provided. "
                                     "Check your key and signing method."});
    if (v.mode == BodyMode::StreamingSigned) v.seed = ChunkSeed{in.signature, in.amz_date, scope, key};
    return v;
  }

  static bool split_credential(std::string_view cred, SignatureInput& in) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
      const auto slash = cred.find('/', at);
      parts.emplace_back(cred.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    if (parts.size() != 5 || parts[4] != "aws4_request") return false;
    in.access_key = parts[0];
    in.date = parts[1];
    in.region = parts[2];
    in.service = parts[3];
    return true;
  }

  static bool parse_authorization(std::string_view v, SignatureInput& in) {
    constexpr std::string_view kAlg = "AWS4-HMAC-SHA256 ";
    if (!v.starts_with(kAlg)) return false;
    v.remove_prefix(kAlg.size());
    bool cred = false, names = false, sig = false;
    while (!v.empty()) {
      const auto comma = v.find(',');
      const std::string_view piece = trim(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "Credential") {
        cred = split_credential(value, in);
      } else if (name == "SignedHeaders") {
        in.signed_headers = std::string(value);
        names = true;
      } else if (name == "Signature") {
        in.signature = std::string(value);
        sig = true;
      }
    }
    return cred && names && sig;
  }

  // ---- bodies ----

  // Reads the request body through the declared payload mode into `out` (decoded bytes).
  template <class Stream, class F>
  std::optional<Failure> read_payload(Exchange<Stream>& ex, const Verified& v, F&& out) {
    std::optional<Failure> failed;
    std::optional<Sha256> digest;
    if (v.mode == BodyMode::Sha256) digest.emplace();
    if (v.mode == BodyMode::StreamingSigned || v.mode == BodyMode::StreamingTrailer) {
      Deframer d(v.mode == BodyMode::StreamingSigned ? v.seed : std::nullopt);
      std::uint64_t decoded = 0;
      const bool ok = ex.read_body([&](std::string_view raw) {
        const bool fine = d.feed(raw, [&](std::string_view data) {
          decoded += data.size();
          out(data);
        });
        if (!fine) failed = d.failure();
        return fine;
      });
      if (failed) return failed;
      if (!ok) return Failure{400, "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header"};
      if (!d.done()) return Failure{400, "IncompleteBody", "The aws-chunked body ended before its final chunk"};
      const auto declared = ex.rec.header("x-amz-decoded-content-length");
      if (!declared || parse_u64(*declared) != decoded)
        return Failure{400, "IncompleteBody", "x-amz-decoded-content-length does not match the body"};
      return std::nullopt;
    }
    const bool ok = ex.read_body([&](std::string_view data) {
      if (digest) digest->update(data);
      out(data);
      return true;
    });
    if (!ok) return Failure{400, "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header"};
    if (digest && hex_lower(digest->finish()) != v.sha256_hex)
      return Failure{400, "XAmzContentSHA256Mismatch",
                     "The provided 'x-amz-content-sha256' header does not match what was computed."};
    return std::nullopt;
  }

  // aws-chunked: size lines (with a chunk signature when signed), data, CRLF, a zero-size chunk,
  // then trailer lines and an empty line.
  class Deframer {
   public:
    explicit Deframer(std::optional<ChunkSeed> seed) {
      if (seed) signer_.emplace(std::move(*seed));
    }

    template <class F>
    bool feed(std::string_view raw, F&& out) {
      while (!raw.empty() && !failure_) {
        switch (state_) {
          case State::Size:
          case State::Trailer: {
            const auto nl = raw.find('\n');
            line_.append(raw.substr(0, nl));
            if (line_.size() > 4096) return refuse("an aws-chunked line is too long");
            if (nl == std::string_view::npos) return true;
            raw.remove_prefix(nl + 1);
            if (line_.empty() || line_.back() != '\r') return refuse("an aws-chunked line lacks its CR");
            line_.pop_back();
            if (state_ == State::Size) {
              if (!size_line()) return false;
              if (size_ == 0) {
                if (!check_chunk()) return false;
                state_ = State::Trailer;
              } else {
                state_ = State::Data;
              }
            } else if (line_.empty()) {
              state_ = State::Done;
            }
            line_.clear();
            break;
          }
          case State::Data: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), size_ - chunk_.size()));
            chunk_.append(raw.substr(0, n));
            raw.remove_prefix(n);
            if (chunk_.size() == size_) {
              if (!check_chunk()) return false;
              out(std::string_view(chunk_));
              chunk_.clear();
              state_ = State::DataEnd;
            }
            break;
          }
          case State::DataEnd:
            line_.push_back(raw.front());
            raw.remove_prefix(1);
            if (line_.size() == 2) {
              if (line_ != "\r\n") return refuse("an aws-chunked chunk lacks its CRLF");
              line_.clear();
              state_ = State::Size;
            }
            break;
          case State::Done:
            return refuse("bytes follow the final aws-chunked chunk");
        }
      }
      return !failure_;
    }

    bool done() const { return state_ == State::Done; }
    Failure failure() const { return failure_.value_or(Failure{400, "InvalidChunkSizeError", "bad chunk"}); }

   private:
    enum class State { Size, Data, DataEnd, Trailer, Done };

    bool refuse(std::string message) {
      failure_ = Failure{400, "InvalidChunkSizeError", std::move(message)};
      return false;
    }

    bool size_line() {
      const std::string_view line = line_;
      const auto semi = line.find(';');
      const std::string_view hex = line.substr(0, semi);
      if (hex.empty() || hex.size() > 8) return refuse("an aws-chunked size is malformed");
      std::uint64_t n = 0;
      for (char c : hex) {
        const int d = hex_value(c);
        if (d < 0) return refuse("an aws-chunked size is malformed");
        n = n * 16 + static_cast<unsigned>(d);
      }
      if (n > kMaxChunk) return refuse("an aws-chunked chunk is too large");
      size_ = n;
      signature_.clear();
      if (semi != std::string_view::npos) {
        constexpr std::string_view kExt = "chunk-signature=";
        const std::string_view ext = line.substr(semi + 1);
        if (!ext.starts_with(kExt)) return refuse("an aws-chunked extension is not a chunk signature");
        signature_ = std::string(ext.substr(kExt.size()));
      }
      if (signer_ && signature_.empty()) return refuse("a signed aws-chunked chunk carries no signature");
      return true;
    }

    bool check_chunk() {
      if (!signer_) return true;
      if (!constant_time_equal(signer_->next(chunk_), signature_)) {
        failure_ = Failure{403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature you provided. "
                           "Check your key and signing method."};
        return false;
      }
      return true;
    }

    std::optional<ChunkSigner> signer_;
    State state_ = State::Size;
    std::string line_;
    std::string chunk_;
    std::string signature_;
    std::uint64_t size_ = 0;
    std::optional<Failure> failure_;
  };

  template <class Stream>
  std::expected<std::string, Failure> read_document(Exchange<Stream>& ex, const Verified& v) {
    std::string doc;
    bool too_big = false;
    auto failed = read_payload(ex, v, [&](std::string_view p) {
      if (doc.size() + p.size() > kMaxDocument) too_big = true;
      else doc.append(p);
    });
    if (failed) return std::unexpected(*failed);
    if (too_big) return std::unexpected(Failure{400, "MalformedXML", "The XML you provided was too large"});
    return doc;
  }

  // ---- dispatch ----

  template <class Stream>
  bool handle(Exchange<Stream>& ex) {
    const std::string_view target = ex.rec.target;
    const auto qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    const auto query = parse_query(qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1));

    // Bodies of unknown length are refused before anything else, as providers do.
    const bool body_method = ex.rec.method == "PUT" || ex.rec.method == "POST";
    if (body_method && !ex.length) {
      if (ex.chunked) ex.broken = true;
      ex.body_read = true;
      return fail(ex, {411, "MissingContentLength", "You must provide the Content-Length HTTP header."});
    }

    Verified v;
    if (options.check_signatures) {
      auto checked = verify(ex.rec, path, query);
      if (!checked) return fail(ex, checked.error());
      v = std::move(*checked);
    } else if (const auto h = ex.rec.header("x-amz-content-sha256")) {
      if (*h == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") v.mode = BodyMode::StreamingTrailer;  // unchecked chunks
      if (*h == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") v.mode = BodyMode::StreamingTrailer;
    }

    if (auto a = scripted(ex.rec)) return play(ex, std::move(*a));

    // Bucket and key.
    std::string bucket, key;
    std::string host(ex.rec.header("host").value_or(""));
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
      host.resize(colon);
    const std::string suffix = "." + options.domain;
    std::string_view rest = path;
    if (!options.domain.empty() && host.size() > suffix.size() && host.ends_with(suffix)) {
      bucket = host.substr(0, host.size() - suffix.size());
      while (rest.starts_with('/')) rest.remove_prefix(1);
      key = percent_decode(rest);
    } else {
      if (rest.starts_with('/')) rest.remove_prefix(1);
      const auto slash = rest.find('/');
      bucket = percent_decode(rest.substr(0, slash));
      if (slash != std::string_view::npos) key = percent_decode(rest.substr(slash + 1));
    }
    const std::string& m = ex.rec.method;
    if (bucket.empty()) {
      if (m == "GET") return list_buckets(ex);
      return fail(ex, {405, "MethodNotAllowed", "The specified method is not allowed against this resource."});
    }
    const std::string resource = "/" + bucket + (key.empty() ? "" : "/" + key);
    if (key.empty()) {
      if (m == "PUT") {
        ex.skip_body();
        std::lock_guard lock(mu);
        if (!buckets.contains(bucket)) buckets[bucket].created = now_unix();
      } else {
        std::lock_guard lock(mu);
        if (!buckets.contains(bucket))
          return fail(ex, {404, "NoSuchBucket", "The specified bucket does not exist"}, resource);
      }
      if (m == "PUT") return answer(ex, 200, {{"location", "/" + bucket}}, "");
      if (m == "HEAD") return answer(ex, 200, {}, "");
      if (m == "DELETE") return delete_bucket(ex, bucket);
      if (m == "GET" && find_query(query, "uploads")) return list_uploads(ex, bucket, query);
      if (m == "GET" && find_query(query, "location"))
        return xml_ok(ex, std::string(kXmlDecl) + "<LocationConstraint xmlns=\"" + std::string(kNs) + "\">" +
                              options.region + "</LocationConstraint>");
      if (m == "GET") return list_objects(ex, bucket, query);
      if (m == "POST" && find_query(query, "delete")) return delete_objects(ex, v, bucket);
      return fail(ex, {501, "NotImplemented", "A header you provided implies functionality that is not implemented"});
    }
    {
      std::lock_guard lock(mu);
      if (!buckets.contains(bucket)) {
        ex.skip_body();
        return fail(ex, {404, "NoSuchBucket", "The specified bucket does not exist"}, resource);
      }
    }
    const QueryPair* upload_id = find_query(query, "uploadId");
    const auto copy_source = ex.rec.header("x-amz-copy-source");
    if (m == "PUT" && upload_id && find_query(query, "partNumber"))
      return upload_part(ex, v, bucket, key, upload_id->value, query_value(query, "partNumber"), copy_source);
    if (m == "PUT" && copy_source) return copy_object(ex, bucket, key, *copy_source);
    if (m == "PUT") return put_object(ex, v, bucket, key);
    if (m == "POST" && find_query(query, "uploads")) return create_upload(ex, bucket, key);
    if (m == "POST" && upload_id) return complete_upload(ex, v, bucket, key, upload_id->value);
    if (m == "GET" && upload_id) return list_parts(ex, bucket, key, upload_id->value);
    if (m == "DELETE" && upload_id) return abort_upload(ex, upload_id->value, resource);
    if (m == "GET" || m == "HEAD") return get_object(ex, bucket, key, resource);
    if (m == "DELETE") {
      std::lock_guard lock(mu);
      buckets[bucket].objects.erase(key);
    }
    if (m == "DELETE") return answer(ex, 204, {}, "");
    return fail(ex, {405, "MethodNotAllowed", "The specified method is not allowed against this resource."});
  }

  // ---- operations ----

  template <class Stream>
  bool list_buckets(Exchange<Stream>& ex) {
    std::string doc(kXmlDecl);
    doc += "<ListAllMyBucketsResult xmlns=\"" + std::string(kNs) +
           "\"><Owner><ID>fixture</ID><DisplayName>fixture</DisplayName></Owner><Buckets>";
    {
      std::lock_guard lock(mu);
      for (const auto& [name, b] : buckets)
        doc += "<Bucket><Name>" + xml_escape(name) + "</Name><CreationDate>" + iso_time(b.created) +
               "</CreationDate></Bucket>";
    }
    doc += "</Buckets></ListAllMyBucketsResult>";
    return xml_ok(ex, std::move(doc));
  }

  template <class Stream>
  bool delete_bucket(Exchange<Stream>& ex, const std::string& bucket) {
    {
      std::lock_guard lock(mu);
      if (!buckets[bucket].objects.empty())
        return fail(ex, {409, "BucketNotEmpty", "The bucket you tried to delete is not empty"}, "/" + bucket);
      buckets.erase(bucket);
    }
    return answer(ex, 204, {}, "");
  }

  HeaderList meta_of(const ProviderRequest& rec) {
    HeaderList meta;
    for (const auto& [k, v] : rec.headers) {
      std::string lower = k;
      for (char& c : lower) c = ascii_lower(c);
      if (lower.starts_with("x-amz-meta-")) meta.emplace_back(lower, v);
    }
    return meta;
  }

  std::uint64_t decoded_length(const ProviderRequest& rec, const Verified& v, std::uint64_t length) {
    if (v.mode == BodyMode::StreamingSigned || v.mode == BodyMode::StreamingTrailer) {
      if (const auto d = rec.header("x-amz-decoded-content-length"))
        if (const auto n = parse_u64(*d)) return *n;
    }
    return length;
  }

  template <class Stream>
  std::expected<std::pair<Data, Md5Digest>, Failure> read_data(Exchange<Stream>& ex, const Verified& v) {
    const std::uint64_t expected = decoded_length(ex.rec, v, ex.length.value_or(0));
    Collector c(expected <= options.keep_data_up_to);
    // Unframed, the raw bytes are the data: one digest serves the record and the ETag.
    const bool framed = v.mode == BodyMode::StreamingSigned || v.mode == BodyMode::StreamingTrailer;
    ex.hash_raw = framed;
    auto failed = read_payload(ex, v, [&](std::string_view p) { c.add(p); });
    auto done = c.finish();
    if (!framed && !ex.broken) ex.rec.body_md5_hex = hex_lower(done.second);
    if (failed) return std::unexpected(*failed);
    return done;
  }

  template <class Stream>
  bool put_object(Exchange<Stream>& ex, const Verified& v, const std::string& bucket, const std::string& key) {
    auto got = read_data(ex, v);
    if (!got) return fail(ex, got.error());
    Object o;
    o.data = std::move(got->first);
    o.etag = "\"" + hex_lower(got->second) + "\"";
    o.content_type = std::string(ex.rec.header("content-type").value_or("binary/octet-stream"));
    o.meta = meta_of(ex.rec);
    o.modified = now_unix();
    const std::string etag = o.etag;
    {
      std::lock_guard lock(mu);
      auto it = buckets.find(bucket);
      if (it == buckets.end()) return fail(ex, {404, "NoSuchBucket", "The specified bucket does not exist"});
      it->second.objects[key] = std::move(o);
    }
    return answer(ex, 200, {{"etag", etag}}, "");
  }

  // "/bucket/key?versionId=..." (percent-encoded) to bucket and key.
  static std::optional<std::pair<std::string, std::string>> parse_copy_source(std::string_view source) {
    source = source.substr(0, source.find('?'));
    const std::string decoded = percent_decode(source);
    std::string_view s = decoded;
    if (s.starts_with('/')) s.remove_prefix(1);
    const auto slash = s.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return std::nullopt;
    return std::pair{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
  }

  std::expected<Object, Failure> source_object(std::string_view source) {
    const auto parsed = parse_copy_source(source);
    if (!parsed) return std::unexpected(Failure{400, "InvalidArgument", "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"});
    std::lock_guard lock(mu);
    const auto b = buckets.find(parsed->first);
    if (b == buckets.end()) return std::unexpected(Failure{404, "NoSuchBucket", "The specified bucket does not exist"});
    const auto o = b->second.objects.find(parsed->second);
    if (o == b->second.objects.end()) return std::unexpected(Failure{404, "NoSuchKey", "The specified key does not exist."});
    return o->second;
  }

  template <class Stream>
  bool copy_object(Exchange<Stream>& ex, const std::string& bucket, const std::string& key, std::string_view source) {
    ex.skip_body();
    auto src = source_object(source);
    if (!src) return fail(ex, src.error());
    Object o = std::move(*src);
    if (iequals_ascii(ex.rec.header("x-amz-metadata-directive").value_or(""), "REPLACE")) {
      o.meta = meta_of(ex.rec);
      o.content_type = std::string(ex.rec.header("content-type").value_or("binary/octet-stream"));
    }
    o.modified = now_unix();
    const std::string doc = std::string(kXmlDecl) + "<CopyObjectResult><LastModified>" + iso_time(o.modified) +
                            "</LastModified><ETag>" + xml_escape(o.etag) + "</ETag></CopyObjectResult>";
    {
      std::lock_guard lock(mu);
      buckets[bucket].objects[key] = std::move(o);
    }
    return xml_ok(ex, doc);
  }

  struct ByteRange {
    std::uint64_t first = 0, length = 0;
  };
  enum class RangeResult { Whole, Part, Unsatisfiable };

  // One "bytes=" range; anything else is ignored, as providers do.
  static RangeResult parse_range(std::string_view h, std::uint64_t size, ByteRange& out) {
    if (!h.starts_with("bytes=")) return RangeResult::Whole;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return RangeResult::Whole;
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) return RangeResult::Whole;
    const auto a = h.substr(0, dash), b = h.substr(dash + 1);
    if (a.empty()) {
      const auto n = parse_u64(b);
      if (!n) return RangeResult::Whole;
      if (*n == 0 || size == 0) return RangeResult::Unsatisfiable;
      out.length = std::min(*n, size);
      out.first = size - out.length;
      return RangeResult::Part;
    }
    const auto first = parse_u64(a);
    if (!first) return RangeResult::Whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      const auto l = parse_u64(b);
      if (!l || *l < *first) return RangeResult::Whole;
      last = std::min(*l, last);
    }
    if (*first >= size) return RangeResult::Unsatisfiable;
    out.first = *first;
    out.length = last - *first + 1;
    return RangeResult::Part;
  }

  template <class Stream>
  bool get_object(Exchange<Stream>& ex, const std::string& bucket, const std::string& key,
                  const std::string& resource) {
    Object o;
    {
      std::lock_guard lock(mu);
      const auto& objects = buckets[bucket].objects;
      const auto it = objects.find(key);
      if (it == objects.end()) return fail(ex, {404, "NoSuchKey", "The specified key does not exist."}, resource);
      o = it->second;
    }
    const bool head = ex.rec.method == "HEAD";
    HeaderList h = {{"etag", o.etag},
                    {"last-modified", http_time(o.modified)},
                    {"content-type", o.content_type},
                    {"accept-ranges", "bytes"}};
    for (const auto& kv : o.meta) h.push_back(kv);
    if (const auto inm = ex.rec.header("if-none-match"); inm && *inm == o.etag)
      return answer(ex, 304, {{"etag", o.etag}}, "", true);
    if (const auto im = ex.rec.header("if-match"); im && *im != o.etag && *im != "*")
      return fail(ex, {412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"});
    ByteRange r{0, o.data.size};
    unsigned status = 200;
    if (const auto rh = ex.rec.header("range")) {
      switch (parse_range(*rh, o.data.size, r)) {
        case RangeResult::Whole:
          r = {0, o.data.size};
          break;
        case RangeResult::Part:
          status = 206;
          h.emplace_back("content-range", "bytes " + std::to_string(r.first) + "-" +
                                              std::to_string(r.first + r.length - 1) + "/" +
                                              std::to_string(o.data.size));
          break;
        case RangeResult::Unsatisfiable: {
          const std::string id = request_id();
          return answer(ex, 416,
                        {{"content-type", "application/xml"},
                         {"content-range", "bytes */" + std::to_string(o.data.size)}},
                        error_xml("InvalidRange", "The requested range is not satisfiable", resource, id), head);
        }
      }
    }
    ex.skip_body();
    h.emplace_back("x-amz-request-id", request_id());
    h.emplace_back("date", http_time(now_unix()));
    const bool close = ex.broken || !ex.keep_alive;
    ex.rec.status = status;
    record(ex.rec);
    if (!write_all(ex, head_of(status, h, r.length, close))) return false;
    if (head) return !close;
    bool ok = true;
    o.data.read(r.first, r.length, [&](std::string_view piece) { return ok = write_all(ex, piece); });
    return ok && !close;
  }

  template <class Stream>
  bool create_upload(Exchange<Stream>& ex, const std::string& bucket, const std::string& key) {
    ex.skip_body();
    Upload u;
    u.bucket = bucket;
    u.key = key;
    u.content_type = std::string(ex.rec.header("content-type").value_or("binary/octet-stream"));
    u.meta = meta_of(ex.rec);
    u.initiated = now_unix();
    std::string id;
    {
      std::lock_guard lock(mu);
      char buf[40];
      std::snprintf(buf, sizeof buf, "upload-%08llx", static_cast<unsigned long long>(next_upload++));
      id = buf;
      uploads[id] = std::move(u);
    }
    return xml_ok(ex, std::string(kXmlDecl) + "<InitiateMultipartUploadResult xmlns=\"" + std::string(kNs) +
                          "\"><Bucket>" + xml_escape(bucket) + "</Bucket><Key>" + xml_escape(key) +
                          "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
  }

  template <class Stream>
  bool upload_part(Exchange<Stream>& ex, const Verified& v, const std::string& bucket, const std::string& key,
                   const std::string& upload_id, const std::string& number_text,
                   std::optional<std::string_view> copy_source) {
    const auto number = parse_u64(number_text);
    if (!number || *number < 1 || *number > 10000) {
      ex.skip_body();
      return fail(ex, {400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive"});
    }
    const auto known = [&] {
      std::lock_guard lock(mu);
      const auto it = uploads.find(upload_id);
      return it != uploads.end() && it->second.bucket == bucket && it->second.key == key;
    };
    const Failure no_upload{404, "NoSuchUpload",
                            "The specified upload does not exist. The upload ID may be invalid, or the upload may "
                            "have been aborted or completed."};
    if (!known()) {
      ex.skip_body();
      return fail(ex, no_upload);
    }
    Part p;
    p.modified = now_unix();
    std::string doc;
    if (copy_source) {
      ex.skip_body();
      auto src = source_object(*copy_source);
      if (!src) return fail(ex, src.error());
      ByteRange r{0, src->data.size};
      if (const auto cr = ex.rec.header("x-amz-copy-source-range")) {
        if (parse_range(*cr, src->data.size, r) != RangeResult::Part)
          return fail(ex, {416, "InvalidRange", "The requested range is not satisfiable"});
      }
      Collector c(true);
      src->data.read(r.first, r.length, [&](std::string_view piece) {
        c.add(piece);
        return true;
      });
      std::tie(p.data, p.md5) = c.finish();
      p.etag = "\"" + hex_lower(p.md5) + "\"";
      doc = std::string(kXmlDecl) + "<CopyPartResult><LastModified>" + iso_time(p.modified) + "</LastModified><ETag>" +
            xml_escape(p.etag) + "</ETag></CopyPartResult>";
    } else {
      auto got = read_data(ex, v);
      if (!got) return fail(ex, got.error());
      std::tie(p.data, p.md5) = std::move(*got);
      p.etag = "\"" + hex_lower(p.md5) + "\"";
    }
    const std::string etag = p.etag;
    {
      std::lock_guard lock(mu);
      const auto it = uploads.find(upload_id);
      if (it == uploads.end()) return fail(ex, no_upload);
      it->second.parts[static_cast<int>(*number)] = std::move(p);
    }
    if (copy_source) return xml_ok(ex, doc);
    return answer(ex, 200, {{"etag", etag}}, "");
  }

  template <class Stream>
  bool complete_upload(Exchange<Stream>& ex, const Verified& v, const std::string& bucket, const std::string& key,
                       const std::string& upload_id) {
    auto doc = read_document(ex, v);
    if (!doc) return fail(ex, doc.error());
    pugi::xml_document x;
    if (!x.load_buffer(doc->data(), doc->size()))
      return fail(ex, {400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema"});
    std::vector<std::pair<int, std::string>> asked;
    for (const auto& part : x.child("CompleteMultipartUpload").children("Part")) {
      const auto n = parse_u64(part.child_value("PartNumber"));
      if (!n || *n < 1 || *n > 10000)
        return fail(ex, {400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema"});
      asked.emplace_back(static_cast<int>(*n), part.child_value("ETag"));
    }
    if (asked.empty())
      return fail(ex, {400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema"});
    const Failure invalid_part{400, "InvalidPart",
                               "One or more of the specified parts could not be found.  The part may not have been "
                               "uploaded, or the specified entity tag may not match the part's entity tag."};
    Object o;
    std::string etag;
    {
      std::lock_guard lock(mu);
      const auto it = uploads.find(upload_id);
      if (it == uploads.end() || it->second.bucket != bucket || it->second.key != key)
        return fail(ex, {404, "NoSuchUpload", "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed."});
      Upload& u = it->second;
      Md5 all;
      int previous = 0;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto& [n, tag] = asked[i];
        if (n <= previous)
          return fail(ex, {400, "InvalidPartOrder", "The list of parts was not in ascending order. Parts must be ordered by part number."});
        previous = n;
        const auto p = u.parts.find(n);
        std::string want = tag;
        if (!want.starts_with('"')) want = "\"" + want + "\"";
        if (p == u.parts.end() || p->second.etag != want) return fail(ex, invalid_part);
        if (i + 1 < asked.size() && p->second.data.size < options.min_part_size)
          return fail(ex, {400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."});
        all.update(std::string_view(reinterpret_cast<const char*>(p->second.md5.data()), p->second.md5.size()));
        for (const auto& seg : p->second.data.segments) o.data.segments.push_back(seg);
        o.data.size += p->second.data.size;
        o.data.generated = o.data.generated || p->second.data.generated;
      }
      etag = "\"" + hex_lower(all.finish()) + "-" + std::to_string(asked.size()) + "\"";
      o.etag = etag;
      o.content_type = u.content_type;
      o.meta = u.meta;
      o.modified = now_unix();
      buckets[bucket].objects[key] = std::move(o);
      uploads.erase(it);
    }
    return xml_ok(ex, std::string(kXmlDecl) + "<CompleteMultipartUploadResult xmlns=\"" + std::string(kNs) +
                          "\"><Location>" + xml_escape(endpoint() + "/" + bucket + "/" + key) + "</Location><Bucket>" +
                          xml_escape(bucket) + "</Bucket><Key>" + xml_escape(key) + "</Key><ETag>" + xml_escape(etag) +
                          "</ETag></CompleteMultipartUploadResult>");
  }

  template <class Stream>
  bool abort_upload(Exchange<Stream>& ex, const std::string& upload_id, const std::string& resource) {
    {
      std::lock_guard lock(mu);
      if (uploads.erase(upload_id) == 0)
        return fail(ex, {404, "NoSuchUpload", "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed."}, resource);
    }
    return answer(ex, 204, {}, "");
  }

  template <class Stream>
  bool list_parts(Exchange<Stream>& ex, const std::string& bucket, const std::string& key,
                  const std::string& upload_id) {
    std::string doc(kXmlDecl);
    {
      std::lock_guard lock(mu);
      const auto it = uploads.find(upload_id);
      if (it == uploads.end())
        return fail(ex, {404, "NoSuchUpload", "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed."});
      doc += "<ListPartsResult xmlns=\"" + std::string(kNs) + "\"><Bucket>" + xml_escape(bucket) + "</Bucket><Key>" +
             xml_escape(key) + "</Key><UploadId>" + upload_id +
             "</UploadId><PartNumberMarker>0</PartNumberMarker><MaxParts>1000</MaxParts><IsTruncated>false</IsTruncated>";
      for (const auto& [n, p] : it->second.parts)
        doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><LastModified>" + iso_time(p.modified) +
               "</LastModified><ETag>" + xml_escape(p.etag) + "</ETag><Size>" + std::to_string(p.data.size) +
               "</Size></Part>";
    }
    doc += "</ListPartsResult>";
    return xml_ok(ex, std::move(doc));
  }

  template <class Stream>
  bool list_uploads(Exchange<Stream>& ex, const std::string& bucket, const std::vector<QueryPair>& query) {
    const std::string prefix = query_value(query, "prefix");
    std::string doc(kXmlDecl);
    doc += "<ListMultipartUploadsResult xmlns=\"" + std::string(kNs) + "\"><Bucket>" + xml_escape(bucket) +
           "</Bucket><KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker><Prefix>" + xml_escape(prefix) +
           "</Prefix><MaxUploads>1000</MaxUploads><IsTruncated>false</IsTruncated>";
    {
      std::lock_guard lock(mu);
      for (const auto& [id, u] : uploads)
        if (u.bucket == bucket && u.key.starts_with(prefix))
          doc += "<Upload><Key>" + xml_escape(u.key) + "</Key><UploadId>" + id + "</UploadId><Initiated>" +
                 iso_time(u.initiated) + "</Initiated><StorageClass>STANDARD</StorageClass></Upload>";
    }
    doc += "</ListMultipartUploadsResult>";
    return xml_ok(ex, std::move(doc));
  }

  template <class Stream>
  bool list_objects(Exchange<Stream>& ex, const std::string& bucket, const std::vector<QueryPair>& query) {
    const bool v2 = query_value(query, "list-type") == "2";
    const std::string prefix = query_value(query, "prefix");
    const std::string delimiter = query_value(query, "delimiter");
    const bool url = query_value(query, "encoding-type") == "url";
    const auto enc = [&](std::string_view s) { return xml_escape(url ? uri_encode(s, true) : std::string(s)); };
    std::uint64_t max_keys = 1000;
    if (const QueryPair* mk = find_query(query, "max-keys")) {
      const auto n = parse_u64(mk->value);
      if (!n) return fail(ex, {400, "InvalidArgument", "Provided max-keys not an integer or within integer range"});
      max_keys = std::min<std::uint64_t>(*n, 1000);
    }
    std::string after;
    if (v2) {
      after = query_value(query, "start-after");
      if (const QueryPair* token = find_query(query, "continuation-token")) {
        const auto decoded = base64_decode(token->value);
        if (!decoded) return fail(ex, {400, "InvalidArgument", "The continuation token provided is incorrect"});
        after = std::max(after, *decoded);
      }
    } else {
      after = query_value(query, "marker");
    }

    std::vector<std::pair<std::string, const Object*>> contents;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string last;
    std::string doc(kXmlDecl);
    std::unique_lock lock(mu);
    const auto& objects = buckets[bucket].objects;
    for (auto it = objects.upper_bound(after); it != objects.end(); ++it) {
      const std::string& k = it->first;
      if (!k.starts_with(prefix)) {
        if (k > prefix) break;
        continue;
      }
      std::optional<std::string> common;
      if (!delimiter.empty()) {
        const auto d = k.find(delimiter, prefix.size());
        if (d != std::string::npos) common = k.substr(0, d + delimiter.size());
      }
      if (common && !prefixes.empty() && prefixes.back() == *common) continue;
      if (common && *common <= after) continue;
      if (contents.size() + prefixes.size() == max_keys) {
        truncated = true;
        break;
      }
      if (common) {
        prefixes.push_back(*common);
        last = *common;
      } else {
        contents.emplace_back(k, &it->second);
        last = k;
      }
    }
    // A common prefix ends the range it covers: continue after all of its keys.
    std::string next_after = last;
    if (!prefixes.empty() && last == prefixes.back()) next_after = last + "\xff";
    doc += "<ListBucketResult xmlns=\"" + std::string(kNs) + "\"><Name>" +
           xml_escape(bucket) + "</Name><Prefix>" + enc(prefix) + "</Prefix>";
    if (v2) {
      doc += "<KeyCount>" + std::to_string(contents.size() + prefixes.size()) + "</KeyCount>";
      if (const QueryPair* token = find_query(query, "continuation-token"))
        doc += "<ContinuationToken>" + xml_escape(token->value) + "</ContinuationToken>";
      if (find_query(query, "start-after")) doc += "<StartAfter>" + enc(query_value(query, "start-after")) + "</StartAfter>";
      if (truncated) doc += "<NextContinuationToken>" + xml_escape(base64_encode(std::span(
                                                              reinterpret_cast<const std::uint8_t*>(next_after.data()),
                                                              next_after.size()))) +
                            "</NextContinuationToken>";
    } else {
      doc += "<Marker>" + enc(after) + "</Marker>";
      if (truncated && !delimiter.empty()) doc += "<NextMarker>" + enc(last) + "</NextMarker>";
    }
    doc += "<MaxKeys>" + std::to_string(max_keys) + "</MaxKeys>";
    if (!delimiter.empty()) doc += "<Delimiter>" + enc(delimiter) + "</Delimiter>";
    if (url) doc += "<EncodingType>url</EncodingType>";
    doc += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    for (const auto& [k, o] : contents)
      doc += "<Contents><Key>" + enc(k) + "</Key><LastModified>" + iso_time(o->modified) + "</LastModified><ETag>" +
             xml_escape(o->etag) + "</ETag><Size>" + std::to_string(o->data.size) +
             "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    for (const auto& p : prefixes) doc += "<CommonPrefixes><Prefix>" + enc(p) + "</Prefix></CommonPrefixes>";
    doc += "</ListBucketResult>";
    lock.unlock();
    return xml_ok(ex, std::move(doc));
  }

  template <class Stream>
  bool delete_objects(Exchange<Stream>& ex, const Verified& v, const std::string& bucket) {
    auto doc = read_document(ex, v);
    if (!doc) return fail(ex, doc.error());
    pugi::xml_document x;
    const pugi::xml_node root = x.load_buffer(doc->data(), doc->size()) ? x.child("Delete") : pugi::xml_node();
    if (!root)
      return fail(ex, {400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema"});
    const bool quiet = std::string_view(root.child_value("Quiet")) == "true";
    std::string out(kXmlDecl);
    out += "<DeleteResult xmlns=\"" + std::string(kNs) + "\">";
    {
      std::lock_guard lock(mu);
      auto& objects = buckets[bucket].objects;
      for (const auto& o : root.children("Object")) {
        const std::string key = o.child_value("Key");
        objects.erase(key);
        if (!quiet) out += "<Deleted><Key>" + xml_escape(key) + "</Key></Deleted>";
      }
    }
    out += "</DeleteResult>";
    return xml_ok(ex, std::move(out));
  }

  // Stores an object set up outside a request, creating its bucket.
  void store(std::string_view bucket, std::string_view key, Object o) {
    o.content_type = "binary/octet-stream";
    o.modified = now_unix();
    std::lock_guard lock(mu);
    auto& b = buckets[std::string(bucket)];
    if (b.created == 0) b.created = o.modified;
    b.objects[std::string(key)] = std::move(o);
  }

  std::string endpoint() const {
    std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(listener.port());
  }
};

std::optional<std::string_view> ProviderRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

ProviderAnswer ProviderAnswer::xml(unsigned status, std::string document) {
  ProviderAnswer a;
  a.status = status;
  a.headers = {{"content-type", "application/xml"}};
  a.body = std::move(document);
  return a;
}

ProviderAnswer ProviderAnswer::error(unsigned status, std::string_view code, std::string_view message) {
  return xml(status, error_xml(code, message, "", request_id()));
}

ProviderAnswer ProviderAnswer::redirect(unsigned status, std::string location) {
  ProviderAnswer a;
  a.status = status;
  a.headers = {{"location", std::move(location)}};
  return a;
}

std::expected<std::unique_ptr<S3Provider>, std::string> S3Provider::start(S3ProviderOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto opened = impl->open(); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<S3Provider>(new S3Provider(std::move(impl)));
}

S3Provider::S3Provider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Provider::~S3Provider() { impl_->stop(); }

std::uint16_t S3Provider::port() const { return impl_->listener.port(); }
std::string S3Provider::endpoint() const { return impl_->endpoint(); }
const S3ProviderOptions& S3Provider::options() const { return impl_->options; }

void S3Provider::create_bucket(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  impl_->buckets[std::string(name)].created = now_unix();
}

std::optional<std::string> S3Provider::object(std::string_view bucket, std::string_view key) const {
  std::lock_guard lock(impl_->mu);
  const auto b = impl_->buckets.find(std::string(bucket));
  if (b == impl_->buckets.end()) return std::nullopt;
  const auto o = b->second.objects.find(std::string(key));
  if (o == b->second.objects.end() || o->second.data.generated) return std::nullopt;
  return o->second.data.slice(0, o->second.data.size);
}

void S3Provider::put_object(std::string_view bucket, std::string_view key, std::string data) {
  Object o;
  o.etag = "\"" + hex_lower(md5(data)) + "\"";
  o.data.size = data.size();
  if (!data.empty()) o.data.segments.push_back(std::make_shared<const std::string>(std::move(data)));
  impl_->store(bucket, key, std::move(o));
}

void S3Provider::put_generated(std::string_view bucket, std::string_view key, std::uint64_t size) {
  Object o;
  o.data.size = size;
  o.data.generated = true;
  o.etag = "\"generated-" + std::to_string(size) + "\"";
  impl_->store(bucket, key, std::move(o));
}

void S3Provider::push(ProviderAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(answer));
}

void S3Provider::set_hook(ProviderHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

void S3Provider::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->queue.clear();
  impl_->hook = nullptr;
}

std::size_t S3Provider::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

bool S3Provider::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->gate_cv.wait_for(lock, timeout, [&] { return impl_->holding >= n; });
}

void S3Provider::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->gate_generation;
  }
  impl_->gate_cv.notify_all();
}

std::vector<ProviderRequest> S3Provider::requests() const {
  std::lock_guard lock(impl_->log_mu);
  return impl_->log;
}

void S3Provider::clear_requests() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log.clear();
}

std::uint64_t S3Provider::connections() const { return impl_->listener.accepted(); }

std::size_t S3Provider::open_connections() const {
  return impl_->conns.open();
}

void S3Provider::stop() { impl_->stop(); }

std::string listing_of_size(std::string_view bucket, std::size_t size) {
  const std::string head = std::string(kXmlDecl) + "<ListBucketResult xmlns=\"" + std::string(kNs) + "\"><Name>" +
                           xml_escape(bucket) + "</Name><Prefix></Prefix><KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys>"
                           "<IsTruncated>false</IsTruncated><!--";
  const std::string tail = "--></ListBucketResult>";
  if (size < head.size() + tail.size()) return head + tail;
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace quorv::testing
