// Strict decimal numbers from query parameters, headers and settings: an optional sign where
// stated, one or more ASCII digits, nothing else. No white space, no empty text, no overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorv {

// An optional leading "+", then digits.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// An optional leading "+" or "-", then digits; the full signed 64-bit range.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text);

// Digits only, no sign.
std::optional<std::uint64_t> parse_u64_digits(std::string_view text);

// A port number: one to five digits, no sign, at most 65535 ("00080" is 80).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quorv
