/*
 * Converts UUIDs to and from text and makes random ones. parse_uuid picks the accepted form by
 * length, strips any wrapping and leaves the digits to parse_digits; uuid_text writes the
 * lower-case hyphenated form.
 */
#include "gateway/uuid_text.h"

#include <boost/uuid/random_generator.hpp>

namespace quorv::gw {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens exactly at the 8-4-4-4-12 places when `hyphens`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid id{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // 36 characters less these four hyphens leave 32 digits, so the writes stay within the 16
    // bytes.
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    auto& byte = id.data[nibble / 2];
    // The high digit comes first and overwrites the byte, then the low one is merged in: 3 and f
    // give 0x30, then 0x3f.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

}  // namespace

std::string uuid_text(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 fall at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id.data[i] >> 4]);
    out.push_back(kDigits[id.data[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    // Nine characters of prefix plus 36; the prefix must match exactly, in lower case.
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

Uuid random_uuid_v4() {
  thread_local boost::uuids::random_generator gen;
  return gen();
}

}  // namespace quorv::gw
