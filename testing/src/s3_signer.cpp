/*
 * Turns an S3Request into a Prepared holding method, target and headers, signed with AWS Signature
 * Version 4. sign() carries the signature in an authorization header, presign() in the query
 * string. Both build a canonical request, hash it into a string to sign, and compute the final
 * HMAC with the key from derive_key(). One list of encoded query pairs feeds both the target and
 * the canonical query, so what is sent and what is signed come from the same encoding.
 */
#include "testing/s3_signer.h"

#include "base/calendar.h"
#include "base/encoding.h"

#include <algorithm>
#include <chrono>

namespace quorv::testing {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Surrounding white space dropped, inner runs collapsed to one space.
std::string trim_all(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (is_blank(c)) {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows it, so trailing ones never appear: "
    // a \t b " gives "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Keeps the given order and drops the "=" of an empty value: ("acl", "") is sent as "acl", while
// canonical_query() signs it as "acl=".
std::string join_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(k);
    if (!v.empty()) out.append("=").append(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> encode_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.emplace_back(uri_encode(k, false), uri_encode(v, false));
  return out;
}

}  // namespace

std::string scope_of(const Credentials& c, std::string_view date) {
  return std::string(date) + "/" + c.region + "/" + c.service + "/aws4_request";
}

// Each HMAC result keys the next, in the same order as the parts of scope_of(); another order
// gives another key. The date is the eight-digit day, so the key changes with the day, not with
// the time.
Sha256Digest derive_key(const Credentials& c, std::string_view date) {
  const Sha256Digest k1 = hmac_sha256("AWS4" + c.secret, date);
  const Sha256Digest k2 = hmac_sha256(k1, c.region);
  const Sha256Digest k3 = hmac_sha256(k2, c.service);
  return hmac_sha256(k3, "aws4_request");
}

std::string string_to_sign(std::string_view date_time, std::string_view scope, std::string_view creq) {
  return std::string(kAlgorithm) + "\n" + std::string(date_time) + "\n" + std::string(scope) + "\n" +
         hex_lower(sha256(creq));
}

// Works byte by byte and escapes "%" as well, so encoding twice changes the text: "a b" gives
// "a%20b", then "a%2520b".
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // char may be signed; without the cast a byte above 0x7F could index kHex with a negative
    // number.
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                            u == '.' || u == '_' || u == '~';
    if (unreserved || (keep_slash && u == '/')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// The qualified name matters: unqualified, the call would resolve to this function and recurse.
std::string amz_date(std::uint64_t unix_seconds) { return quorv::amz_date(unix_seconds); }

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Takes pairs that are already encoded, because the order must be that of the encoded bytes. Equal
// keys are ordered by value.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& encoded_pairs) {
  auto sorted = encoded_pairs;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out.append(k).append("=").append(v);
  }
  return out;
}

namespace {

std::vector<std::pair<std::string, std::string>> sorted_headers(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& [k, v] : headers) out.emplace_back(lower(k), trim_all(v));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string signed_header_names(const HeaderList& headers) {
  std::string out;
  for (const auto& [k, v] : sorted_headers(headers)) {
    if (!out.empty()) out.push_back(';');
    out.append(k);
  }
  return out;
}

// The path and query must arrive encoded. Each header line ends in a newline and one more closes
// the block, which leaves an empty line before the signed names. Nothing follows the payload hash.
std::string canonical_request(std::string_view method, std::string_view path, std::string_view canonical_query,
                              const HeaderList& headers, std::string_view payload_hash) {
  std::string out;
  out.append(method).append("\n").append(path).append("\n").append(canonical_query).append("\n");
  for (const auto& [k, v] : sorted_headers(headers)) out.append(k).append(":").append(v).append("\n");
  out.append("\n").append(signed_header_names(headers)).append("\n").append(payload_hash);
  return out;
}

Payload Payload::hashed(std::string_view body) { return {PayloadMode::Sha256, hex_lower(sha256(body)), 0, 0}; }

std::string content_sha256_value(const Payload& payload) {
  switch (payload.mode) {
    case PayloadMode::Sha256:
      return payload.sha256_hex;
    case PayloadMode::Unsigned:
      return "UNSIGNED-PAYLOAD";
    case PayloadMode::StreamingSigned:
      return "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
    case PayloadMode::StreamingUnsignedTrailer:
      return "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
  }
  return {};
}

Signer::Signer(Endpoint endpoint, Credentials credentials)
    : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)) {}

// The domain wins over the address when both are set. With domain "s3.test", virtual-host
// addressing, bucket "b" and port 9000 this gives "b.s3.test:9000"; port 80 is left out.
std::string Signer::host_of(const S3Request& req) const {
  std::string host = endpoint_.domain.empty() ? endpoint_.address : endpoint_.domain;
  if (endpoint_.addressing == Addressing::VirtualHost && !req.bucket.empty()) host = req.bucket + "." + host;
  if (endpoint_.port != 80) host += ":" + std::to_string(endpoint_.port);
  return host;
}

// With path addressing, bucket "b" and key "a b/c" give "/b/a%20b/c", and an empty key gives "/b"
// without a final slash. A key marked as encoded is taken as it is, since a second pass would
// escape its "%" signs.
std::string Signer::path_of(const S3Request& req) const {
  std::string path = "/";
  if (endpoint_.addressing == Addressing::Path && !req.bucket.empty()) {
    path.append(uri_encode(req.bucket, false));
    if (!req.key.empty()) path.append("/");
  }
  path.append(req.key_encoded ? req.key : uri_encode(req.key, true));
  return path;
}

