// Byte ranges of object reads: the "range" header resolved against an object's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorv::gw
