/*
 * Turns a Range header into byte positions and those positions into slices of the stored blobs.
 * parse_range yields an inclusive start and end, blobs_in_span maps such a span onto the blob
 * lengths, and slice_piece cuts the wanted bytes from a fetched blob.
 */
#include "gateway/range.h"

#include "base/encoding.h"
#include "frame_text.h"
#include "gateway/checked.h"
#include "gateway/decimal.h"

#include <algorithm>

namespace quorv::gw {

RangeOutcome parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  using Kind = RangeOutcome::Kind;
  // The answer for a missing or malformed header: the range is ignored instead of being an error.
  const RangeOutcome whole{};
  const RangeOutcome unsatisfiable{Kind::Unsatisfiable};
  if (!header || !detail::usable_header_value(*header)) return whole;
  const std::uint64_t last = size == 0 ? 0 : size - 1;

  std::string_view text = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!text.starts_with(kUnit)) return whole;
  text.remove_prefix(kUnit.size());
  // Only the first range of a list counts: 0-99,200-299 is read as 0-99.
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
      // An end past the object is pulled back: 900-5000 of 1000 bytes becomes 900-999.
      end = std::min(*e, last);
    }
  } else {
    if (second.empty()) return whole;
    const auto n = parse_u64_decimal(second);
    if (!n) return whole;
    if (size == 0 || *n == 0) return unsatisfiable;
    // A suffix asks for the last n bytes: -200 of 1000 gives 800-999, and one longer than the
    // object gives all of it.
    start = *n > size ? 0 : size - *n;
    end = size - 1;
  }
  // Also catches an empty object, where start 0 is not below size 0.
  if (start >= size || end < start) return unsatisfiable;
  return {Kind::Partial, start, end};
}

std::string content_range(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
}

std::string unsatisfiable_content_range(std::uint64_t size) { return "bytes */" + std::to_string(size); }

// The last field of a slice is an exclusive bound that may lie past the blob's end; slice_piece
// clips it. Lengths 10, 10, 10 with the span 5-24 give (0, 5, 25), (1, 0, 15) and (2, 0, 5).
std::vector<BlobSlice> blobs_in_span(std::span<const std::uint64_t> blob_lengths, std::uint64_t size,
                                     std::uint64_t start, std::uint64_t end) {
  std::vector<BlobSlice> out;
  if (size == 0) return out;
  std::uint64_t blob_start = 0;
  for (std::size_t i = 0; i < blob_lengths.size(); ++i) {
    const std::uint64_t len = blob_lengths[i];
    // A corrupt manifest could claim lengths beyond 2^64 in total; the offset then pins at the
    // top and no later blob overlaps.
    const std::uint64_t blob_end = saturating_add(blob_start, len);
    if (start < blob_end && end >= blob_start) {
      out.push_back({i, start > blob_start ? start - blob_start : 0, end - blob_start + 1});
    }
    if (blob_start > end) break;
    blob_start = blob_end;
  }
  return out;
}

std::span<const std::uint8_t> slice_piece(std::span<const std::uint8_t> blob, const BlobSlice& slice) {
  const std::uint64_t stop = std::min<std::uint64_t>(blob.size(), slice.limit);
  // A blob shorter than its recorded length gives fewer bytes or none, not a read past its end.
  if (slice.skip >= stop) return {};
  return blob.subspan(static_cast<std::size_t>(slice.skip), static_cast<std::size_t>(stop - slice.skip));
}

}  // namespace quorv::gw
