// Byte ranges of object reads: the "range" header resolved against an object's size, and the
// blobs of a striped object that a span of bytes touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

struct RangeOutcome {
  enum class Kind {
    Whole,          // no usable range: serve the whole object
    Unsatisfiable,  // 416
    Partial,        // 206 for [start, end]
  };
  Kind kind = Kind::Whole;
  std::uint64_t start = 0;  // Partial only: start <= end < size
  std::uint64_t end = 0;

  bool operator==(const RangeOutcome&) const = default;
};

// `header` is the first "range" value, if any. Only the first range of a list is honoured; a
// value that cannot be read (not "bytes=", no hyphen, not decimal, control bytes) is ignored.
RangeOutcome parse_range(std::optional<std::string_view> header, std::uint64_t size);

// "bytes 5-9/10"
std::string content_range(std::uint64_t start, std::uint64_t end, std::uint64_t size);
// "bytes */10"
std::string unsatisfiable_content_range(std::uint64_t size);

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
