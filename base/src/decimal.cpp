/*
 * Turns decimal text into integers through one digit loop that returns nullopt for empty text, a
 * non-digit or overflow. The public parsers wrap it with their own sign and range rules, and
 * whitespace is refused rather than skipped.
 */
#include "base/decimal.h"

#include "base/checked.h"

namespace quorv {
namespace {

std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto times_ten = checked_mul<std::uint64_t>(v, 10);
    if (!times_ten) return std::nullopt;
    auto next = checked_add<std::uint64_t>(*times_ten, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    v = *next;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_u64_digits(std::string_view text) { return digits(text); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Zero-padded text such as "000080" is refused here, though its value would fit. Five digits can
  // still reach 99999, hence the range check below; 0 passes.
  if (text.size() > 5) return std::nullopt;
  const auto v = digits(text);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits(text);
}

std::optional<std::int64_t> parse_i64_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = digits(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  // "-9223372036854775808" has magnitude 2^63, so the negative side allows one more than the
  // positive.
  if (!negative) return checked_cast<std::int64_t>(*magnitude);
  if (*magnitude > kMaxPositive + 1) return std::nullopt;
  // -(2^63) has no positive counterpart; go through its two's-complement bit pattern.
  return static_cast<std::int64_t>(~*magnitude + 1);
}

}  // namespace quorv
