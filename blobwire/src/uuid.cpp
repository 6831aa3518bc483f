/*
 * Turns 16-byte ids into lowercase hyphenated text, reads them back from four spellings and makes
 * random ones. Parsing picks the spelling by length, strips any wrapper and ends in one routine
 * that takes exactly 32 hex digits. Bad input gives nullopt, so a partly filled value never gets
 * out.
 */
#include "blobwire/uuid.h"

#include "base/encoding.h"

#include <random>

namespace quorv::blobwire {
namespace {

std::optional<Uuid> parse_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view t) {
  // A further hyphen elsewhere passes this check but leaves only 31 digits, which parse_hex32
  // refuses.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (char c : t)
    if (c != '-') hex.push_back(c);
  return parse_hex32(hex);
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) return parse_hex32(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text.starts_with(urn)) return parse_hyphenated(text.substr(urn.size()));
  return std::nullopt;
}

Uuid Uuid::random_v4() {
  // Seeded once per thread, on its first call, so threads share no state here.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  Uuid u;
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8; ++k) u.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Version 4 and variant bits 10: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace quorv::blobwire
