/*
 * Turns the copy headers into a bucket, a key and an inclusive byte range, and builds the answers
 * for a source that cannot be used. The parsers do no I/O and report failure by value, leaving the
 * response to the caller. The source header can be parsed at once, but the range needs the size
 * from the source row.
 */
#include "ops/copy_source.h"

#include "base/decimal.h"
#include "base/encoding.h"
#include "base/log.h"
#include "s3/errors.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"

#include <algorithm>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

}  // namespace

std::optional<CopySource> parse_copy_source(std::string_view header) {
  if (!usable_header_value(header)) return std::nullopt;
  std::string_view rest = header.substr(0, header.find('?'));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // The split comes before decoding, so an encoded slash cannot move the boundary:
  // "/photos/a%2Fb.txt?x=1" gives the bucket "photos" and the key "a/b.txt".
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  CopySource source{std::string(rest.substr(0, slash)), decode_component(rest.substr(slash + 1))};
  if (!indexable_text(source.key)) return std::nullopt;
  return source;
}

std::optional<ByteRange> parse_copy_source_range(std::string_view header, std::uint64_t size) {
  std::string_view value = trim(header);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_u64_decimal(trim(value.substr(0, dash)));
  const auto last = parse_u64_decimal(trim(value.substr(dash + 1)));
  // With a size of 100, "bytes=90-200" becomes 90 to 99, while a first offset of 100 is refused. A
  // size of 0 refuses any first offset, so `size - 1` below cannot wrap.
  if (!first || !last || *first >= size || *last < *first) return std::nullopt;
  return ByteRange{*first, std::min(*last, size - 1)};
}

std::expected<std::optional<ByteRange>, CopyRangeError> part_copy_range(std::optional<std::string_view> header,
                                                                        std::int64_t source_size) {
  const std::uint64_t size = source_size > 0 ? static_cast<std::uint64_t>(source_size) : 0;
  if (header && usable_header_value(*header)) {
    const auto range = parse_copy_source_range(*header, size);
    if (!range) return std::unexpected(CopyRangeError::Malformed);
    return range;
  }
  // Handled before `size - 1` is formed, which would wrap for 0. An explicit range over an empty
  // source has already been refused above.
  if (size == 0) return std::optional<ByteRange>{};
  return ByteRange{0, size - 1};
}

Response malformed_copy_source() { return s3_error(400, "InvalidArgument", "malformed x-amz-copy-source"); }

Response malformed_copy_source_range() {
  return s3_error(400, "InvalidArgument", "malformed x-amz-copy-source-range");
}

Response copy_source_not_found() { return s3_error(404, "NoSuchKey", "the copy source does not exist"); }

// The underlying error goes to the log, while the client gets a fixed text without it.
Response copy_source_lookup_failed(std::string_view error) {
  log::error(kTarget, "copy source lookup failed", {{"error", error}});
  return s3_error(500, "InternalError", "copy source lookup failed");
}

Response copy_source_read_failed(std::string_view error) {
  log::error(kTarget, "copy source read failed", {{"error", error}});
  return s3_error(500, "InternalError", "failed to read copy source");
}

Response copy_source_data_missing() { return s3_error(500, "InternalError", "copy source data is missing"); }

Response copy_abandoned() {
  log::info(kTarget, "copy stopped: its client went away");
  return s3_error(500, "InternalError", "the copy stopped: its client went away");
}

}  // namespace quorv::gw
