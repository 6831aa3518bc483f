/*
 * Strips the chunk framing from a streamed upload and checks the data on the way. Decoder is a
 * state machine fed with arbitrary slices of the body: a size line, that many data bytes, an
 * optional line end, and so on until the zero-size chunk, then a trailer if checksums were
 * announced. Data is checked either by the chain of chunk signatures or by trailing checksums, not
 * both. Callers repeat next() until the input ends or done() holds, then must call finish(), since
 * only that shows that the body was complete. decode() does this for a body held whole.
 */
#include "gateway/s3/chunked.h"

#include <algorithm>
#include <limits>

#include "base/checksum.h"
#include "base/crypto.h"
#include "base/encoding.h"

namespace quorv::gw {
namespace {

// Compared as a prefix, so a longer value that starts with this text also selects the signature
// chain.
constexpr std::string_view kSignedPrefix = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kSignaturePrefix = "chunk-signature=";
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::unexpected<AuthError> malformed() { return std::unexpected(AuthError{AuthError::Kind::MalformedChunked, {}}); }

// Reads hex digits of either case, with surrounding blanks and one leading plus allowed: "1a"
// gives 1, then 1 * 16 + 10 = 26. An empty text or another character gives none.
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
    // Tested before the shift, which would drop the top four bits: sixteen f digits still fit, a
    // seventeenth is refused.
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

template <class T>
std::string big_endian(T v) {
  std::string out(sizeof(T), '\0');
  // The highest byte goes first whatever the machine's byte order: 0x01020304 is shifted by 24,
  // 16, 8 and 0 to give 01 02 03 04.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>(v >> (8 * (sizeof(T) - 1 - i)));
  return out;
}

template <std::size_t N>
std::string raw(const std::array<std::uint8_t, N>& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

// A trailing checksum the body must carry, taken over the data as it passes.
struct Decoder::Wanted {
  std::string name;
  Checksum kind;
  // The running value of all three CRC kinds; the 32-bit ones use just the low half.
  std::uint64_t crc = 0;
  std::optional<Sha1> sha1;
  std::optional<Sha256> sha256;
  std::optional<std::string> value;  // as the trailer gave it

  Wanted(std::string_view n, Checksum k) : name(n), kind(k) {
    if (k == Checksum::Sha1) sha1.emplace();
    if (k == Checksum::Sha256) sha256.emplace();
  }

  void add(std::string_view data) {
    const auto bytes = as_bytes(data);
    switch (kind) {
      case Checksum::Crc32:
        // The value so far goes back in as the start, so the result doesn't depend on how the data
        // was sliced.
        crc = crc32(bytes, static_cast<std::uint32_t>(crc));
        break;
      case Checksum::Crc32c:
        crc = crc32c(bytes, static_cast<std::uint32_t>(crc));
        break;
      case Checksum::Crc64Nvme:
        crc = crc64nvme(bytes, crc);
        break;
      case Checksum::Sha1:
        sha1->update(bytes);
        break;
      case Checksum::Sha256:
        sha256->update(bytes);
        break;
    }
  }

  // Once, at the end: the checksum's bytes.
  std::string result() {
    switch (kind) {
      case Checksum::Crc32:
      case Checksum::Crc32c:
        return big_endian(static_cast<std::uint32_t>(crc));
      case Checksum::Crc64Nvme:
        return big_endian(crc);
      case Checksum::Sha1:
        return raw(sha1->finish());
      case Checksum::Sha256:
        return raw(sha256->finish());
    }
    return {};
  }
};

Decoder::Decoder(const Authenticated& auth, std::string_view content_sha256, std::string_view trailer)
{
  if (content_sha256.starts_with(kSignedPrefix)) {
    chain_.emplace(auth.signing_key, auth.amz_date, auth.scope, auth.seed_signature);
  } else if (!trailer.empty()) {
    // The signed variants' trailers stay unread: their chunk signatures already cover the data.
    std::string_view rest = trailer;
    // Walks the comma-separated names. Those that are not known checksums are skipped, so they are
    // neither required nor checked later.
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = trim(rest.substr(0, comma));
      if (const auto kind = checksum_named(name)) wanted_.emplace_back(name, *kind);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// Defaulted here and not in the class, because destroying or moving wanted_ needs the complete
// Wanted type.
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

// Collects one line in line_ across calls; the input must not be empty. A line end split between
// slices is joined: "5\r" is kept as partial, then a slice starting with "\n" removes the "\r" and
// leaves "5" whole.
Decoder::Line Decoder::gather_line(std::string_view& input) {
  if (!line_.empty() && line_.back() == '\r' && input.front() == '\n') {
    line_.pop_back();
    input.remove_prefix(1);
    return Line::Whole;
  }
  const std::size_t eol = input.find("\r\n");
  const std::size_t take = eol == std::string_view::npos ? input.size() : eol;
  // Checked before appending, so a line that never ends cannot grow the buffer past the limit.
  if (line_.size() + take > kMaxLineBytes) return Line::TooLong;
  line_.append(input.substr(0, take));
  if (eol == std::string_view::npos) {
    input.remove_prefix(take);
    return Line::Partial;
  }
  input.remove_prefix(eol + 2);
  return Line::Whole;
}

// Reads the size and signature from line_, which the caller clears only afterwards, as `line` is a
// view of it. The signature is copied out because it is needed once the chunk's data has passed.
std::expected<void, AuthError> Decoder::start_chunk() {
  const std::string_view line = line_;
  if (!is_utf8(line)) return malformed();
  const std::size_t semi = line.find(';');
  std::optional<std::string_view> signature;
  if (semi != std::string_view::npos) {
    const std::string_view ext = line.substr(semi + 1);
    if (ext.starts_with(kSignaturePrefix)) signature = ext.substr(kSignaturePrefix.size());
  }
  const auto size = parse_hex_size(line.substr(0, semi));
  if (!size) return malformed();
  if (chain_) {
    if (!signature) return malformed();
    signature_.assign(*signature);
    chunk_hash_.emplace();
  }
  remaining_ = *size;
  if (*size > 0) {
    stage_ = Stage::Data;
    return {};
  }
  // The zero-size chunk never enters the Data stage, so its signature, over the hash of no bytes,
  // is checked here. Without this a signed body could be cut after a whole chunk and closed
  // unsigned.
  if (chain_) {
    if (auto ok = verify_chunk(); !ok) return ok;
  }
  stage_ = wanted_.empty() ? Stage::Done : Stage::Trailer;
  return {};
}

// Must run once for each chunk, in body order, because each signature in the chain builds on the
// one before.
std::expected<void, AuthError> Decoder::verify_chunk() {
  const std::string data_hash = hex_lower(chunk_hash_->finish());
  chunk_hash_.reset();
  if (!chain_->verify_next(signature_, data_hash)) {
    return std::unexpected(AuthError{AuthError::Kind::SignatureMismatch, {}});
  }
  return {};
}

std::expected<void, AuthError> Decoder::trailer_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return malformed();
  const std::string_view name = trim(line.substr(0, colon));
  // The first value given for a name counts; repeats and names not asked for are ignored.
  for (Wanted& w : wanted_)
    if (iequals_ascii(w.name, name) && !w.value) w.value = std::string(trim(line.substr(colon + 1)));
  return {};
}

// Each announced checksum must be present and match its decoded bytes. With no data a CRC-32 stays
// 0, so four zero bytes are expected, written "AAAAAA==".
std::expected<void, AuthError> Decoder::check_trailer() {
  stage_ = Stage::Done;
  for (Wanted& w : wanted_) {
    if (!w.value) return malformed();
    const auto got = base64_decode(*w.value);
    if (!got || *got != w.result()) return malformed();
  }
  return {};
}

// Returns a view into the caller's input, at most one chunk's worth, and moves the input past it.
// An empty view means that more input is needed or the body has ended, not an error. After an
// error the caller must stop, as decode() does.
std::expected<std::string_view, AuthError> Decoder::next(std::string_view& input) {
  while (!input.empty()) {
    switch (stage_) {
      case Stage::SizeLine: {
        const Line got = gather_line(input);
        if (got == Line::TooLong) return malformed();
        if (got == Line::Partial) break;
        auto started = start_chunk();
        line_.clear();
        if (!started) return std::unexpected(started.error());
        break;
      }
      case Stage::Data: {
        // With 10 bytes left in the chunk and 4 in the input, 4 are returned and 6 remain for
        // later calls.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        const std::string_view data = input.substr(0, n);
        input.remove_prefix(n);
        remaining_ -= n;
        if (chain_) {
          chunk_hash_->update(data);
        } else {
          for (Wanted& w : wanted_) w.add(data);
        }
        // The signature is checked before the chunk's last piece is returned, but earlier pieces
        // are already out. Callers must therefore treat data as provisional until finish()
        // succeeds.
        if (remaining_ == 0) {
          if (chain_) {
            if (auto ok = verify_chunk(); !ok) return std::unexpected(ok.error());
          }
          stage_ = Stage::AfterData;
        }
        return data;
      }
      case Stage::AfterData:
        // The line end after the data may be missing: the next size line then starts at once.
        if (!after_cr_) {
          // The flag remembers the "\r" in case the slice ends before its "\n".
          if (input.front() == '\r') {
            after_cr_ = true;
            input.remove_prefix(1);
          } else {
            stage_ = Stage::SizeLine;
          }
          break;
        }
        after_cr_ = false;
        stage_ = Stage::SizeLine;
        if (input.front() == '\n') {
          input.remove_prefix(1);
        } else {
          // A "\r" with no "\n" after it was no line end, so it is put back as the start of the
          // next size line.
          line_ = "\r";
        }
        break;
      case Stage::Trailer: {
        const Line got = gather_line(input);
        if (got == Line::TooLong) return malformed();
        if (got == Line::Partial) break;
        // An empty line closes the trailer, and only then are the checksums compared.
        if (line_.empty()) {
          if (auto ok = check_trailer(); !ok) return std::unexpected(ok.error());
          break;
        }
        auto read = trailer_line(line_);
        line_.clear();
        if (!read) return std::unexpected(read.error());
        break;
      }
      case Stage::Done:
        // Leaves the input unconsumed, so a loop that tests only for remaining input would never
        // end.
        return std::string_view{};
    }
  }
  return std::string_view{};
}

std::expected<void, AuthError> Decoder::finish() {
  switch (stage_) {
    case Stage::Done:
      return {};
    case Stage::Trailer:
      // The last trailer line may end with the body instead of a line end.
      if (!line_.empty()) {
        auto read = trailer_line(line_);
        line_.clear();
        if (!read) return read;
      }
      return check_trailer();
    // The body stopped before the zero-size chunk's line was complete, so it counts as truncated
    // even if all earlier chunks were good.
    case Stage::SizeLine:
    case Stage::Data:
    case Stage::AfterData:
      break;
  }
  return malformed();
}

std::expected<std::string, AuthError> decode(std::string_view body, const Authenticated& auth,
                                             std::string_view content_sha256, std::string_view trailer) {
  Decoder decoder(auth, content_sha256, trailer);
  std::string out;
  // Framing only adds bytes, so the data cannot outgrow this reservation.
  out.reserve(body.size());
  while (!body.empty() && !decoder.done()) {
    auto data = decoder.next(body);
    if (!data) return std::unexpected(data.error());
    out.append(*data);
  }
  if (auto ended = decoder.finish(); !ended) return std::unexpected(ended.error());
  return out;
}

}  // namespace quorv::gw
