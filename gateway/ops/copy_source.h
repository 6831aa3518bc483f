// The source of a server-side copy: the "x-amz-copy-source" header and, for a part copy, the
// "x-amz-copy-source-range" header checked against the source's size.
#pragma once

#include "gateway/http/response.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::gw {

struct CopySource {
  std::string bucket;  // as sent, never percent-decoded
  std::string key;     // percent-decoded, invalid UTF-8 replaced by U+FFFD
  bool operator==(const CopySource&) const = default;
};

// The header value as received. Everything from the first "?" on is dropped (a version id has no
// effect), then any leading "/"s; the bucket runs to the next "/". None when the bucket or the key
// is empty, when the value holds a byte other than tab or visible ASCII, and when the decoded key
// holds a NUL byte (no object can have such a key).
std::optional<CopySource> parse_copy_source(std::string_view header);

// Inclusive byte offsets into an object.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// "bytes=FIRST-LAST" (white space allowed around the value and around each number, "+" allowed
// before a number). Suffix and open ranges are refused, as is a first offset at or past `size`
// or a last below the first; a last offset past the end is cut to the end.
std::optional<ByteRange> parse_copy_source_range(std::string_view header, std::uint64_t size);

enum class CopyRangeError { Malformed };

// What a part copy reads of a source of `source_size` bytes (a negative size counts as 0): the
// header's range, or the whole source when the header is absent or holds a byte other than tab or
// visible ASCII. An empty optional means there is nothing to read (an empty source, no range).
std::expected<std::optional<ByteRange>, CopyRangeError> part_copy_range(std::optional<std::string_view> header,
                                                                        std::int64_t source_size);

// 400 InvalidArgument answers for the two headers.
Response malformed_copy_source();
Response malformed_copy_source_range();

// The answers about the source object shared by CopyObject and UploadPartCopy.
Response copy_source_not_found();                            // 404 NoSuchKey
Response copy_source_lookup_failed(std::string_view error);  // logs ERROR "copy source lookup failed"; 500
Response copy_source_read_failed(std::string_view error);    // logs ERROR "copy source read failed"; 500
Response copy_source_data_missing();                         // CopyObject: a source blob is gone; 500, no log
// A copy stopped because its client went away: logs INFO "copy stopped: its client went away"; 500.
// Nobody reads it.
Response copy_abandoned();

// UploadPartCopy's error text for a source blob that is gone (it then answers through
// copy_source_read_failed).
inline constexpr std::string_view kSourceBlobMissing = "source blob missing";

// The operation texts that write_fault puts before the error.
inline constexpr std::string_view kStoreCopy = "failed to store copy";
inline constexpr std::string_view kRecordCopy = "failed to record copy";
inline constexpr std::string_view kStorePartCopy = "failed to store part copy";

}  // namespace quorv::gw
