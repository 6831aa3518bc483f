/*
 * Small decisions a PUT needs before its data is accepted: how the payload is framed, which
 * content type to store and whether the bucket quota allows it.
 */
#include "gateway/ops/put_plan.h"

#include "base/checked.h"
#include "s3/errors.h"
#include "gateway/http/request.h"

#include <algorithm>

namespace quorv::gw {

PayloadKind payload_kind(std::optional<std::string_view> content_sha256) {
  // An absent or unusable header counts as a plain payload, not as an error.
  if (!content_sha256 || !usable_header_value(*content_sha256)) return PayloadKind::Plain;
  return content_sha256->starts_with("STREAMING-") ? PayloadKind::Streaming : PayloadKind::Plain;
}

Response streaming_needs_signature() {
  return s3_error(400, "InvalidRequest", "streaming upload is not supported on the internal path");
}

std::string put_content_type(std::optional<std::string_view> content_type) {
  if (!content_type || !usable_header_value(*content_type)) return "application/octet-stream";
  return std::string(*content_type);
}

bool quota_exceeded(std::optional<std::int64_t> usage, std::uint64_t data_len, std::int64_t quota) {
  // Fails closed: unknown usage, a length beyond int64 and an overflowing sum all count as
  // exceeded. Reaching the quota exactly is allowed: with usage 90 and quota 100, 10 bytes pass
  // and 11 do not.
  if (!usage) return true;
  const auto len = checked_cast<std::int64_t>(data_len);
  if (!len) return true;
  const auto wanted = checked_add(*usage, *len);
  return !wanted || *wanted > quota;
}

Response quota_exceeded_response() { return s3_error(413, "QuotaExceeded", "bucket storage quota exceeded"); }

}  // namespace quorv::gw
