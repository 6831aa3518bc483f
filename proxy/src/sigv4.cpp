/*
 * Checks AWS Signature Version 4 on incoming requests, whether it comes in an Authorization header
 * or in presigned query parameters, and signs outgoing ones. Both verifiers find the secret by
 * access key, check the time, rebuild the canonical request from what the client sent, and end in
 * check_signature, which computes the signature again. Signing builds its text with the same
 * CanonicalHeaders, canonicalize_query and canonical_request, so a change to that layout affects
 * both directions. The small extractors read one fact from an authorization value or a raw query
 * and verify nothing. No state is kept between calls, and the current time is passed in.
 */
#include "proxy/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/calendar.h"
#include "base/decimal.h"
#include "base/encoding.h"

namespace quorv::proxy {
namespace {

// Serves both as the prefix of the Authorization header and as the exact value of X-Amz-Algorithm.
constexpr std::string_view kScheme = quorv::sigv4::kAlgorithm;
// The payload line of a presigned request, whose query carries no body hash.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// The header name is filled in only for MissingSignedHeader; the other kinds leave it empty.
std::unexpected<AuthError> fail(AuthErrorKind kind, std::string header = {}) {
  return std::unexpected(AuthError{kind, std::move(header)});
}

// Every piece between separators, empty ones included ("" gives one empty piece).
std::vector<std::string_view> split(std::string_view text, char sep) {
  // The pieces are views into the text, so its storage must outlive them.
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(sep);
    // With no separator left, at is npos and substr takes the whole remainder, so the last piece
    // is stored before the return. "a;;b" gives "a", "" and "b".
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Copies the pieces, so the result may outlive the text that was split.
std::vector<std::string> owned(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

// Both views point into the raw query, with percent escapes left as they were sent.
struct QueryParam {
  std::string_view name;
  std::string_view value;
};

// The raw query's pieces, empty ones dropped, each cut at its first "=".
std::vector<QueryParam> query_params(std::string_view query) {
  std::vector<QueryParam> out;
  if (query.empty()) return out;
  for (std::string_view piece : split(query, '&')) {
    if (piece.empty()) continue;
    // "a=b=c" gives name "a" and value "b=c". A bare "flag" gets an empty value, just like
    // "flag=".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({piece, {}});
    } else {
      out.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
    }
  }
  return out;
}

// With repeated names the first one wins. An empty optional means the name is absent, while
// "name=" gives an empty value.
std::optional<std::string_view> first_param(const std::vector<QueryParam>& params, std::string_view name) {
  for (const QueryParam& p : params)
    if (p.name == name) return p.value;
  return std::nullopt;
}

// Sorts by name, then by value, comparing the raw bytes, and writes "=" even where the client sent
// none. "b=2&a&b=1" becomes "a=&b=1&b=2".
std::string join_params(std::vector<QueryParam> params) {
  std::stable_sort(params.begin(), params.end(), [](const QueryParam& a, const QueryParam& b) {
    return a.name != b.name ? a.name < b.name : a.value < b.value;
  });
  std::string out;
  for (const QueryParam& p : params) {
    if (!out.empty()) out.push_back('&');
    out.append(p.name).push_back('=');
    out.append(p.value);
  }
  return out;
}

struct Credential {
  std::string access_key;
  std::string date;
  std::string region;
  std::string service;
};

// Expects "key/date/region/service/aws4_request". The count must be exactly five, so an access key
// that itself contains "/" is refused.
std::expected<Credential, AuthError> parse_credential(std::string_view text) {
  const auto parts = split(text, '/');
  if (parts.size() != 5 || parts[4] != "aws4_request") return fail(AuthErrorKind::MalformedAuthorization);
  return Credential{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

// The signed header block and its name list. They must cover the same headers in the same order,
// so both grow together in add, and callers have to add in sorted order.
struct CanonicalHeaders {
  std::string lines;  // "name:value\n" each
  std::string names;  // the sorted names joined with ";"

  void add(std::string_view name, std::string_view value) {
    lines.append(name).push_back(':');
    lines.append(value).push_back('\n');
    if (!names.empty()) names.push_back(';');
    names.append(name);
  }
};

// Names as listed (sorted, not lowercased, repeats kept), values trimmed but not collapsed.
std::expected<CanonicalHeaders, AuthError> canonical_headers(const HeaderLookup& header,
                                                             std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end());
  CanonicalHeaders out;
  for (const std::string& name : names) {
    // The lookup decides what counts as present: lookup_in also reports a value with unprintable
    // characters as absent, which ends here as a missing signed header.
    const auto value = header(name);
    if (!value) return fail(AuthErrorKind::MissingSignedHeader, name);
    out.add(name, trim(*value));
  }
  return out;
}

// Joins the six parts with newlines. Since headers.lines already ends in one, the newline after it
// makes the blank line the format needs: "GET\n/b\n\nhost:h\n\nhost\n" and then the payload. The
// path is written as given, so the caller must pass it in the form that was signed.
std::string canonical_request(std::string_view method, std::string_view path, std::string_view canonical_query,
                              const CanonicalHeaders& headers, std::string_view payload) {
  std::string out;
  // The 5 is for the newlines pushed below.
  out.reserve(method.size() + path.size() + canonical_query.size() + headers.lines.size() + headers.names.size() +
              payload.size() + 5);
  out.append(method).push_back('\n');
  out.append(path).push_back('\n');
  out.append(canonical_query).push_back('\n');
  out.append(headers.lines).push_back('\n');
  out.append(headers.names).push_back('\n');
  out.append(payload);
  return out;
}

// The last steps both verifiers share: sign the canonical request and compare with the client's.
std::expected<Authenticated, AuthError> check_signature(const Credential& cred, std::string_view secret,
                                                        std::string_view creq, std::string_view amz_date,
                                                        std::string_view client_signature, PayloadHash payload) {
  // Not const, because it is moved into the result once the string to sign has been built from it.
  std::string scope = quorv::sigv4::credential_scope(cred.date, cred.region, cred.service);
  // The key is derived from the same date, region and service as the scope. It also goes back in
  // the result, so a caller can compute further signatures for this scope without the secret.
  const Sha256Digest key = sigv4::signing_key(secret, cred.date, cred.region, cred.service);
  const std::string expected = sigv4::hmac_hex(key, sigv4::string_to_sign(creq, amz_date, scope));
  // Constant time: a difference in timing would let a client find a valid signature byte by byte.
  if (!constant_time_equal(expected, client_signature)) return fail(AuthErrorKind::SignatureMismatch);
  return Authenticated{
      cred.access_key, std::string(client_signature), std::string(amz_date), std::move(scope), std::move(payload), key};
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

}  // namespace

// The returned function holds a reference to the headers and hands out views into their values, so
// the headers must outlive both. Names match without regard to ASCII case, and the first match
// decides: if its value is refused, a later header of the same name is not tried.
HeaderLookup lookup_in(const HeaderPairs& headers) {
  return [&headers](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [n, v] : headers) {
      if (!iequals_ascii(n, name)) continue;
      // Works whether char is signed or not: a byte of 0x80 or more is either negative, thus below
      // 0x20, or above 0x7e.
      for (char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
      return std::string_view(v);
    }
    return std::nullopt;
  };
}

// The keywords match exactly, case included. Both signed streaming forms give the same kind, so
// the result no longer tells whether a trailer was announced.
std::optional<PayloadHash> PayloadHash::parse(std::string_view value) {
  if (value == "UNSIGNED-PAYLOAD") return PayloadHash{Kind::Unsigned, {}};
  if (value == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" || value == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER")
    return PayloadHash{Kind::StreamingSigned, {}};
  if (value == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") return PayloadHash{Kind::StreamingUnsignedTrailer, {}};
  if (value.size() == 64 && std::all_of(value.begin(), value.end(), is_hex_digit)) {
    std::string digest(value);
    // Gives the stored digest one form, so later comparisons need not care about case.
    for (char& c : digest) c = ascii_lower(c);
    return PayloadHash{Kind::Sha256, std::move(digest)};
  }
  return std::nullopt;
}

namespace sigv4 {

// The fields may come in any order, unknown ones are ignored, and a repeated field replaces the
// earlier one. An empty "Signature=" counts as present and fails only when signatures are
// compared.
std::expected<ParsedAuthz, AuthError> parse_authz(std::string_view value) {
  if (!value.starts_with(kScheme)) return fail(AuthErrorKind::UnsupportedScheme);
  std::optional<std::string_view> credential, signed_headers, signature;
  for (std::string_view piece : split(value.substr(kScheme.size()), ',')) {
    // The first piece still has the space after the scheme, and later ones often have one after
    // the comma.
    piece = trim(piece);
    if (piece.starts_with("Credential=")) {
      // The numbers here and below are the lengths of the matched prefixes.
      credential = piece.substr(11);
    } else if (piece.starts_with("SignedHeaders=")) {
      signed_headers = piece.substr(14);
    } else if (piece.starts_with("Signature=")) {
      signature = piece.substr(10);
    }
  }
  if (!credential || !signed_headers || !signature) return fail(AuthErrorKind::MalformedAuthorization);
  auto cred = parse_credential(*credential);
  if (!cred) return std::unexpected(cred.error());
  // Everything is copied into strings, so the result does not depend on the header text.
  return ParsedAuthz{
      std::move(cred->access_key),        std::move(cred->date),  std::move(cred->region), std::move(cred->service),
      owned(split(*signed_headers, ';')), std::string(*signature)};
}

// Turns "YYYYMMDDTHHMMSSZ" into Unix seconds: "19700102T000001Z" is day 1, so 86400 + 1 = 86401.
std::optional<std::uint64_t> parse_amz_date(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  // Accepts digits only, so a sign or a space inside a field is refused. At most four digits are
  // read, which cannot overflow.
  const auto field = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
    unsigned v = 0;
    for (char c : text.substr(at, len)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  const auto year = field(0, 4), month = field(4, 2), day = field(6, 2);
  const auto hour = field(9, 2), minute = field(11, 2), second = field(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour >= 24 || *minute >= 60 || *second > 60)
    return std::nullopt;
  // Four digits at most: the year fits an int.
  const std::int64_t days =
      days_from_civil(static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day));
  const std::int64_t t = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  // Times before 1970 would wrap to huge values in the unsigned result.
  if (t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

std::string canonicalize_query(std::string_view query) { return join_params(query_params(query)); }

// The outer function must be named with its namespace; unqualified, the call would find this
// function and recurse without end.
std::string percent_decode(std::string_view text) { return utf8_lossy(quorv::percent_decode(text)); }

// The order of the checks decides which error a client sees: an unknown access key is reported
// before any problem with the date, and a wrong signature comes last.
std::expected<Authenticated, AuthError> verify_inbound(const InboundRequest& req, std::uint64_t now,
                                                       const SecretLookup& secret_for) {
  const auto authz = req.header("authorization");
  if (!authz) return fail(AuthErrorKind::MissingAuthorization);
  auto parsed = parse_authz(*authz);
  if (!parsed) return std::unexpected(parsed.error());
  const auto secret = secret_for(parsed->access_key);
  if (!secret) return fail(AuthErrorKind::UnknownAccessKey);
  const auto amz_date = req.header("x-amz-date");
  if (!amz_date) return fail(AuthErrorKind::MissingDate);
  const auto ts = parse_amz_date(*amz_date);
  if (!ts) return fail(AuthErrorKind::MalformedDate);
  // Subtracts the smaller from the larger, because an unsigned difference would wrap: with *ts 100
  // and now 160 the gap is 60, not a number near 2^64. A gap of exactly kSignatureWindowSecs still
  // passes.
  if ((*ts > now ? *ts - now : now - *ts) > kSignatureWindowSecs) return fail(AuthErrorKind::OutsideWindow);
  const auto payload_text = req.header("x-amz-content-sha256");
  if (!payload_text) return fail(AuthErrorKind::MissingPayloadHash);
  // The value is only parsed here, not compared with a body. It goes back in the result for that.
  auto payload = PayloadHash::parse(*payload_text);
  if (!payload) return fail(AuthErrorKind::UnrecognisedPayloadHash);
  const auto headers = canonical_headers(req.header, parsed->signed_headers);
  if (!headers) return std::unexpected(headers.error());
  // The payload line is the header as sent: an upper-case digest stays upper-case here.
  const std::string creq =
      canonical_request(req.method, req.path, canonicalize_query(req.query), *headers, *payload_text);
  const Credential cred{std::move(parsed->access_key), std::move(parsed->date), std::move(parsed->region),
                        std::move(parsed->service)};
  return check_signature(cred, *secret, creq, *amz_date, parsed->signature, std::move(*payload));
}

// Here the time limit comes from the request: it holds from X-Amz-Date for X-Amz-Expires seconds.
// Apart from the credential, the parameters are used in their raw form.
std::expected<Authenticated, AuthError> verify_presigned(const InboundRequest& req, std::uint64_t now,
                                                         const SecretLookup& secret_for) {
  const std::vector<QueryParam> params = query_params(req.query);
  const auto algorithm = first_param(params, "X-Amz-Algorithm");
  if (!algorithm || *algorithm != kScheme) return fail(AuthErrorKind::UnsupportedScheme);
  const auto signature = first_param(params, "X-Amz-Signature");
  if (!signature) return fail(AuthErrorKind::MalformedAuthorization);
  const auto amz_date = first_param(params, "X-Amz-Date");
  if (!amz_date) return fail(AuthErrorKind::MissingDate);
  const auto expires_text = first_param(params, "X-Amz-Expires");
  // A missing value and one that is not a number both end up empty and give the same error.
  const auto expires = expires_text ? parse_u64_decimal(*expires_text) : std::nullopt;
  if (!expires) return fail(AuthErrorKind::MalformedAuthorization);
  const auto signed_headers = first_param(params, "X-Amz-SignedHeaders");
  if (!signed_headers) return fail(AuthErrorKind::MalformedAuthorization);
  const auto credential_text = first_param(params, "X-Amz-Credential");
  if (!credential_text) return fail(AuthErrorKind::MalformedAuthorization);
  // The slashes usually arrive as "%2F", so decoding must come before the split. The decoded
  // string is a temporary, which is fine because Credential holds copies.
  const auto cred = parse_credential(percent_decode(*credential_text));
  if (!cred) return std::unexpected(cred.error());
  const auto secret = secret_for(cred->access_key);
  if (!secret) return fail(AuthErrorKind::UnknownAccessKey);
  const auto ts = parse_amz_date(*amz_date);
  if (!ts) return fail(AuthErrorKind::MalformedDate);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stops at the maximum instead of wrapping, since a wrapped sum would make a huge expiry look
  // long past. With *ts 1000 and *expires 300 the request is good up to and including 1300.
  const std::uint64_t expires_at = *expires > kMax - *ts ? kMax : *ts + *expires;
  // A start slightly in the future is accepted, which tolerates a client clock that runs ahead.
  const std::uint64_t latest_start = now > kMax - kSignatureWindowSecs ? kMax : now + kSignatureWindowSecs;
  if (now > expires_at || *ts > latest_start) return fail(AuthErrorKind::OutsideWindow);

  // The signature cannot cover itself, so it is left out. The other presign parameters stay in,
  // because the client signed them too.
  std::vector<QueryParam> signed_params;
  for (const QueryParam& p : params)
    if (p.name != "X-Amz-Signature") signed_params.push_back(p);
  // Split raw: a client that sent ";" as "%3B" signed one name that no header has.
  const auto headers = canonical_headers(req.header, owned(split(*signed_headers, ';')));
  if (!headers) return std::unexpected(headers.error());
  const std::string creq =
      canonical_request(req.method, req.path, join_params(std::move(signed_params)), *headers, kUnsignedPayload);
  return check_signature(*cred, *secret, creq, *amz_date, *signature, PayloadHash{PayloadHash::Kind::Unsigned, {}});
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than a wrapped value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Gives the key the client claims; no signature has been checked at this point.
std::optional<std::string> access_key_of(std::string_view authorization) {
  auto parsed = parse_authz(authorization);
  if (!parsed) return std::nullopt;
  return std::move(parsed->access_key);
}

// Needs only the part before the first "/", so a credential that parse_credential refuses can
// still give a key. "AK%2F20240101" gives "AK".
std::optional<std::string> presigned_access_key(std::string_view query) {
  constexpr std::string_view kPrefix = "X-Amz-Credential=";
  for (std::string_view piece : split(query, '&')) {
    if (!piece.starts_with(kPrefix)) continue;
    std::string decoded = percent_decode(piece.substr(kPrefix.size()));
    // Without a "/" find returns npos, and resizing to that would throw; the minimum keeps the
    // whole string.
    decoded.resize(std::min(decoded.find('/'), decoded.size()));
    if (decoded.empty()) return std::nullopt;
    return decoded;
  }
  return std::nullopt;
}

// Names come back in the order listed, unsorted. A value that does not parse gives an empty list.
std::vector<std::string> signed_header_names(std::string_view authorization) {
  auto parsed = parse_authz(authorization);
  if (!parsed) return {};
  return std::move(parsed->signed_headers);
}

std::vector<std::string> presigned_signed_headers(std::string_view query) {
  constexpr std::string_view kPrefix = "X-Amz-SignedHeaders=";
  for (std::string_view piece : split(query, '&')) {
    if (!piece.starts_with(kPrefix)) continue;
    // The decoded string lives until the end of this statement, so the views are copied while it
    // still exists.
    return owned(split(percent_decode(piece.substr(kPrefix.size())), ';'));
  }
  return {};
}

// Drops the presign parameters and keeps the others in their order and raw spelling:
// "a=1&X-Amz-Date=x&b" becomes "a=1&b", with no "=" added.
std::string strip_presign_params(std::string_view query) {
  static constexpr std::string_view kPresign[] = {"X-Amz-Algorithm",     "X-Amz-Credential",    "X-Amz-Date",
                                                  "X-Amz-Expires",       "X-Amz-SignedHeaders", "X-Amz-Signature",
                                                  "X-Amz-Security-Token"};
  std::string out;
  for (std::string_view piece : split(query, '&')) {
    if (piece.empty()) continue;
    const std::string_view name = piece.substr(0, piece.find('='));
    if (std::find(std::begin(kPresign), std::end(kPresign), name) != std::end(kPresign)) continue;
    if (!out.empty()) out.push_back('&');
    out.append(piece);
  }
  return out;
}

// Returns the full header list to send, with lower-case names. Each header kept from the request
// is signed, so changing one afterwards breaks the signature.
HeaderPairs sign_outbound(const OutboundRequest& req, std::string_view access_key, std::string_view secret,
                          std::uint64_t now) {
  const std::string timestamp = amz_date(now);
  // A view into timestamp. Taking the day from the same string keeps the scope and x-amz-date in
  // agreement.
  const std::string_view date = std::string_view(timestamp).substr(0, 8);

  HeaderPairs headers;
  headers.reserve(req.headers.size() + 4);
  for (const auto& [name, value] : req.headers) {
    std::string lower(name);
    for (char& c : lower) c = ascii_lower(c);
    // The signer sets these three itself below. Keeping the caller's copies would send and sign
    // them twice.
    if (lower == "host" || lower == "x-amz-date" || lower == "x-amz-content-sha256") continue;
    headers.emplace_back(std::move(lower), std::string(trim(value)));
  }
  headers.emplace_back("host", std::string(req.host));
  headers.emplace_back("x-amz-date", timestamp);
  headers.emplace_back("x-amz-content-sha256", std::string(req.payload_hash));
  // The canonical form needs sorted names; the stable sort keeps repeated headers in the caller's
  // order.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  CanonicalHeaders canonical;
  for (const auto& [name, value] : headers) canonical.add(name, value);
  const std::string creq =
      canonical_request(req.method, req.path, canonicalize_query(req.query), canonical, req.payload_hash);
  const std::string scope = quorv::sigv4::credential_scope(date, req.region, req.service);
  const Sha256Digest key = signing_key(secret, date, req.region, req.service);
  const std::string signature = hmac_hex(key, string_to_sign(creq, timestamp, scope));
  // Added last, since it holds the signature over all the headers before it and cannot be part of
  // it.
  headers.emplace_back("authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                    access_key, scope, canonical.names, signature));
  return headers;
}

}  // namespace sigv4
}  // namespace quorv::proxy
