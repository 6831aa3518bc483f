// Signature Version 4 signing as S3 clients do it: header-signed requests (payload hash or
// UNSIGNED-PAYLOAD), presigned URLs and aws-chunked streaming uploads, with path-style or
// virtual-host addressing. What is signed is exactly what is sent: the target and the header
// values of a `Prepared` request go on the wire unchanged.
//
// An oracle for the verifiers, so it shares none of their signing code: the canonical forms, the
// key derivation and the string to sign are written here again from the protocol, not taken from
// base/sigv4.h, and a fault in one is not repeated in the other. Only the primitives (SHA-256,
// HMAC, hex) and the calendar arithmetic come from base.
#pragma once

#include "base/crypto.h"
#include "testing/aws_chunked.h"
#include "testing/body.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::testing {

struct Credentials {
  std::string access_key;
  std::string secret;
  std::string region = "us-east-1";
  std::string service = "s3";  // any other service: no x-amz-content-sha256 header is sent
};

enum class Addressing { Path, VirtualHost };

// Where requests go. The Host header names `domain` (the address when empty) with the port unless
// it is 80; virtual-host addressing puts the bucket in front of it.
struct Endpoint {
  std::string address = "127.0.0.1";
  std::uint16_t port = 80;
  std::string domain;
  Addressing addressing = Addressing::Path;
};

// One S3 request before signing. Keys, query names and values are plain text: the signer encodes them.
struct S3Request {
  std::string method = "GET";
  std::string bucket;  // empty: the service itself
  std::string key;     // empty: the bucket itself
  // Sent in this order; an empty value is sent as a bare name ("?uploads").
  std::vector<std::pair<std::string, std::string>> query;
  // Sent and signed; names must be distinct. Values are sent with runs of white space collapsed.
  HeaderList headers;
  // The key is already in its wire form ("%2e%2e/k"): sent and signed as it stands.
  bool key_encoded = false;
};

enum class PayloadMode {
  Sha256,                    // x-amz-content-sha256 is the body's digest
  Unsigned,                  // UNSIGNED-PAYLOAD
  StreamingSigned,           // STREAMING-AWS4-HMAC-SHA256-PAYLOAD, each chunk signed in a chain
  StreamingUnsignedTrailer,  // STREAMING-UNSIGNED-PAYLOAD-TRAILER with x-amz-checksum-crc32c
};

struct Payload {
  PayloadMode mode = PayloadMode::Sha256;
  std::string sha256_hex;           // Sha256: the body's digest
  std::uint64_t decoded_length = 0;  // streaming: the object's length
  std::size_t chunk_size = 64 * 1024;  // streaming: data bytes per chunk

  static Payload hashed(std::string_view body);
  static Payload unsigned_payload() { return {PayloadMode::Unsigned, {}, 0, 0}; }
  static Payload streaming_signed(std::uint64_t length, std::size_t chunk_size = 64 * 1024) {
    return {PayloadMode::StreamingSigned, {}, length, chunk_size};
  }
  static Payload streaming_trailer(std::uint64_t length, std::size_t chunk_size = 64 * 1024) {
    return {PayloadMode::StreamingUnsignedTrailer, {}, length, chunk_size};
  }
};

// A request ready to send: `target` is the path and query exactly as signed.
struct Prepared {
  std::string method;
  std::string target;
  HeaderList headers;
  std::optional<ChunkSeed> chunk_seed;  // streaming signed uploads
};

class Signer {
 public:
  Signer(Endpoint endpoint, Credentials credentials);

  // `now` in Unix seconds.
  Prepared sign(const S3Request& req, const Payload& payload, std::uint64_t now) const;
  Prepared sign(const S3Request& req, const Payload& payload) const;
  // A presigned request valid for `expires` seconds from `now`; its headers are the ones to send
  // with it (Host and those of the request, all signed).
  Prepared presign(const S3Request& req, std::uint64_t expires, std::uint64_t now) const;

  // Path, canonical query and Host header of a request under this endpoint.
  std::string path_of(const S3Request& req) const;
  std::string host_of(const S3Request& req) const;

  const Endpoint& endpoint() const { return endpoint_; }
  const Credentials& credentials() const { return credentials_; }

 private:
  Endpoint endpoint_;
  Credentials credentials_;
};

// The value of x-amz-content-sha256 for a payload mode (Sha256: the digest given).
std::string content_sha256_value(const Payload& payload);

// S3's URI encoding: every byte except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex); "/" is
// kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// "YYYYMMDDTHHMMSSZ" of Unix seconds.
std::string amz_date(std::uint64_t unix_seconds);
std::uint64_t unix_now();

// "{date}/{region}/{service}/aws4_request" for a day "YYYYMMDD", the signing key of that day, and
// the string to sign of a canonical request.
std::string scope_of(const Credentials& credentials, std::string_view date);
Sha256Digest derive_key(const Credentials& credentials, std::string_view date);
std::string string_to_sign(std::string_view date_time, std::string_view scope, std::string_view canonical_request);

// The canonical request of the protocol: sorted encoded query pairs, sorted lower-case header
// names with trimmed values. Exposed for tests against published examples.
std::string canonical_request(std::string_view method, std::string_view path, std::string_view canonical_query,
                              const HeaderList& headers, std::string_view payload_hash);
std::string signed_header_names(const HeaderList& headers);
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& encoded_pairs);

}  // namespace quorv::testing
