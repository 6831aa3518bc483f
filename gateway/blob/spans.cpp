#include "gateway/blob/spans.h"

#include "base/checked.h"

#include <algorithm>

namespace quorv::gw {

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
  if (slice.skip >= stop) return {};
  return blob.subspan(static_cast<std::size_t>(slice.skip), static_cast<std::size_t>(stop - slice.skip));
}

}  // namespace quorv::gw
