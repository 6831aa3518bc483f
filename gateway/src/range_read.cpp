/*
 * Plans which blobs a byte range touches and cuts the wanted bytes out of each. With lengths 4 and
 * 6, the range 2-7 plans bytes 2 up to 8 of the first blob and 0 up to 4 of the second; apply then
 * clips the first to bytes 2-3.
 */
#include "gateway/range_read.h"

#include <algorithm>
#include <limits>

namespace quorv::gw {

std::string_view BlobSlice::apply(std::string_view blob) const {
  const std::uint64_t stop = std::min<std::uint64_t>(end, blob.size());
  if (begin >= stop) return {};
  return blob.substr(begin, stop - begin);
}

std::vector<BlobSlice> plan_range_read(std::span<const std::uint64_t> lengths, ByteRange range) {
  std::vector<BlobSlice> plan;
  std::uint64_t offset = 0;
  // The offset test also keeps range.last - offset from wrapping below zero.
  for (std::size_t i = 0; i < lengths.size() && offset <= range.last; ++i) {
    const std::uint64_t n = lengths[i];
    // Saturating: a manifest is read from a row and is not trusted to sum below 2^64.
    const std::uint64_t end = n > std::numeric_limits<std::uint64_t>::max() - offset
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : offset + n;
    if (range.first < end) {
      const std::uint64_t through = range.last - offset;
      // The end is exclusive, so one is added unless that would wrap to 0.
      plan.push_back(BlobSlice{i, range.first > offset ? range.first - offset : 0,
                               through == std::numeric_limits<std::uint64_t>::max() ? through : through + 1});
    }
    offset = end;
  }
  return plan;
}

}  // namespace quorv::gw
