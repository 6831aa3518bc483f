// The answer head of GET and HEAD Object: status, headers in their fixed order, and the span of
// bytes the body streams. The handler supplies the stored row's fields and the request's range
// header and query; it then streams [start, end] when `stream` is set.
#pragma once

#include "gateway/http/response.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::gw {

// The fields of a stored object row that shape the answer.
struct ObjectHead {
  std::string_view etag;          // without quotes
  std::string_view content_type;  // as stored
  std::int64_t size = 0;          // negative counts as 0
  std::int64_t created_at = 0;    // nanoseconds since the epoch; negative counts as 0
};

struct ReadPlan {
  std::uint16_t status = 200;  // 200, 206 or 416
  std::vector<std::pair<std::string, std::string>> headers;
  // Whether a body streams [start, end]; false for HEAD, 416 and empty objects (no blob is read).
  bool stream = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // The content-length the headers announce (set by hand: HEAD bodies are empty).
  std::uint64_t content_length = 0;
};

// Who is reading: a presigned query, or an "authorization" or "x-quorv-internal" header (present
// at all; authentication checks the value) makes an authenticated read. Anyone else reads only
// public buckets.
enum class ReadAccess { Authenticated, Anonymous };
ReadAccess read_access(std::string_view query, bool has_authorization, bool has_internal_token);

// The fixed answers of an object read.
Response anonymous_read_denied();  // 403 AccessDenied
Response object_lookup_failed();   // 500 InternalError, after the "index get failed" event
Response no_such_key();            // 404 NoSuchKey

// `range` is the first "range" header value, `query` the raw query text of the request target.
// HEAD (with_body false) ignores the range and announces the whole object.
ReadPlan plan_object_read(const ObjectHead& object, std::optional<std::string_view> range, std::string_view query,
                          bool with_body);

// The plan as a response without a body (HEAD, 416, empty object); streamed bodies are the
// handler's.
Response bodiless_response(const ReadPlan& plan);

}  // namespace quorv::gw
