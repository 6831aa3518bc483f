// Which blobs of a manifest a byte-range read touches, and which of each blob's bytes it keeps.
// The caller fetches the planned blobs one at a time and hands each on as soon as it is sliced,
// so a read never holds more than one blob.
#pragma once

#include "gateway/copy_source.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorv::gw {

struct BlobSlice {
  std::size_t index = 0;   // position of the blob in the manifest
  std::uint64_t begin = 0;  // first byte of the blob that is kept
  std::uint64_t end = 0;    // one past the last byte kept, by the manifest's recorded length

  // The kept bytes of the blob as read. The blob may be shorter than its recorded length; the
  // slice then ends with the bytes (and is empty when it would start past them).
  std::string_view apply(std::string_view blob) const;
  bool operator==(const BlobSlice&) const = default;
};

// `lengths` are the recorded lengths of the manifest's blobs in data order. Blobs that do not
// overlap `range` are left out, so they are never read.
std::vector<BlobSlice> plan_range_read(std::span<const std::uint64_t> lengths, ByteRange range);

// The recorded lengths of a manifest whose entries have a `len` member.
template <class Manifest>
std::vector<std::uint64_t> blob_lengths(const Manifest& manifest) {
  std::vector<std::uint64_t> out;
  out.reserve(std::size(manifest));
  for (const auto& ref : manifest) out.push_back(ref.len);
  return out;
}

}  // namespace quorv::gw
