/*
 * Helpers for object writes: how data is cut into stripes, how etags are written, which payload
 * form a request uses and whether a write fits the bucket's quota. Only BucketUsage keeps state, a
 * running total that becomes unknown when a sum overflows.
 */
#include "gateway/put_plan.h"

#include "frame_text.h"
#include "gateway/checked.h"
#include "gateway/s3_error.h"

#include <algorithm>

namespace quorv::gw {

std::vector<StripeExtent> stripe_plan(std::uint64_t total) {
  std::vector<StripeExtent> out;
  out.reserve(static_cast<std::size_t>(total / kStripeSize + 1));
  // Gives nothing for a total of 0. Two full stripes plus 5 bytes give three extents, the last 5
  // long.
  for (std::uint64_t offset = 0; offset < total; offset += kStripeSize) {
    out.push_back({offset, std::min(kStripeSize, total - offset)});
  }
  return out;
}

std::span<const std::uint8_t> stripe_bytes(std::span<const std::uint8_t> data, const StripeExtent& stripe) {
  // An extent past the data gives an empty span, and one that runs over the end is cut short.
  if (stripe.offset >= data.size()) return {};
  const std::uint64_t len = std::min<std::uint64_t>(stripe.len, data.size() - stripe.offset);
  return data.subspan(static_cast<std::size_t>(stripe.offset), static_cast<std::size_t>(len));
}

std::string etag_hex(const Md5Digest& digest) { return hex_lower(digest); }

std::string etag_of(std::span<const std::uint8_t> data) {
  Md5 h;
  h.update(data);
  return etag_hex(h.finish());
}

std::string quoted_etag(std::string_view etag) { return "\"" + std::string(etag) + "\""; }

PayloadKind payload_kind(std::optional<std::string_view> content_sha256) {
  if (!content_sha256 || !detail::usable_header_value(*content_sha256)) return PayloadKind::Plain;
  return content_sha256->starts_with("STREAMING-") ? PayloadKind::Streaming : PayloadKind::Plain;
}

Response streaming_needs_signature() {
  return s3_error(400, "InvalidRequest", "streaming upload is not supported on the internal path");
}

std::string put_content_type(std::optional<std::string_view> content_type) {
  if (!content_type || !detail::usable_header_value(*content_type)) return "application/octet-stream";
  return std::string(*content_type);
}

void BucketUsage::add(std::int64_t size) {
  // Once an overflow has emptied total_, later sizes are skipped and it stays empty.
  if (total_) total_ = checked_add(*total_, size);
}

// Unknown usage, a length beyond int64 and an overflowing sum all count as exceeded. Reaching the
// quota exactly is allowed: 90 used plus 10 fits a quota of 100, plus 11 does not.
bool quota_exceeded(std::optional<std::int64_t> usage, std::uint64_t data_len, std::int64_t quota) {
  if (!usage) return true;
  const auto len = checked_cast<std::int64_t>(data_len);
  if (!len) return true;
  const auto wanted = checked_add(*usage, *len);
  return !wanted || *wanted > quota;
}

Response quota_exceeded_response() { return s3_error(413, "QuotaExceeded", "bucket storage quota exceeded"); }

}  // namespace quorv::gw
