/*
 * Holds what multipart requests share: reading the part number, deciding from an index lookup
 * whether the upload may be used, and choosing its content type and id. An empty optional from
 * upload_refusal means the request may go on.
 */
#include "gateway/multipart_upload.h"

#include "base/log.h"
#include "frame_text.h"
#include "gateway/s3_error.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <limits>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

}  // namespace

// One leading sign is allowed and only digits may follow, so "+5" gives 5 while "-" and "5 " give
// nothing.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the sign so that the minimum value parses.
  std::int64_t value = 0;
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      if (value < (lo + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      // The bound is tested before multiplying, so nothing overflows: after 922337203685477580 a
      // digit of 7 still fits and 8 is refused.
      if (value > (hi - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::optional<std::int64_t> parse_part_number(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto n = parse_i64(*value);
  if (!n || *n < 1 || *n > kMaxPartNumber) return std::nullopt;
  return n;
}

Response bad_part_number() { return s3_error(400, "InvalidArgument", "partNumber must be 1..=10000"); }

std::optional<Response> upload_refusal(const UploadLookup& lookup, const BucketKey& target, UploadUse use) {
  if (!lookup) {
    // The cause goes to the log; the client gets only a general message.
    log::error(kTarget, "get_upload failed", {{"error", lookup.error()}});
    return s3_error(500, "InternalError", "upload lookup failed");
  }
  const auto no_such_upload = [] {
    return s3_error(404, "NoSuchUpload", "the specified multipart upload does not exist");
  };
  const std::optional<UploadOwner>& row = *lookup;
  if (!row) {
    // Aborting an upload that has no row is let through, so an abort can be repeated.
    if (use == UploadUse::Abort) return std::nullopt;
    return no_such_upload();
  }
  // An id that belongs to another bucket or key is answered as if it did not exist, even on abort.
  if (row->bucket != target.bucket || row->key != target.key) return no_such_upload();
  return std::nullopt;
}

std::string upload_content_type(std::optional<std::string_view> header) {
  if (header && detail::usable_header_value(*header)) return std::string(*header);
  return "application/octet-stream";
}

std::string new_upload_id() {
  // One generator per thread, so its state is not shared between threads.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace quorv::gw
