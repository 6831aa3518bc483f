// An S3-compatible provider for tests and benchmarks: HTTP/1.1 on loopback (TLS when given a
// certificate), Signature V4 checked against one configured key and region (header-signed with a
// digest or UNSIGNED-PAYLOAD, aws-chunked with signed chunks or an unsigned trailer, presigned),
// objects kept in memory per bucket, and every request recorded as it arrived on the wire.
//
// Served: ListBuckets; per bucket HEAD, PUT (create), DELETE, ListObjects v1 and v2 (prefix,
// delimiter, markers, max-keys, encoding-type=url), ListMultipartUploads, DeleteObjects; per
// object PUT, copy, GET with Range, HEAD, DELETE, and multipart create, upload part, upload part
// copy, list parts, complete and abort. A PUT or POST without Content-Length is answered 411.
// DeleteObjects needs Content-MD5 (or a checksum header), and reads its keys as a provider that
// keeps objects as files does: trimmed of white space, dot segments resolved. So are keys, and
// part paths built from the upload id and the part number as they stand.
//
// Addressing: path-style, or virtual-host when the Host header is "{bucket}.{domain}[:port]".
//
// Scripted answers replace what a request would get: queued ones go to the next requests in
// order. They run after the signature check, so a scripted answer still proves the request was
// signed correctly (set `check_signatures` false to skip that).
#pragma once

#include "testing/body.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::testing {

struct S3ProviderOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string access_key = "PROVIDERKEY";
  std::string secret = "provider-secret";
  std::string region = "us-east-1";
  std::vector<std::string> buckets;  // created empty at start
  std::string domain;                // virtual-host addressing under this name; empty: path-style only
  bool check_signatures = true;
  std::chrono::seconds max_skew{900};
  // Parts smaller than this (all but the last) make Complete fail with EntityTooSmall.
  std::uint64_t min_part_size = 0;
  // Request body bytes kept in each record; the size and MD5 are always kept.
  std::size_t record_body_limit = 1u << 20;
  // Objects larger than this keep only their size and ETag; reading them gives `pattern(1 MiB)`
  // repeated, so that benchmarks can move large objects without holding them.
  std::uint64_t keep_data_up_to = std::numeric_limits<std::uint64_t>::max();
  // TLS with this certificate chain and key (PEM); both empty: plain HTTP.
  std::string cert_pem;
  std::string key_pem;
};

// One request as it arrived.
struct ProviderRequest {
  std::string method;
  std::string target;  // as received, undecoded
  HeaderList headers;  // in arrival order
  std::string body;    // the raw body bytes (framing included), up to record_body_limit
  std::uint64_t body_size = 0;
  std::string body_md5_hex;
  unsigned status = 0;  // of the answer; 0 when none was sent
  // The first value of a header, name matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A scripted answer. The request body is read (and recorded) before it is sent, unless
// `read_body` is false.
struct ProviderAnswer {
  unsigned status = 200;
  HeaderList headers;  // sent as given; content-length is added unless present
  std::string body;
  bool read_body = true;
  std::chrono::milliseconds stall_before_head{0};
  bool hold = false;  // wait at the gate (before the head) until release() or stop
  // The body in pieces of this many bytes with `dribble_delay` between them; 0: at once.
  std::size_t dribble = 0;
  std::chrono::milliseconds dribble_delay{0};
  // Close the connection after this many body bytes, though the full length was announced.
  std::optional<std::size_t> abort_after;
  bool close = false;  // close the connection after the answer

  static ProviderAnswer xml(unsigned status, std::string document);
  static ProviderAnswer error(unsigned status, std::string_view code, std::string_view message);
  static ProviderAnswer redirect(unsigned status, std::string location);
};

class S3Provider {
 public:
  static std::expected<std::unique_ptr<S3Provider>, std::string> start(S3ProviderOptions options = {});
  ~S3Provider();
  S3Provider(const S3Provider&) = delete;
  S3Provider& operator=(const S3Provider&) = delete;

  std::uint16_t port() const;
  // "http://host:port" (or https), no trailing slash.
  std::string endpoint() const;
  const S3ProviderOptions& options() const;

  // An object's bytes; nothing for an unknown object or one kept without its data.
  std::optional<std::string> object(std::string_view bucket, std::string_view key) const;
  // Creates the bucket if needed.
  void put_object(std::string_view bucket, std::string_view key, std::string data);

  void push(ProviderAnswer answer);  // answers the next request
  void clear_scripts();

  // Requests waiting at the gate, and their release.
  std::size_t held() const;
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout) const;
  void release();

  std::vector<ProviderRequest> requests() const;
  void clear_requests();
  std::uint64_t connections() const;
  std::size_t open_connections() const;

  void stop();

  struct Impl;

 private:
  explicit S3Provider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listing document of exactly `size` bytes (padded inside a comment), naming `bucket`.
std::string listing_of_size(std::string_view bucket, std::size_t size);

}  // namespace quorv::testing
