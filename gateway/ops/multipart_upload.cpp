/*
 * Validates what a request says about an upload in progress and makes the ids of new ones. The
 * lookup itself is done by the caller; the checks judge its outcome and build the error answers.
 */
#include "ops/multipart_upload.h"

#include "base/decimal.h"
#include "base/log.h"
#include "s3/errors.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

}  // namespace

std::optional<std::int64_t> parse_part_number(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto n = parse_i64_decimal(*value);
  if (!n || *n < 1 || *n > kMaxPartNumber) return std::nullopt;
  return n;
}

Response bad_part_number() { return s3_error(400, "InvalidArgument", "partNumber must be 1..=10000"); }

std::optional<Response> upload_refusal(const UploadLookup& lookup, const BucketKey& target, UploadUse use) {
  // A failed read is told apart from a missing row: a 404 here would tell the client that its
  // upload is gone.
  if (!lookup) {
    log::error(kTarget, "get_upload failed", {{"error", lookup.error()}});
    return s3_error(500, "InternalError", "upload lookup failed");
  }
  const auto no_such_upload = [] {
    return s3_error(404, "NoSuchUpload", "the specified multipart upload does not exist");
  };
  const std::optional<UploadOwner>& row = *lookup;
  if (!row) {
    if (use == UploadUse::Abort) return std::nullopt;
    return no_such_upload();
  }
  if (row->bucket != target.bucket || row->key != target.key) return no_such_upload();
  return std::nullopt;
}

std::string new_upload_id() {
  // One generator per thread: a generator must not be shared between threads without a lock, and
  // this way none is needed.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace quorv::gw
