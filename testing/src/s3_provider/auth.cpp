/*
 * Checks AWS Signature Version 4 on a request and then reads its body the way the signature
 * declared it. verify collects the signer's claims, tests key, region and time, rebuilds the
 * canonical request and compares signatures; the Verified it returns carries the body mode, and
 * the digest or chunk seed that mode needs. read_payload takes that Verified and streams the body
 * to a sink, through a Deframer when it is aws-chunked, so verify or unchecked has to run first.
 * read_document gathers the same stream into one bounded string.
 */
#include "s3_provider/auth.h"

#include "base/calendar.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "testing/s3_signer.h"

#include <algorithm>

namespace quorv::testing::provider {

namespace {

// Deframer holds a whole chunk in memory before releasing it, so this bounds its buffer: 16 MiB.
constexpr std::size_t kMaxChunk = 16u << 20;
constexpr std::size_t kMaxDocument = 4u << 20;

Failure signature_mismatch() {
  return {403, "SignatureDoesNotMatch",
          "The request signature we calculated does not match the signature you provided. "
          "Check your key and signing method."};
}

Failure incomplete_body() {
  return {400, "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header"};
}

// "YYYYMMDDTHHMMSSZ" to Unix seconds.
std::optional<std::uint64_t> parse_amz_date(std::string_view s) {
  // The fixed length and the two letters are checked first, so the indexing below stays inside the
  // string.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  int f[6];
  // Offset and length of each number. "20260102T030405Z" gives 2026, 1, 2, 3, 4, 5, and its time
  // of day adds 3*3600 + 4*60 + 5 = 11045 seconds.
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
  if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31) return std::nullopt;
  const std::int64_t days = days_from_civil(f[0], f[1], f[2]);
  // Dates before 1970 are refused, as a negative day count would wrap in the unsigned result.
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86400 + static_cast<std::uint64_t>(f[3] * 3600 + f[4] * 60 + f[5]);
}

// Joins repeated headers with commas in the order received, as the signer must have done. An
// absent header gives an empty string.
std::string canonical_header_value(const HeaderList& headers, std::string_view name) {
  std::string joined;
  // A flag, not joined.empty(), decides on the comma, so an empty first value still counts: "" and
  // "b" give ",b".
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

// Takes "key/date/region/service/aws4_request" apart. Exactly five parts are required, so an
// access key containing a slash fails, and `in` is left untouched on failure.
bool split_credential(std::string_view cred, SignatureInput& in) {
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

// Accepts the three fields in any order and skips fields with other names, but a piece without "="
// fails the whole header. All three must have been seen for it to succeed.
bool parse_authorization(std::string_view v, SignatureInput& in) {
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
    // Splits at the first "=", so any later one stays in the value.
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

// Who signed and when, from the presign parameters or the Authorization header.
std::expected<SignatureInput, Failure> signature_input(const ProviderRequest& rec, const std::vector<QueryPair>& query,
                                                       bool presigned) {
  SignatureInput in;
  if (presigned) {
    if (query_value(query, "X-Amz-Algorithm") != "AWS4-HMAC-SHA256")
      return std::unexpected(
          Failure{400, "AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\""});
    const std::string cred = query_value(query, "X-Amz-Credential");
    if (!split_credential(cred, in))
      return std::unexpected(
          Failure{400, "AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter"});
    // Absent parameters come back empty here and are refused later in verify: an empty date does
    // not parse, and an empty header list lacks host.
    in.signed_headers = query_value(query, "X-Amz-SignedHeaders");
    in.signature = query_value(query, "X-Amz-Signature");
    in.amz_date = query_value(query, "X-Amz-Date");
    return in;
  }
  const auto auth = rec.header("authorization");
  if (!auth) return std::unexpected(Failure{403, "AccessDenied", "Access Denied"});
  if (!parse_authorization(*auth, in))
    return std::unexpected(Failure{400, "AuthorizationHeaderMalformed", "The authorization header is malformed"});
  const auto date = rec.header("x-amz-date");
  // A missing date is passed on as an empty string, which parse_amz_date rejects, so verify
  // answers for absent and malformed dates alike.
  in.amz_date = date ? std::string(*date) : std::string();
  return in;
}

// The body mode an x-amz-content-sha256 value declares.
std::expected<Verified, Failure> declared_mode(const ProviderRequest& rec) {
  const auto h = rec.header("x-amz-content-sha256");
  if (!h)
    return std::unexpected(
        Failure{400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256"});
  Verified v;
  const std::string_view hash = *h;
  if (hash == "UNSIGNED-PAYLOAD") {
    v.mode = BodyMode::Unsigned;
  } else if (hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") {
    v.mode = BodyMode::StreamingSigned;
  } else if (hash == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") {
    v.mode = BodyMode::StreamingTrailer;
  } else if (hash.size() == 64 && hex_decode(hash)) {
    v.mode = BodyMode::Sha256;
    v.sha256_hex = std::string(hash);
    // read_payload compares this with hex_lower output, so an upper-case digest has to be folded
    // first.
    for (char& c : v.sha256_hex) c = ascii_lower(c);
  } else {
    return std::unexpected(Failure{400, "InvalidArgument",
                                   "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, "
                                   "STREAMING-UNSIGNED-PAYLOAD-TRAILER, "
                                   "STREAMING-AWS4-HMAC-SHA256-PAYLOAD or a valid sha256 value."});
  }
  return v;
}

// aws-chunked: size lines (with a chunk signature when signed), data, CRLF, a zero-size chunk,
// then trailer lines and an empty line.
class Deframer {
 public:
  // Without a seed there is no signer, and check_chunk then lets each chunk through.
  explicit Deframer(std::optional<ChunkSeed> seed) {
    if (seed) signer_.emplace(std::move(*seed));
  }

  // A state machine that may be fed the body in pieces cut anywhere: a partial line waits in
  // line_, partial data in chunk_. It returns false once the body is refused and stays that way;
  // running out of input mid-frame returns true, so the caller must ask done() at the end.
  bool feed(std::string_view raw, const BodySink& out) {
    while (!raw.empty() && !failure_) {
      switch (state_) {
        case State::Size:
        case State::Trailer: {
          const auto nl = raw.find('\n');
          line_.append(raw.substr(0, nl));
          // Tested before looking for the line's end, so a sender that never writes a newline
          // cannot make line_ grow without bound.
          if (line_.size() > 4096) return refuse("an aws-chunked line is too long");
          if (nl == std::string_view::npos) return true;
          raw.remove_prefix(nl + 1);
          if (line_.empty() || line_.back() != '\r') return refuse("an aws-chunked line lacks its CR");
          line_.pop_back();
          if (state_ == State::Size) {
            if (!size_line()) return false;
            if (size_ == 0) {
              // The final chunk is signed too, over no data: chunk_ is empty here because Data
              // clears it after each chunk.
              if (!check_chunk()) return false;
              state_ = State::Trailer;
            } else {
              state_ = State::Data;
            }
          } else if (line_.empty()) {
            state_ = State::Done;
          }
          // size_line has already copied the signature out of line_, so clearing it loses nothing.
          // DataEnd relies on finding it empty.
          line_.clear();
          break;
        }
        case State::Data: {
          // Takes no more than the chunk still lacks: with a size of 5, 3 bytes held and 10
          // arriving, n is 2 and the other 8 go on to the next states.
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), size_ - chunk_.size()));
          chunk_.append(raw.substr(0, n));
          raw.remove_prefix(n);
          if (chunk_.size() == size_) {
            // The signature is checked before the sink sees the data, which is why the chunk is
            // buffered whole.
            if (!check_chunk()) return false;
            out(std::string_view(chunk_));
            chunk_.clear();
            state_ = State::DataEnd;
          }
          break;
        }
        case State::DataEnd:
          // Collected bytewise in line_, since the CR and the LF may arrive in different pieces.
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

  // Reads "1F;chunk-signature=..." into size_ (1*16 + 15 = 31) and signature_. The extension is
  // optional unless there is a signer.
  bool size_line() {
    const std::string_view line = line_;
    const auto semi = line.find(';');
    const std::string_view hex = line.substr(0, semi);
    // Eight hex digits fit easily in 64 bits, so the sum below cannot overflow before the
    // kMaxChunk test.
    if (hex.empty() || hex.size() > 8) return refuse("an aws-chunked size is malformed");
    std::uint64_t n = 0;
    for (char c : hex) {
      const int d = hex_value(c);
      if (d < 0) return refuse("an aws-chunked size is malformed");
      n = n * 16 + static_cast<unsigned>(d);
    }
    if (n > kMaxChunk) return refuse("an aws-chunked chunk is too large");
    size_ = n;
    // Drops the previous chunk's signature, or a signed chunk without one would pass the emptiness
    // test below.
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

  // Each chunk signature chains from the one before it, so this must run exactly once per chunk,
  // in order, the zero-size chunk included.
  bool check_chunk() {
    if (!signer_) return true;
    if (!constant_time_equal(signer_->next(chunk_), signature_)) {
      failure_ = signature_mismatch();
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

}  // namespace

// Checks run from the claims to the signature itself, so a wrong key, region or time gets its own
// error rather than a general mismatch.
std::expected<Verified, Failure> verify(const ProviderRequest& rec, std::string_view path,
                                        const std::vector<QueryPair>& query, const Account& account,
                                        std::uint64_t now) {
  // The signature parameter alone decides the form; when it is present, the Authorization header
  // is not consulted.
  const bool presigned = find_query(query, "X-Amz-Signature") != nullptr;
  auto input = signature_input(rec, query, presigned);
  if (!input) return std::unexpected(input.error());
  const SignatureInput& in = *input;
  if (in.access_key != account.access_key)
    return std::unexpected(
        Failure{403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."});
  if (in.region != account.region || in.service != "s3")
    return std::unexpected(Failure{400, "AuthorizationHeaderMalformed",
                                   "The authorization header is malformed; the region '" + in.region +
                                       "' is wrong; expecting '" + account.region + "'"});
  const auto when = parse_amz_date(in.amz_date);
  // The signing key is derived from the credential's date while the string to sign uses the full
  // timestamp, so both must name the same day.
  if (!when || in.amz_date.substr(0, 8) != in.date)
    return std::unexpected(
        Failure{403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header"});
  if (presigned) {
    const auto expires = parse_u64(query_value(query, "X-Amz-Expires"));
    if (!expires || *expires > 604800)
      return std::unexpected(
          Failure{400, "AuthorizationQueryParametersError", "X-Amz-Expires must be between 1 and 604800 seconds"});
    if (now > *when + *expires) return std::unexpected(Failure{403, "AccessDenied", "Request has expired"});
  } else {
    const auto skew = static_cast<std::uint64_t>(account.max_skew.count());
    // Both sides add the skew instead of subtracting it, as unsigned subtraction could wrap. With
    // a skew of 900 and now at 1000, a time of 1900 passes and 1901 does not.
    if (*when > now + skew || now > *when + skew)
      return std::unexpected(Failure{403, "RequestTimeTooSkewed",
                                     "The difference between the request time and the current time is too large."});
  }

  // A presigned request keeps the default mode, Unsigned, which matches the payload hash used for
  // it below.
  Verified v;
  if (!presigned) {
    auto declared = declared_mode(rec);
    if (!declared) return std::unexpected(declared.error());
    v = std::move(*declared);
  }
  // The header is present here because declared_mode refuses requests without it. Its text is used
  // as sent, not the lower-cased sha256_hex, since the client signed it in that form.
  const std::string payload_hash =
      presigned ? std::string("UNSIGNED-PAYLOAD") : std::string(*rec.header("x-amz-content-sha256"));

  // The canonical request as providers build it: the path decoded and encoded again, the query
  // pairs decoded, encoded and sorted, the signed headers with their values joined.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : query) {
    // The signature cannot cover itself, so it is left out of what was signed.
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
    // Names keep the order of the client's list. A listed header the request lacks enters with an
    // empty value.
    signed_list.emplace_back(name, canonical_header_value(rec.headers, name));
  }
  if (!has_host) return std::unexpected(Failure{400, "AuthorizationHeaderMalformed", "The host header must be signed"});
  const std::string creq = canonical_request(rec.method, uri_encode(percent_decode(path), true),
                                             canonical_query(pairs), signed_list, payload_hash);
  const Credentials creds{account.access_key, account.secret, account.region, "s3"};
  const std::string scope = scope_of(creds, in.date);
  const Sha256Digest key = derive_key(creds, in.date);
  const std::string expected = hex_lower(hmac_sha256(key, string_to_sign(in.amz_date, scope, creq)));
  // Compared in constant time, so the duration does not tell how much of a guess was right.
  if (!constant_time_equal(expected, in.signature)) return std::unexpected(signature_mismatch());
  // The first chunk signature chains from the request's own, so the seed is set after that one has
  // matched.
  if (v.mode == BodyMode::StreamingSigned) v.seed = ChunkSeed{in.signature, in.amz_date, scope, key};
  return v;
}

Verified unchecked(const ProviderRequest& rec) {
  Verified v;
  if (const auto h = rec.header("x-amz-content-sha256")) {
    // Signed chunks are read as unsigned ones: their signatures go unchecked too.
    if (*h == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" || *h == "STREAMING-UNSIGNED-PAYLOAD-TRAILER")
      v.mode = BodyMode::StreamingTrailer;
  }
  return v;
}

// Data reaches `out` before the closing checks on digest and length are made, so a caller must
// discard what it received when a Failure comes back.
std::optional<Failure> read_payload(Exchange& ex, const Verified& v, const BodySink& out) {
  if (v.framed()) {
    std::optional<Failure> failed;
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
    // Tested before `ok`, so that a framing or signature error is reported as itself and not as an
    // incomplete body.
    if (failed) return failed;
    if (!ok) return incomplete_body();
    if (!d.done()) return Failure{400, "IncompleteBody", "The aws-chunked body ended before its final chunk"};
    const auto declared = ex.rec.header("x-amz-decoded-content-length");
    // An unparsable length is an empty optional, which differs from any count, so it fails here as
    // well.
    if (!declared || parse_u64(*declared) != decoded)
      return Failure{400, "IncompleteBody", "x-amz-decoded-content-length does not match the body"};
    return std::nullopt;
  }
  std::optional<Sha256> digest;
  if (v.mode == BodyMode::Sha256) digest.emplace();
  const bool ok = ex.read_body([&](std::string_view data) {
    if (digest) digest->update(data);
    out(data);
    return true;
  });
  if (!ok) return incomplete_body();
  if (digest && hex_lower(digest->finish()) != v.sha256_hex)
    return Failure{400, "XAmzContentSHA256Mismatch",
                   "The provided 'x-amz-content-sha256' header does not match what was computed."};
  return std::nullopt;
}

std::expected<std::string, Failure> read_document(Exchange& ex, const Verified& v) {
  std::string doc;
  bool too_big = false;
  auto failed = read_payload(ex, v, [&](std::string_view p) {
    // An oversized body is still read to its end, so a payload failure takes precedence over the
    // size error. Exactly 4 MiB is accepted.
    if (doc.size() + p.size() > kMaxDocument) too_big = true;
    else doc.append(p);
  });
  if (failed) return std::unexpected(*failed);
  if (too_big) return std::unexpected(Failure{400, "MalformedXML", "The XML you provided was too large"});
  return doc;
}

// For a framed body `length` also counts size lines and CRLFs, so the declared decoded length is
// preferred. It is the client's claim until read_payload compares it; absent or malformed,
// `length` stands.
std::uint64_t decoded_length(const ProviderRequest& rec, const Verified& v, std::uint64_t length) {
  if (v.framed()) {
    if (const auto d = rec.header("x-amz-decoded-content-length"))
      if (const auto n = parse_u64(*d)) return *n;
  }
  return length;
}

}  // namespace quorv::testing::provider
