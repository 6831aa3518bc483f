#include "proxy/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/encoding.h"

namespace quorv::proxy {

namespace {

// Query parameters whose values name an upload or an object version: ids, never paths.
constexpr std::array<std::string_view, 4> kIdParams = {"uploadId", "upload-id-marker", "versionId",
                                                       "version-id-marker"};
// Query parameters whose values name objects, as keys do.
constexpr std::array<std::string_view, 4> kKeyParams = {"prefix", "marker", "start-after", "key-marker"};

struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};

// The code point whose UTF-8 sequence starts at s[i]. Lenient as a careless decoder is: an
// overlong form reads as the code point it spells ("\xC0\xAE" as "."), and a byte that starts no
// complete sequence reads as itself.
CodePoint code_point_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  if (length == 1 || i + length > s.size()) return {lead, 1};
  std::uint32_t value = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {lead, 1};
    value = (value << 6) | (byte(i + k) & 0x3Fu);
  }
  return {value, length};
}

// What some provider's trim drops: every C0 control, space and DEL (trims that cut at U+0020),
// the Unicode White_Space characters, and the zero-width ones that some libraries add.
bool is_blank(std::uint32_t cp) {
  return cp <= 0x20 || cp == 0x7F || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || cp == 0x180E ||
         (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0xFEFF;
}

// Separators and dots, with the forms that Unicode compatibility folding (NFKC) turns into them:
// fullwidth and small solidus and reverse solidus, fullwidth and small full stop, the one and two
// dot leaders.
bool is_separator(std::uint32_t cp) {
  return cp == '/' || cp == '\\' || cp == 0xFF0F || cp == 0xFF3C || cp == 0xFE68;
}
unsigned dots_in(std::uint32_t cp) {
  if (cp == '.' || cp == 0xFF0E || cp == 0xFE52 || cp == 0x2024) return 1;
  return cp == 0x2025 ? 2 : 0;
}

std::string_view without_blanks(std::string_view s) {
  while (!s.empty()) {
    const CodePoint c = code_point_at(s, 0);
    if (!is_blank(c.value)) break;
    s.remove_prefix(c.length);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    CodePoint c = code_point_at(s, start);
    if (start + c.length != s.size()) c = {static_cast<std::uint8_t>(s.back()), 1};
    if (!is_blank(c.value)) break;
    s.remove_suffix(c.length);
  }
  return s;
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

// A query name or value as a server decodes it: percent escapes, and with `plus` also "+" as a
// blank, as form decoding reads it.
std::string query_decode(std::string_view raw, bool plus) {
  if (!plus) return percent_decode(raw);
  std::string spaced(raw);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode(spaced);
}

struct Param {
  std::string_view name;  // as S3 spells it
  bool id = false;
};

// Names compared without regard to case or blanks at their ends: a provider may match them so.
std::optional<Param> checked_param(std::string_view decoded_name) {
  const std::string_view name = without_blanks(decoded_name);
  for (std::string_view p : kIdParams)
    if (iequals_ascii(p, name)) return Param{p, true};
  for (std::string_view p : kKeyParams)
    if (iequals_ascii(p, name)) return Param{p, false};
  return std::nullopt;
}

// One name=value pair of a query, in both decodings.
std::optional<S3Error> check_pair(std::string_view piece, std::string_view resource) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  for (const bool plus : {false, true}) {
    if (plus && piece.find('+') == std::string_view::npos) break;
    const auto param = checked_param(query_decode(piece.substr(0, eq), plus));
    if (!param) continue;
    const std::string value = query_decode(piece.substr(eq + 1), plus);
    if (value.find('\0') != std::string::npos) {
      S3Error e(400, "InvalidArgument", fmt::format("{} must not contain a NUL byte", param->name));
      e.resource = std::string(resource);
      return e;
    }
    if (param->id ? names_path_as_id(value) : names_dot_segment(value))
      return path_name_refusal(param->name, std::string(resource));
  }
  return std::nullopt;
}

// Calls `f` with each piece of `text` between `separator`s, empty ones included, until it
// returns an error.
template <class F>
std::optional<S3Error> each_piece(std::string_view text, char separator, F&& f) {
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t end = std::min(text.find(separator, from), text.size());
    if (auto refused = f(text.substr(from, end - from))) return refused;
    from = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool has_dot_segment(std::string_view key) { return names_dot_segment(percent_decode(key)); }

bool names_dot_segment(std::string_view decoded) {
  // Per segment: leading blanks, then dots, then trailing blanks, read up to the first ";".
  enum class Phase : std::uint8_t { Leading, Dots, Trailing, Other, Parameter };
  Phase phase = Phase::Leading;
  unsigned dots = 0;
  for (std::size_t i = 0; i <= decoded.size();) {
    const CodePoint c = i < decoded.size() ? code_point_at(decoded, i) : CodePoint{'/', 1};
    i += c.length;
    if (is_separator(c.value)) {
      if (phase != Phase::Other && dots >= 1 && dots <= 2) return true;
      phase = Phase::Leading;
      dots = 0;
      continue;
    }
    if (phase == Phase::Other || phase == Phase::Parameter) continue;
    if (c.value == ';') {
      phase = Phase::Parameter;
    } else if (const unsigned n = dots_in(c.value); n > 0) {
      phase = phase == Phase::Trailing ? Phase::Other : Phase::Dots;
      dots += n;
    } else if (is_blank(c.value)) {
      if (phase == Phase::Dots) phase = Phase::Trailing;
    } else {
      phase = Phase::Other;
    }
  }
  return false;
}

bool names_path_as_id(std::string_view decoded) {
  for (std::size_t i = 0; i < decoded.size();) {
    const CodePoint c = code_point_at(decoded, i);
    if (is_separator(c.value)) return true;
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

std::expected<void, S3Error> check_names(std::string_view raw_key, std::string_view query, std::string_view resource) {
  const auto refused = [&](std::uint16_t status, std::string code, std::string message) {
    S3Error e(status, std::move(code), std::move(message));
    e.resource = std::string(resource);
    return std::unexpected(std::move(e));
  };
  // The provider's URL is built from these texts as they stand: what a URI cannot hold would
  // fail there, as the provider's fault.
  if (!uri_text(raw_key, false) || !uri_text(query, true))
    return refused(400, "InvalidURI", "Couldn't parse the specified URI.");
  const std::string key = percent_decode(raw_key);
  if (key.find('\0') != std::string::npos)
    return refused(400, "InvalidArgument", "object key must not contain a NUL byte");
  if (names_dot_segment(key)) return std::unexpected(dot_segment_refusal(std::string(resource)));
  // Each pair as sent, and each piece of it between ";"s as a pair of its own.
  auto bad = each_piece(query, '&', [&](std::string_view pair) {
    if (auto refusal = check_pair(pair, resource)) return refusal;
    if (pair.find(';') == std::string_view::npos) return std::optional<S3Error>{};
    return each_piece(pair, ';', [&](std::string_view piece) { return check_pair(piece, resource); });
  });
  if (bad) return std::unexpected(std::move(*bad));
  return {};
}

}  // namespace quorv::proxy