Prepared Signer::sign(const S3Request& req, const Payload& payload) const { return sign(req, payload, unix_now()); }

Prepared Signer::sign(const S3Request& req, const Payload& payload, std::uint64_t now) const {
  const std::string date_time = amz_date(now);
  // The day part of the time stamp: "20240102T030405Z" gives "20240102".
  const std::string date = date_time.substr(0, 8);
  const std::string scope = scope_of(credentials_, date);
  const std::string content_hash = content_sha256_value(payload);

  Prepared out;
  out.method = req.method;
  const std::string path = path_of(req);
  const auto pairs = encode_pairs(req.query);
  out.target = path;
  if (!pairs.empty()) out.target.append("?").append(join_query(pairs));

  out.headers.emplace_back("host", host_of(req));
  // Normalised before being stored, so the values sent are the values signed.
  for (const auto& [k, v] : req.headers) out.headers.emplace_back(lower(k), trim_all(v));
  switch (payload.mode) {
    case PayloadMode::StreamingSigned:
      out.headers.emplace_back("content-encoding", "aws-chunked");
      // The length on the wire includes the chunk framing, so it differs from the decoded length.
      // It has to be computed up front because the header is signed before any chunk exists.
      out.headers.emplace_back("content-length",
                               std::to_string(signed_chunked_length(payload.decoded_length, payload.chunk_size)));
      out.headers.emplace_back("x-amz-decoded-content-length", std::to_string(payload.decoded_length));
      break;
    case PayloadMode::StreamingUnsignedTrailer:
      out.headers.emplace_back("content-encoding", "aws-chunked");
      out.headers.emplace_back("content-length",
                               std::to_string(trailer_chunked_length(payload.decoded_length, payload.chunk_size)));
      out.headers.emplace_back("x-amz-decoded-content-length", std::to_string(payload.decoded_length));
      out.headers.emplace_back("x-amz-trailer", std::string(kTrailerChecksumName));
      break;
    case PayloadMode::Sha256:
    case PayloadMode::Unsigned:
      break;
  }
  // S3 carries the payload hash in a signed header; other services only sign it.
  if (credentials_.service == "s3") out.headers.emplace_back("x-amz-content-sha256", content_hash);
  out.headers.emplace_back("x-amz-date", date_time);

  // The signature covers the headers present at this point, so a header that must be signed has to
  // be added above.
  const std::string creq = canonical_request(req.method, path, canonical_query(pairs), out.headers, content_hash);
  const Sha256Digest key = derive_key(credentials_, date);
  const std::string signature = hex_lower(hmac_sha256(key, string_to_sign(date_time, scope, creq)));
  // The arguments are evaluated before the new element is added, so SignedHeaders does not name
  // the authorization header itself.
  out.headers.emplace_back("authorization", std::string(kAlgorithm) + " Credential=" + credentials_.access_key + "/" +
                                                scope + ", SignedHeaders=" + signed_header_names(out.headers) +
                                                ", Signature=" + signature);
  // Chunk signatures form a chain that starts from the header signature and reuses its time, scope
  // and key.
  if (payload.mode == PayloadMode::StreamingSigned) out.chunk_seed = ChunkSeed{signature, date_time, scope, key};
  return out;
}

// The time and credential travel in the query, so no x-amz-date header is added. The body is not
// hashed, but the host and the headers in req are signed, and whoever uses the URL must send them
// unchanged.
Prepared Signer::presign(const S3Request& req, std::uint64_t expires, std::uint64_t now) const {
  const std::string date_time = amz_date(now);
  const std::string date = date_time.substr(0, 8);
  const std::string scope = scope_of(credentials_, date);

  Prepared out;
  out.method = req.method;
  const std::string path = path_of(req);
  out.headers.emplace_back("host", host_of(req));
  for (const auto& [k, v] : req.headers) out.headers.emplace_back(lower(k), trim_all(v));

  auto pairs = encode_pairs(req.query);
  pairs.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  // Pairs added from here on bypass encode_pairs(), so each must already be in its final form. The
  // credential contains slashes and is encoded by hand: "AK/20240102" becomes "AK%2F20240102".
  pairs.emplace_back("X-Amz-Credential", uri_encode(credentials_.access_key + "/" + scope, false));
  pairs.emplace_back("X-Amz-Date", date_time);
  pairs.emplace_back("X-Amz-Expires", std::to_string(expires));
  // The list is sent with its ";" unescaped: verifiers split the value as received.
  pairs.emplace_back("X-Amz-SignedHeaders", signed_header_names(out.headers));

  const std::string creq =
      canonical_request(req.method, path, canonical_query(pairs), out.headers, "UNSIGNED-PAYLOAD");
  const Sha256Digest key = derive_key(credentials_, date);
  // Added after the canonical request is built, since a signature cannot cover itself.
  pairs.emplace_back("X-Amz-Signature", hex_lower(hmac_sha256(key, string_to_sign(date_time, scope, creq))));

  out.target = path + "?" + join_query(pairs);
  return out;
}

}  // namespace quorv::testing
