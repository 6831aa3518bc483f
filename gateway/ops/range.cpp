/*
 * Turns a Range header and an object size into the whole object, one inclusive span or an
 * unsatisfiable outcome, and formats the matching Content-Range values. Text that does not parse
 * falls back to the whole object; only a well-formed range that selects no byte is unsatisfiable.
 */
#include "gateway/ops/range.h"

#include "base/checked.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "gateway/http/request.h"

#include <algorithm>

namespace quorv::gw {

RangeOutcome parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  using Kind = RangeOutcome::Kind;
  const RangeOutcome whole{};
  const RangeOutcome unsatisfiable{Kind::Unsatisfiable};
  if (!header || !usable_header_value(*header)) return whole;
  const std::uint64_t last = size == 0 ? 0 : size - 1;

  std::string_view text = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!text.starts_with(kUnit)) return whole;
  text.remove_prefix(kUnit.size());
  // Only the first range of a list counts: "bytes=0-1,5-6" is read as "0-1".
  text = trim(text.substr(0, text.find(',')));
  const std::size_t hyphen = text.find('-');
  if (hyphen == std::string_view::npos) return whole;
  const std::string_view first = text.substr(0, hyphen);
  const std::string_view second = text.substr(hyphen + 1);

  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (!first.empty()) {
    const auto s = parse_u64_decimal(first);
    if (!s) return whole;
    start = *s;
    if (second.empty()) {
      end = last;
    } else {
      const auto e = parse_u64_decimal(second);
      if (!e) return whole;
      // An end past the object is cut to its last byte: for size 10, "5-100" becomes 5 to 9.
      end = std::min(*e, last);
    }
  } else {
    if (second.empty()) return whole;
    const auto n = parse_u64_decimal(second);
    if (!n) return whole;
    if (size == 0 || *n == 0) return unsatisfiable;
    // A suffix counts back from the end: for size 10, "-3" gives 7 to 9, and "-20" gives 0 to 9
    // instead of wrapping below zero.
    start = *n > size ? 0 : size - *n;
    end = size - 1;
  }
  // Catches a start past the end and a reversed range such as "5-2". With size 0 it also catches
  // "0-", where `last` is 0 although no byte 0 exists.
  if (start >= size || end < start) return unsatisfiable;
  return {Kind::Partial, start, end};
}

std::string content_range(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
}

std::string unsatisfiable_content_range(std::uint64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace quorv::gw
