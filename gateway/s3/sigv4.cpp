/*
 * Checks AWS Signature Version 4 requests by rebuilding the canonical text that the client signed,
 * signing it with the caller's secret and comparing signatures. One path takes the signature from
 * the Authorization header and returns the material that continues a chunk chain; the other takes
 * it from the query, fetches the secret by callback and enforces an expiry. Both work on the
 * request as received, without percent-decoding path or query, because the signature covers those
 * exact bytes. They share the header canonicalisation, the pair sorting and a per-thread cache of
 * signing keys, the only state kept between calls.
 */
#include "gateway/s3/sigv4.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/calendar.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "s3/text.h"

namespace quorv::gw {
namespace {

using quorv::sigv4::credential_scope;
using quorv::sigv4::kAlgorithm;

AuthError err(AuthError::Kind k) { return AuthError{k, {}}; }

using Pair = std::pair<std::string_view, std::string_view>;

// Splits at the first "=", so "a=b=c" gives "a" and "b=c". A bare "a" and "a=" both give an empty
// value, and join_pairs then writes either as "a=". The views point into the query text, which
// must outlive them.
Pair split_pair(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return {piece, {}};
  return {piece.substr(0, eq), piece.substr(eq + 1)};
}

// Sorts the caller's vector in place, by name and then by value, on the still-encoded bytes. The
// pairs of "b=2&a&b=1" come out as "a=&b=1&b=2"; repeated names are kept, since each occurrence is
// part of what was signed.
std::string join_pairs(std::vector<Pair>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    out.append(pairs[i].first).push_back('=');
    out.append(pairs[i].second);
  }
  return out;
}

// "%2F" (upper-case F only) becomes "/".
std::string unescape_slashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Near the end substr returns fewer than three characters, so a cut-off "%2" fails the
    // comparison and is copied as it stands.
    if (s.substr(i, 3) == "%2F") {
      out.push_back('/');
      // The loop's own increment skips the third character of the escape.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The pieces are views into `text`, so the caller must keep that text alive while it uses them.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  detail::split_each(text, sep, [&](std::string_view p) { out.push_back(p); });
  return out;
}

// Canonical header lines and the signed-headers text for the listed names.
std::expected<std::pair<std::string, std::string>, AuthError> canonical_headers(std::vector<std::string_view> names,
                                                                                const HeaderLookup& header) {
  // Clients may list the names in any order, but the canonical form is sorted. The vector is taken
  // by value, so the caller's list keeps its order. Names "x-amz-date" and "host" give the lines
  // "host:...\nx-amz-date:...\n" and the text "host;x-amz-date".
  std::sort(names.begin(), names.end());
  std::string lines, signed_text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto v = header(names[i]);
    // A listed header that is absent or has no usable value ends the check here, and the error
    // carries its name. Treating it as empty would hide the real cause behind a signature
    // mismatch.
    if (!v) return std::unexpected(AuthError{AuthError::Kind::MissingSignedHeader, std::string(names[i])});
    lines.append(names[i]).push_back(':');
    lines.append(trim(*v)).push_back('\n');
    if (i) signed_text.push_back(';');
    signed_text.append(names[i]);
  }
  return std::pair{std::move(lines), std::move(signed_text)};
}

// The signing key depends only on the secret and the credential scope, which stay the same for a
// client all day: each worker thread keeps the last few it derived instead of four HMACs per
// request.
Sha256Digest cached_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                                std::string_view service) {
  struct Entry {
    std::string secret, date, region, service;
    Sha256Digest key{};
  };
  constexpr std::size_t kEntries = 8;
  // Being thread_local, the slots need no lock. Each thread fills its own set, so the same key may
  // be derived once per thread.
  thread_local std::array<Entry, kEntries> entries;
  thread_local std::size_t next = 0;
  for (const Entry& e : entries) {
    // The secret is part of the match, so a changed secret under the same scope misses and derives
    // a new key. The test for an empty date keeps an unfilled slot, whose key was never derived,
    // from matching a request with empty fields.
    if (!e.date.empty() && e.secret == secret && e.date == date && e.region == region && e.service == service)
      return e.key;
  }
  const Sha256Digest key = sigv4::signing_key(secret, date, region, service);
  // An empty date marks a free slot, so such a scope is never kept.
  if (date.empty()) return key;
  Entry& slot = entries[next];
  // Slots are replaced in turn regardless of hits: the ninth distinct scope on a thread overwrites
  // the first.
  next = (next + 1) % kEntries;
  slot.secret.assign(secret);
  slot.date.assign(date);
  slot.region.assign(region);
  slot.service.assign(service);
  slot.key = key;
  return key;
}

}  // namespace

