#include "proxy/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/encoding.h"

namespace quorv::proxy {

namespace {

struct CodePoint {
  std::uint32_t value;
  std::size_t length;
  bool valid;  // false: a byte that starts no sequence a decoder accepts
};

// The code point whose UTF-8 sequence starts at s[i]. Lenient as a careless decoder is: an
// overlong form reads as the code point it spells ("\xC0\xAE" as "."). A byte that starts no
// complete sequence, a surrogate or a value past U+10FFFF is not valid.
CodePoint code_point_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  if (length == 1 || i + length > s.size()) return {lead, 1, false};
  std::uint32_t value = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {lead, 1, false};
    value = (value << 6) | (byte(i + k) & 0x3Fu);
  }
  return {value, length, value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)};
}

// Characters as a reader of a path may take them. The folded forms are the ones NFKC maps to the
// ASCII character (or characters) concerned, written out here so that the proxy needs no Unicode
// library for a few dozen code points; a folding outside these lists makes no path character.
enum class Role : std::uint8_t { Other, Separator, Cut, Drop, Dot };

struct Folding {
  std::uint32_t cp;
  unsigned dots;  // full stops it folds to
};
// ".", one dot leader, two dot leader, horizontal ellipsis, their vertical presentation forms
// (which fold to the leaders), small and fullwidth full stop.
constexpr std::array<Folding, 8> kDots = {{{0x002E, 1},
                                           {0x2024, 1},
                                           {0x2025, 2},
                                           {0x2026, 3},
                                           {0xFE19, 3},
                                           {0xFE30, 2},
                                           {0xFE52, 1},
                                           {0xFF0E, 1}}};
// "/", "\\", small reverse solidus, fullwidth solidus and reverse solidus.
constexpr std::array<std::uint32_t, 5> kSeparators = {0x2F, 0x5C, 0xFE68, 0xFF0F, 0xFF3C};
// ";", "?", "#" and what folds to them or starts with them once folded: Greek question mark (a
// semicolon), double question mark, question exclamation mark, the vertical, small and fullwidth
// semicolon, question mark and number sign.
constexpr std::array<std::uint32_t, 14> kCuts = {0x3B,   0x3F,   0x23,   0x037E, 0x2047, 0x2048, 0xFE14,
                                                 0xFE16, 0xFE54, 0xFE56, 0xFE5F, 0xFF03, 0xFF1B, 0xFF1F};

struct Range {
  std::uint32_t first, last;
};
// The Unicode White_Space property.
constexpr std::array<Range, 10> kWhiteSpace = {{{0x0009, 0x000D},
                                                {0x0020, 0x0020},
                                                {0x0085, 0x0085},
                                                {0x00A0, 0x00A0},
                                                {0x1680, 0x1680},
                                                {0x2000, 0x200A},
                                                {0x2028, 0x2029},
                                                {0x202F, 0x202F},
                                                {0x205F, 0x205F},
                                                {0x3000, 0x3000}}};
// The Unicode Default_Ignorable_Code_Point property: what a reader may show as nothing.
constexpr std::array<Range, 17> kDefaultIgnorable = {{{0x00AD, 0x00AD},
                                                      {0x034F, 0x034F},
                                                      {0x061C, 0x061C},
                                                      {0x115F, 0x1160},
                                                      {0x17B4, 0x17B5},
                                                      {0x180B, 0x180F},
                                                      {0x200B, 0x200F},
                                                      {0x202A, 0x202E},
                                                      {0x2060, 0x206F},
                                                      {0x3164, 0x3164},
                                                      {0xFE00, 0xFE0F},
                                                      {0xFEFF, 0xFEFF},
                                                      {0xFFA0, 0xFFA0},
                                                      {0xFFF0, 0xFFF8},
                                                      {0x1BCA0, 0x1BCA3},
                                                      {0x1D173, 0x1D17A},
                                                      {0xE0000, 0xE0FFF}}};

