// The blobs of a striped object that a span of its bytes touches, and which of their bytes lie in
// the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorv::gw {

// One blob to read for a span, and which of its bytes go out: [skip, min(blob length, limit)).
struct BlobSlice {
  std::size_t index = 0;  // position in the manifest
  std::uint64_t skip = 0;
  std::uint64_t limit = 0;

  bool operator==(const BlobSlice&) const = default;
};

// The manifest entries (given by their lengths, in data order) that overlap [start, end], in
// order. Nothing for an empty object. Entries outside the span are never listed, so they are
// never fetched.
std::vector<BlobSlice> blobs_in_span(std::span<const std::uint64_t> blob_lengths, std::uint64_t size,
                                     std::uint64_t start, std::uint64_t end);

// The part of a fetched blob that lies in the span; may be empty (then nothing is sent). The
// blob's actual length rules over the manifest's when they differ.
std::span<const std::uint8_t> slice_piece(std::span<const std::uint8_t> blob, const BlobSlice& slice);

}  // namespace quorv::gw