std::string AuthError::to_string() const {
  switch (kind) {
    case Kind::MissingAuthorization:
      return "missing Authorization header";
    case Kind::MalformedAuthorization:
      return "malformed Authorization header";
    case Kind::UnsupportedAlgorithm:
      return "unsupported auth scheme (only AWS4-HMAC-SHA256)";
    case Kind::UnknownAccessKey:
      return "unknown access key";
    case Kind::MissingSignedHeader:
      return "missing signed header: " + header;
    case Kind::MissingDate:
      return "missing x-amz-date";
    case Kind::MalformedChunked:
      return "malformed aws-chunked body";
    case Kind::PayloadHashMismatch:
      return "payload hash mismatch (body does not match x-amz-content-sha256)";
    case Kind::SignatureMismatch:
      return "signature mismatch";
    case Kind::UnsupportedStreaming:
      return "unsupported streaming payload variant";
  }
  // Reached only if `kind` holds a value outside the enumerators; every named kind returns above.
  return {};
}

HeaderLookup lookup_in(const HeaderList& headers) {
  return [&headers](std::string_view name) { return first_usable_header(headers, name); };
}

namespace sigv4 {

// Splits the header into its three fields, in whatever order they come, and copies them out, so
// the result does not depend on `value` staying alive. Unknown fields are ignored, and a repeated
// field takes its last value. Nothing is verified here.
std::expected<ParsedAuthz, AuthError> parse_authz(std::string_view value) {
  if (!value.starts_with(kAlgorithm)) return std::unexpected(err(AuthError::Kind::UnsupportedAlgorithm));
  std::optional<std::string_view> credential, signed_headers, signature;
  detail::split_each(trim(value.substr(kAlgorithm.size())), ',', [&](std::string_view piece) {
    piece = trim(piece);
    if (piece.starts_with("Credential="))
      credential = piece.substr(11);
    else if (piece.starts_with("SignedHeaders="))
      signed_headers = piece.substr(14);
    else if (piece.starts_with("Signature="))
      signature = piece.substr(10);
  });
  if (!credential || !signed_headers || !signature)
    return std::unexpected(err(AuthError::Kind::MalformedAuthorization));
  const auto parts = split_all(*credential, '/');
  // The credential must read "key/date/region/service/aws4_request". An access key that itself
  // contains "/" yields more than five parts and is refused as malformed.
  if (parts.size() != 5 || parts[4] != "aws4_request")
    return std::unexpected(err(AuthError::Kind::MalformedAuthorization));
  ParsedAuthz p;
  p.access_key = parts[0];
  p.date = parts[1];
  p.region = parts[2];
  p.service = parts[3];
  for (std::string_view name : split_all(*signed_headers, ';')) p.signed_headers.emplace_back(name);
  p.signature = *signature;
  return p;
}

// Runs the full parse, so a header that parse_authz refuses gives none even if its credential is
// readable. A returned key is only what the client claims until verify accepts the request.
std::optional<std::string> access_key_of(std::string_view authorization) {
  auto p = parse_authz(authorization);
  if (!p) return std::nullopt;
  return std::move(p->access_key);
}

bool is_presigned(std::string_view query) { return query.find("X-Amz-Signature=") != std::string_view::npos; }

std::optional<std::string> presigned_access_key(std::string_view query) {
  std::optional<std::string> out;
  bool decided = false;
  detail::split_each(query, '&', [&](std::string_view piece) {
    if (decided || !piece.starts_with("X-Amz-Credential=")) return;
    // The first credential parameter settles the answer even when its key is empty. This agrees
    // with verify_presigned, which also reads the first occurrence, so both see the same key.
    decided = true;
    const std::string cred = unescape_slashes(piece.substr(17));
    // Without a "/" find returns npos and the whole text is the key; "AK%2F20240102%2F..." gives
    // "AK".
    const std::string key = cred.substr(0, cred.find('/'));
    if (!key.empty()) out = key;
  });
  return out;
}

std::string canonicalize_query(std::string_view query) {
  if (query.empty()) return {};
  std::vector<Pair> pairs;
  detail::split_each(query, '&', [&](std::string_view piece) { pairs.push_back(split_pair(piece)); });
  return join_pairs(pairs);
}

std::optional<std::uint64_t> parse_amz_date(std::string_view t) {
  // The exact length of 16 makes the fixed offsets below valid, so it has to be tested first.
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  const auto y = parse_i64_decimal(t.substr(0, 4)), m = parse_i64_decimal(t.substr(4, 2)),
             d = parse_i64_decimal(t.substr(6, 2)), hh = parse_i64_decimal(t.substr(9, 2)),
             mm = parse_i64_decimal(t.substr(11, 2)), ss = parse_i64_decimal(t.substr(13, 2));
  if (!y || !m || !d || !hh || !mm || !ss) return std::nullopt;
  // Every field has at most four characters, so the narrowing below is exact.
  const std::int64_t days =
      days_from_civil(static_cast<int>(*y), static_cast<int>(*m), static_cast<int>(*d));
  // For "19700102T000001Z" days is 1, giving 86400 + 1 = 86401. A sum before 1970 is negative and
  // is refused below, because the result is unsigned.
  const std::int64_t total = days * 86400 + *hh * 3600 + *mm * 60 + *ss;
  if (total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

std::expected<Authenticated, AuthError> verify(const SignedRequest& req, std::string_view access_key,
                                               std::string_view secret) {
  const auto authz = req.header("authorization");
  if (!authz) return std::unexpected(err(AuthError::Kind::MissingAuthorization));
  auto parsed = parse_authz(*authz);
  if (!parsed) return std::unexpected(parsed.error());
  ParsedAuthz& p = *parsed;
  // The caller chose `secret` for `access_key`, so a header naming another key must stop before
  // that secret is used.
  if (p.access_key != access_key) return std::unexpected(err(AuthError::Kind::UnknownAccessKey));
  const auto amz_date = req.header("x-amz-date");
  if (!amz_date) return std::unexpected(err(AuthError::Kind::MissingDate));

  // The received hash when given (checked against the body unless streaming or unsigned),
  // else the body's own digest.
  std::string payload_hash;
  if (const auto h = req.header("x-amz-content-sha256")) {
    payload_hash = *h;
    const bool skip =
        (payload_hash.size() >= 10 && payload_hash.starts_with("STREAMING-")) || payload_hash == "UNSIGNED-PAYLOAD";
    // The digest is compared as text. Streaming bodies are left to the chunk decoder, and with
    // payload_checked_later the caller must do this comparison itself. In each case the declared
    // value still enters the canonical text below, so the signature covers it even when the header
    // is not among the signed ones.
    if (!skip && !req.payload_checked_later && payload_hash != sha256_hex(req.body))
      return std::unexpected(err(AuthError::Kind::PayloadHashMismatch));
  } else {
    payload_hash = sha256_hex(req.body);
  }

  auto headers = canonical_headers({p.signed_headers.begin(), p.signed_headers.end()}, req.header);
  if (!headers) return std::unexpected(headers.error());

  std::string canonical;
  const std::string query = canonicalize_query(req.query);
  // The 5 counts the newlines added below.
  canonical.reserve(req.method.size() + req.path.size() + query.size() + headers->first.size() +
                    headers->second.size() + payload_hash.size() + 5);
  canonical.append(req.method).push_back('\n');
  canonical.append(req.path).push_back('\n');
  canonical.append(query).push_back('\n');
  // The header lines already end in a newline, so this one makes the blank line that the canonical
  // form requires after them.
  canonical.append(headers->first).push_back('\n');
  canonical.append(headers->second).push_back('\n');
  canonical.append(payload_hash);

  std::string scope = credential_scope(p.date, p.region, p.service);
  const std::string sts = string_to_sign(canonical, *amz_date, scope);
  const Sha256Digest key = cached_signing_key(secret, p.date, p.region, p.service);
  // The comparison takes constant time, so its duration does not tell how much of the signature
  // matched.
  if (!constant_time_equal(hmac_hex(key, sts), p.signature))
    return std::unexpected(err(AuthError::Kind::SignatureMismatch));
  // The verified signature becomes the seed from which the first chunk's signature is chained. The
  // moves must come last, since the scope, key and comparison above read the same fields.
  return Authenticated{std::move(p.access_key), std::move(p.signature), std::string(*amz_date), std::move(scope), key};
}

std::expected<std::string, AuthError> verify_presigned(const SignedRequest& req, std::uint64_t now,
                                                       const SecretLookup& secret) {
  std::vector<Pair> pairs;
  detail::split_each(req.query, '&', [&](std::string_view piece) {
    if (!piece.empty()) pairs.push_back(split_pair(piece));
  });
  // The first occurrence of a name wins; later duplicates are not read but still enter the
  // canonical query.
  const auto get = [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [k, v] : pairs)
      if (k == name) return v;
    return std::nullopt;
  };
  const auto malformed = std::unexpected(err(AuthError::Kind::MalformedAuthorization));

  const auto algorithm = get("X-Amz-Algorithm");
  if (!algorithm || *algorithm != kAlgorithm) return std::unexpected(err(AuthError::Kind::UnsupportedAlgorithm));
  const auto signature = get("X-Amz-Signature");
  if (!signature) return malformed;
  const auto credential = get("X-Amz-Credential");
  if (!credential) return malformed;
  const auto date = get("X-Amz-Date");
  if (!date) return std::unexpected(err(AuthError::Kind::MissingDate));
  const auto expires_text = get("X-Amz-Expires");
  const auto expires = expires_text ? parse_u64_decimal(*expires_text) : std::nullopt;
  if (!expires) return malformed;
  const auto signed_headers = get("X-Amz-SignedHeaders");
  if (!signed_headers) return malformed;

  // Only this copy is unescaped. The pairs keep "%2F" as sent, because the canonical query needs
  // the original encoding. The parts below are views into `cred`.
  const std::string cred = unescape_slashes(*credential);
  const auto parts = split_all(cred, '/');
  if (parts.size() != 5 || parts[4] != "aws4_request") return malformed;
  const auto secret_value = secret(parts[0]);
  if (!secret_value) return std::unexpected(err(AuthError::Kind::UnknownAccessKey));
  const auto signed_at = parse_amz_date(*date);
  if (!signed_at) return malformed;
  // The sum saturates, because a huge expiry would otherwise wrap round to a deadline in the past.
  // Signed at 1000 with an expiry of 60, a URL is accepted at 1060 and refused at 1061, where it
  // reports SignatureMismatch.
  const std::uint64_t deadline = *signed_at > std::numeric_limits<std::uint64_t>::max() - *expires
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : *signed_at + *expires;
  if (now > deadline) return std::unexpected(err(AuthError::Kind::SignatureMismatch));

  std::vector<Pair> canon_pairs;
  for (const auto& pr : pairs)
    if (pr.first != "X-Amz-Signature") canon_pairs.push_back(pr);
  const std::string query = join_pairs(canon_pairs);
  auto headers = canonical_headers(split_all(*signed_headers, ';'), req.header);
  if (!headers) return std::unexpected(headers.error());

  std::string canonical;
  canonical.append(req.method).push_back('\n');
  canonical.append(req.path).push_back('\n');
  canonical.append(query).push_back('\n');
  canonical.append(headers->first).push_back('\n');
  // The body is never hashed on this path; the fixed marker stands in the digest's place.
  canonical.append(headers->second).append("\nUNSIGNED-PAYLOAD");

  const std::string scope = credential_scope(parts[1], parts[2], parts[3]);
  const std::string sts = string_to_sign(canonical, *date, scope);
  const Sha256Digest key = cached_signing_key(*secret_value, parts[1], parts[2], parts[3]);
  if (!constant_time_equal(hmac_hex(key, sts), *signature))
    return std::unexpected(err(AuthError::Kind::SignatureMismatch));
  return std::string(parts[0]);
}

}  // namespace sigv4
}  // namespace quorv::gw