template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, std::uint32_t cp) {
  return std::any_of(ranges.begin(), ranges.end(), [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

template <std::size_t N>
bool listed(const std::array<std::uint32_t, N>& list, std::uint32_t cp) {
  return std::find(list.begin(), list.end(), cp) != list.end();
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::pair<Role, unsigned> role_of(const CodePoint& c) {
  if (!c.valid) return {Role::Drop, 0};
  const std::uint32_t cp = c.value;
  for (const Folding& f : kDots)
    if (f.cp == cp) return {Role::Dot, f.dots};
  if (listed(kSeparators, cp)) return {Role::Separator, 0};
  if (listed(kCuts, cp)) return {Role::Cut, 0};
  if (cp == '+' || is_control(cp) || in_ranges(kWhiteSpace, cp) || in_ranges(kDefaultIgnorable, cp))
    return {Role::Drop, 0};
  return {Role::Other, 0};
}

// Bytes a URI's path (or, with `query`, its query) may hold as they stand: unreserved and
// sub-delimiter characters, ":", "@", "/", escapes of two hex digits, and "?" in a query.
bool uri_text(std::string_view text, bool query) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kMarks.find(c) != std::string_view::npos || (query && c == '?')) continue;
    return false;
  }
  return true;
}

S3Error invalid_argument(std::string message, std::string_view resource) {
  S3Error e(400, "InvalidArgument", std::move(message));
  e.resource = std::string(resource);
  return e;
}

// A plain decimal as it stands: digits only, so no sign, blank or escape, and at most `max`.
bool plain_decimal(std::string_view raw, std::uint64_t min, std::uint64_t max) {
  if (raw.empty() || !std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  return ec == std::errc{} && end == raw.data() + raw.size() && n >= min && n <= max;
}

// Read by code point: the continuation bytes of UTF-8 (0x80-0xBF) are no control characters,
// but a lone byte is taken as a Latin-1 reader takes it.
bool has_control(std::string_view decoded) {
  for (std::size_t i = 0; i < decoded.size();) {
    const CodePoint c = code_point_at(decoded, i);
    if (is_control(c.value)) return true;
    i += c.length;
  }
  return false;
}

constexpr std::uint64_t kMaxCount = 2147483647;

// One value of parameter `name` of `kind`, raw as the query carries it.
std::optional<S3Error> check_value(std::string_view name, ParamKind kind, std::string_view raw,
                                   std::string_view resource) {
  const auto unless = [&](bool fits, std::string_view what) -> std::optional<S3Error> {
    if (fits) return std::nullopt;
    return invalid_argument(fmt::format("{} must be {}", name, what), resource);
  };
  switch (kind) {
    case ParamKind::NoValue:
      return unless(raw.empty(), "given without a value");
    case ParamKind::PartNumber:
      if (plain_decimal(raw, 1, 10000)) return std::nullopt;
      return invalid_argument("Part number must be an integer between 1 and 10000, inclusive", resource);
    case ParamKind::Count:
      return unless(plain_decimal(raw, 0, kMaxCount), "a whole number from 0 to 2147483647");
    case ParamKind::ListType:
      return unless(raw == "2", "2");
    case ParamKind::Boolean:
      return unless(raw == "true" || raw == "false", "true or false");
    case ParamKind::EncodingType:
      return unless(raw == "url", "url");
    case ParamKind::HeaderValue:
    case ParamKind::Opaque:
      return unless(!has_control(percent_decode(raw)), "free of control characters");
    case ParamKind::Name:
    case ParamKind::Id: {
      const std::string value = percent_decode(raw);
      if (value.find('\0') != std::string::npos)
        return invalid_argument(fmt::format("{} must not contain a NUL byte", name), resource);
      if (kind == ParamKind::Id ? names_path_as_id(value) : names_dot_segment(value))
        return path_name_refusal(name, std::string(resource));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool has_dot_segment(std::string_view key) { return names_dot_segment(percent_decode(key)); }

bool names_dot_segment(std::string_view decoded) {
  unsigned dots = 0;
  bool other = false;  // the segment holds something that is not a dot
  bool cut = false;    // a reader stops reading the segment here
  for (std::size_t i = 0; i <= decoded.size();) {
    const CodePoint c = i < decoded.size() ? code_point_at(decoded, i) : CodePoint{'/', 1, true};
    i += c.length;
    const auto [role, n] = role_of(c);
    if (role == Role::Separator) {
      if (!other && dots >= 1 && dots <= 2) return true;
      dots = 0;
      other = cut = false;
      continue;
    }
    if (cut || other) continue;
    if (role == Role::Cut) cut = true;
    if (role == Role::Dot) dots += n;
    if (role == Role::Other) other = true;
  }
  return false;
}

bool names_path_as_id(std::string_view decoded) {
  for (std::size_t i = 0; i < decoded.size();) {
    const CodePoint c = code_point_at(decoded, i);
    if (role_of(c).first == Role::Separator) return true;
    i += c.length;
  }
  return names_dot_segment(decoded);
}

S3Error dot_segment_refusal(std::string resource) {
  S3Error e(400, "InvalidRequest", "an object key with a '.' or '..' path segment is not supported by this endpoint");
  e.resource = std::move(resource);
  return e;
}

S3Error path_name_refusal(std::string_view param, std::string resource) {
  S3Error e(400, "InvalidRequest",
            fmt::format("a {} with '/', '\\' or a '.' or '..' path segment is not supported by this endpoint", param));
  e.resource = std::move(resource);
  return e;
}

std::expected<void, S3Error> check_names(std::string_view raw_key, std::string_view raw_query, const Query& query,
                                         std::string_view resource) {
  const auto refused = [&](std::uint16_t status, std::string code, std::string message) {
    S3Error e(status, std::move(code), std::move(message));
    e.resource = std::string(resource);
    return std::unexpected(std::move(e));
  };
  // The provider's URL is built from these texts as they stand: what a URI cannot hold would
  // fail there, as the provider's fault.
  if (!uri_text(raw_key, false) || !uri_text(raw_query, true))
    return refused(400, "InvalidURI", "Couldn't parse the specified URI.");
  const std::string key = percent_decode(raw_key);
  if (key.find('\0') != std::string::npos)
    return refused(400, "InvalidArgument", "object key must not contain a NUL byte");
  if (names_dot_segment(key)) return std::unexpected(dot_segment_refusal(std::string(resource)));
  for (const QueryParam& p : query.params) {
    const auto kind = parameter_kind(p.name);
    if (!kind) continue;
    for (const std::string_view raw : {p.value, p.as_sent}) {
      if (auto bad = check_value(p.name, *kind, raw, resource)) return std::unexpected(std::move(*bad));
    }
  }
  return {};
}

}  // namespace quorv::proxy
