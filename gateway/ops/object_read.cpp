/*
 * Plans the answer to an object GET or HEAD before a blob is touched. plan_object_read turns the
 * stored row, the range header and the query into a status, an ordered header list and a byte
 * span. bodiless_response copies a plan into a response when nothing is streamed. The remaining
 * functions give the access class of the caller and the fixed error answers.
 */
#include "ops/object_read.h"

#include "s3/errors.h"
#include "s3/time_forms.h"
#include "gateway/s3/sigv4.h"
#include "gateway/s3/target.h"
#include "gateway/http/request.h"
#include "gateway/ops/range.h"

#include <algorithm>

namespace quorv::gw {

ReadAccess read_access(std::string_view query, bool has_authorization, bool has_internal_token) {
  return sigv4::is_presigned(query) || has_authorization || has_internal_token ? ReadAccess::Authenticated
                                                                        : ReadAccess::Anonymous;
}

Response anonymous_read_denied() { return s3_error(403, "AccessDenied", "authentication required"); }
Response object_lookup_failed() { return s3_error(500, "InternalError", "failed to read object"); }
Response no_such_key() { return s3_error(404, "NoSuchKey", "the specified key does not exist"); }

ReadPlan plan_object_read(const ObjectHead& object, std::optional<std::string_view> range, std::string_view query,
                          bool with_body) {
  ReadPlan plan;
  const std::uint64_t size = object.size < 0 ? 0 : static_cast<std::uint64_t>(object.size);
  // For an empty object this is 0, not a wrapped-around maximum; `stream` then keeps anyone from
  // reading byte 0.
  const std::uint64_t last = size == 0 ? 0 : size - 1;

  RangeOutcome outcome;
  // For HEAD the outcome keeps its default, which is neither partial nor unsatisfiable, so the
  // plan describes the whole object.
  if (with_body) outcome = parse_range(range, size);
  if (outcome.kind == RangeOutcome::Kind::Unsatisfiable) {
    plan.status = 416;
    // A 416 leaves here with these two headers only: no ETag, type or length is added, and
    // `stream` stays false.
    plan.headers = {{"content-range", unsatisfiable_content_range(size)}, {"accept-ranges", "bytes"}};
    return plan;
  }
  const bool partial = outcome.kind == RangeOutcome::Kind::Partial;
  plan.start = partial ? outcome.start : 0;
  plan.end = partial ? outcome.end : last;
  plan.status = partial ? 206 : 200;
  // `end` is inclusive, hence the + 1: bytes 2 to 5 of a 10-byte object give 4. The whole-object
  // case uses `size` directly, because the same sum would give 1 for an empty object.
  plan.content_length = partial ? plan.end - plan.start + 1 : size;
  plan.stream = with_body && size > 0;

  auto& h = plan.headers;
  h.emplace_back("etag", "\"" + std::string(object.etag) + "\"");
  h.emplace_back("content-type",
                 valid_header_value(object.content_type) ? std::string(object.content_type) : "application/octet-stream");
  h.emplace_back("accept-ranges", "bytes");
  h.emplace_back("last-modified", http_date(object.created_at));
  h.emplace_back("content-length", std::to_string(plan.content_length));
  if (partial) h.emplace_back("content-range", content_range(plan.start, plan.end, size));
  // The one response override honoured.
  if (auto disposition = query_value(query, "response-content-disposition");
      disposition && valid_header_value(*disposition)) {
    // The value comes from the request's query, so it becomes a header only after
    // valid_header_value has accepted it.
    h.emplace_back("content-disposition", std::move(*disposition));
  }
  return plan;
}

Response bodiless_response(const ReadPlan& plan) {
  Response r;
  r.status = plan.status;
  r.headers = plan.headers;
  return r;
}

}  // namespace quorv::gw
