/*
 * Turns a chunk-framed request body into the plain bytes it carries, checking them on the way. One
 * loop walks the body: it reads a size line, bounds the chunk, checks the signature in signed mode
 * and only then appends the data. A chunk of size zero is the one successful way out, so a body
 * that ends before it is refused. Outside signed mode, checksums announced in advance are
 * collected first and compared with the whole decoded output at the end. All state is local to a
 * call, and views point into the caller's buffers.
 */
#include "gateway/frame/chunked.h"

#include <limits>
#include <vector>

#include "base/checksum.h"
#include "base/crypto.h"
#include "base/encoding.h"

namespace quorv::gw::chunked {
namespace {

constexpr std::string_view kSignedPrefix = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kSignaturePrefix = "chunk-signature=";
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::unexpected<AuthError> malformed() { return std::unexpected(AuthError{AuthError::Kind::MalformedChunked, {}}); }

// Reads "1f4" as 1, then 31, then 500. Blanks around the digits and one leading plus are accepted,
// but a plus alone is refused like empty text.
std::optional<std::uint64_t> parse_hex_size(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Shifting would push set bits off the top once v exceeds 0x0FFFFFFFFFFFFFFF. Sixteen
    // significant digits therefore fit and a seventeenth is refused, while leading zeros cost
    // nothing.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

enum class Checksum { Crc32, Crc32c, Crc64Nvme, Sha1, Sha256 };

std::optional<Checksum> checksum_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Checksum> names[] = {{"x-amz-checksum-crc32", Checksum::Crc32},
                                                                    {"x-amz-checksum-crc32c", Checksum::Crc32c},
                                                                    {"x-amz-checksum-crc64nvme", Checksum::Crc64Nvme},
                                                                    {"x-amz-checksum-sha1", Checksum::Sha1},
                                                                    {"x-amz-checksum-sha256", Checksum::Sha256}};
  for (const auto& [n, c] : names)
    if (iequals_ascii(n, name)) return c;
  return std::nullopt;
}

// Yields the most significant byte first whatever the host's byte order: a 32-bit 0x01020304 is
// shifted by 24, 16, 8 and 0, giving 01 02 03 04.
template <class T>
std::string big_endian(T v) {
  std::string out(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>(v >> (8 * (sizeof(T) - 1 - i)));
  return out;
}

std::string checksum_of(Checksum c, std::string_view data) {
  switch (c) {
    case Checksum::Crc32:
      return big_endian(crc32(as_bytes(data)));
    case Checksum::Crc32c:
      return big_endian(crc32c(as_bytes(data)));
    case Checksum::Crc64Nvme:
      return big_endian(crc64nvme(as_bytes(data)));
    case Checksum::Sha1: {
      const auto d = sha1(data);
      return std::string(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case Checksum::Sha256: {
      const auto d = sha256(data);
      return std::string(reinterpret_cast<const char*>(d.data()), d.size());
    }
  }
  return {};
}

// One announced checksum. The name views the caller's trailer text and the value views the body,
// so both must outlive it; the value stays unset until a trailer line supplies it.
struct Wanted {
  std::string_view name;
  Checksum kind;
  std::optional<std::string_view> value;
};

// Trailer lines ("name:value" CR LF) from `pos` up to an empty line or the end of the body.
std::expected<void, AuthError> check_trailer(std::string_view body, std::size_t pos, std::vector<Wanted>& wanted,
                                             std::string_view data) {
  while (pos < body.size()) {
    const std::size_t eol = body.find("\r\n", pos);
    const std::string_view line = body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return malformed();
    const std::string_view name = trim(line.substr(0, colon));
    // The first line with a given name wins. The loop does not stop at a match, so a name
    // announced twice gets its value in both entries.
    for (Wanted& w : wanted)
      if (iequals_ascii(w.name, name) && !w.value) w.value = trim(line.substr(colon + 1));
    if (eol == std::string_view::npos) break;
    pos = eol + 2;
  }
  for (const Wanted& w : wanted) {
    if (!w.value) return malformed();
    const auto got = base64_decode(*w.value);
    // Raw digest bytes are compared, not base64 text. An undecodable value and a wrong one give
    // the same error.
    if (!got || *got != checksum_of(w.kind, data)) return malformed();
  }
  return {};
}

}  // namespace

std::expected<std::string, AuthError> decode(std::string_view body, const Authenticated& auth,
                                             std::string_view content_sha256, std::string_view trailer) {
  const bool signed_mode = content_sha256.starts_with(kSignedPrefix);

  std::vector<Wanted> wanted;
  if (!signed_mode && !trailer.empty()) {
    std::string_view rest = trailer;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = trim(rest.substr(0, comma));
      if (const auto kind = checksum_named(name)) wanted.push_back({name, *kind, std::nullopt});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  std::string out;
  // Decoding only removes framing, so the output never outgrows this reservation.
  out.reserve(body.size());
  std::string previous = auth.seed_signature;
  // The string to sign is rebuilt in place for each chunk: fixed head, then the chain link and hash.
  std::string to_sign;
  std::size_t head_len = 0;
  if (signed_mode) {
    to_sign.reserve(64 + auth.amz_date.size() + auth.scope.size() + 3 * 64 + 8);
    to_sign.append("AWS4-HMAC-SHA256-PAYLOAD\n").append(auth.amz_date).append("\n").append(auth.scope).append("\n");
    head_len = to_sign.size();
  }

  std::size_t pos = 0;
  while (true) {
    // pos never passes the end of the body, so the subtraction cannot wrap.
    if (body.size() - pos < 2) return malformed();
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return malformed();
    const std::string_view line = body.substr(pos, eol - pos);
    if (!is_utf8(line)) return malformed();

    const std::size_t semi = line.find(';');
    const std::string_view size_text = line.substr(0, semi);
    std::optional<std::string_view> signature;
    if (semi != std::string_view::npos) {
      const std::string_view ext = line.substr(semi + 1);
      if (ext.starts_with(kSignaturePrefix)) signature = ext.substr(kSignaturePrefix.size());
    }
    const auto size = parse_hex_size(size_text);
    if (!size) return malformed();
    const std::size_t data_start = eol + 2;
    // Comparing with the bytes left, instead of adding the size to data_start, keeps a huge size
    // from overflowing. It also makes the narrowing cast below lossless.
    if (*size > body.size() - data_start) return malformed();
    const std::string_view data = body.substr(data_start, static_cast<std::size_t>(*size));

    if (signed_mode) {
      if (!signature) return malformed();
      // Cuts off the previous chunk's link and hashes, keeping the fixed head.
      to_sign.resize(head_len);
      to_sign.append(previous).append("\n").append(kEmptySha256).append("\n").append(sigv4::sha256_hex(data));
      std::string expected = sigv4::hmac_hex(auth.signing_key, to_sign);
      // Constant time, as for the request signature: a timing difference would let a client
      // find a valid chunk signature byte by byte.
      if (!constant_time_equal(*signature, expected))
        return std::unexpected(AuthError{AuthError::Kind::SignatureMismatch, {}});
      // Each signature covers the one before it, so reordered or dropped chunks fail the
      // comparison. The closing empty chunk is checked too.
      previous = std::move(expected);
    }

    pos = data_start + data.size();
    if (*size == 0) {
      if (!wanted.empty()) {
        if (auto ok = check_trailer(body, data_start, wanted, out); !ok) return std::unexpected(ok.error());
      }
      return out;
    }
    // Steps over the line break that ends the data; otherwise the next round would find an empty
    // size line and refuse the body.
    if (body.size() - pos >= 2 && body.substr(pos, 2) == "\r\n") pos += 2;
    out.append(data);
  }
}

}  // namespace quorv::gw::chunked
