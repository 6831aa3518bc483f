/*
 * Builds the answers for deletions: a failed lookup is logged with its details but answered with a
 * general 500, and success is a bare 204.
 */
#include "ops/delete_object.h"

#include "base/log.h"
#include "s3/errors.h"

namespace quorv::gw {

Response object_lookup_failed(std::string_view error, const BucketKey& target) {
  log::error("quorv_s3::handlers", "object lookup failed",
             {{"error", error}, {"bucket", target.bucket}, {"key", target.key}});
  return s3_error(500, "InternalError", "object lookup failed");
}

Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

}  // namespace quorv::gw
