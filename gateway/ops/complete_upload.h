// CompleteMultipartUpload without the I/O: the part list of the request body, the choice of
// uploaded parts, the joined manifest and the multipart ETag.
#pragma once

#include "gateway/http/response.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorv::gw {

// More list entries than an upload can have parts: each entry may repeat a part, and its blobs
// would be repeated in the manifest, so an unbounded list would let one request build a manifest
// of any size.
inline constexpr std::size_t kMaxCompletionEntries = 10000;

enum class CompleteError {
  TooManyParts,  // the body lists more than kMaxCompletionEntries part numbers
  InvalidPart,   // a listed part was never uploaded
  NoParts,       // nothing to complete
  // The object's row, one manifest entry per piece of the chosen parts, would not fit one index
  // log entry; the upload and its parts stay, for a completion from fewer, larger parts.
  RowTooLarge,
};

// The part numbers of the body's "<PartNumber>" elements in document order, duplicates kept.
// The body is not parsed as XML: the literal tags are searched, anything else (ETag elements and
// enclosing elements included) is ignored. Each number is trimmed of white space; one that is not
// a signed 64-bit decimal is skipped. Stops with TooManyParts instead of growing past the bound.
std::expected<std::vector<std::int64_t>, CompleteError> parse_complete_parts(std::string_view body);

// The fields of an uploaded part row that the choice reads.
struct UploadedPart {
  std::int64_t part_number = 0;
  std::int64_t size = 0;
  std::string_view etag;  // hex MD5 of the part, without quotes
};

struct CompletionPlan {
  std::vector<std::size_t> chosen;  // indexes into the uploaded parts, in object order
  std::int64_t size = 0;           // sum of the chosen parts' sizes
  std::string etag;                // multipart ETag, without quotes
};

// With an empty list every uploaded part in ascending part-number order; otherwise the uploaded
// part of each listed number in list order (a repeated number repeats the part). The first listed
// number without an uploaded part is InvalidPart; no chosen part is NoParts.
std::expected<CompletionPlan, CompleteError> plan_completion(std::span<const std::int64_t> listed,
                                                             std::span<const UploadedPart> uploaded);

// MD5 over the parts' 16-byte digests joined, in hex, then "-" and the number of parts. A part
// ETag that is not hexadecimal adds nothing to the digest input but still counts.
std::string multipart_etag(std::span<const std::string_view> part_etags);

// The chosen parts' manifests joined in plan order. `manifest_of(part)` gives a part's entries.
template <class Part, class ManifestOf>
auto joined_manifest(const CompletionPlan& plan, std::span<const Part> parts, ManifestOf manifest_of) {
  std::remove_cvref_t<std::invoke_result_t<ManifestOf&, const Part&>> out;
  for (std::size_t i : plan.chosen) {
    const auto& m = manifest_of(parts[i]);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// 400 InvalidPart, otherwise 400 InvalidRequest with a message naming the cause.
Response complete_refusal(CompleteError error);

// The part rows could not be listed: logs ERROR "list_parts failed"; 500 InternalError.
Response list_parts_failed(std::string_view error);

// The object is recorded but the upload rows could not all be removed: the completion still
// succeeds, and a later abort of the same id removes what is left. Logs the WARN event.
void note_drop_upload_failed(std::string_view error);

// The operation text that write_fault puts before the error when the object row is not stored.
inline constexpr std::string_view kRecordCompleted = "failed to record completed object";

}  // namespace quorv::gw
