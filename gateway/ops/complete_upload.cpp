/*
 * Works out a multipart completion from plain values. The numbers that parse_complete_parts finds
 * in the body go to plan_completion, which picks uploaded parts by index, adds up their sizes and
 * has multipart_etag join their digests. An error from either step goes to complete_refusal, which
 * turns it into the client's answer.
 */
#include "ops/complete_upload.h"

#include "base/checked.h"
#include "base/crypto.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "base/log.h"
#include "s3/errors.h"

#include <algorithm>
#include <unordered_map>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

}  // namespace

std::expected<std::vector<std::int64_t>, CompleteError> parse_complete_parts(std::string_view body) {
  static constexpr std::string_view open = "<PartNumber>";
  static constexpr std::string_view close = "</PartNumber>";
  // Tags are ASCII and UTF-8 resynchronises at every ASCII byte, so searching the raw bytes finds
  // what searching the repaired text would; only the number between two tags is repaired.
  std::vector<std::int64_t> numbers;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = body.find(open, pos);
    if (start == std::string_view::npos) break;
    const std::size_t text = start + open.size();
    const std::size_t end = body.find(close, text);
    // An opening tag without its closing tag ends the search; the numbers found so far are still
    // returned.
    if (end == std::string_view::npos) break;
    pos = end + close.size();
    const std::string number = utf8_lossy(body.substr(text, end - text));
    if (const auto n = parse_i64_decimal(trim(number))) {
      // Checked only for numbers that parsed, so skipped texts use up no room: the 10000th number
      // is kept and the 10001st refused.
      if (numbers.size() == kMaxCompletionEntries) return std::unexpected(CompleteError::TooManyParts);
      numbers.push_back(*n);
    }
  }
  return numbers;
}

std::expected<CompletionPlan, CompleteError> plan_completion(std::span<const std::int64_t> listed,
                                                             std::span<const UploadedPart> uploaded) {
  if (listed.size() > kMaxCompletionEntries) return std::unexpected(CompleteError::TooManyParts);
  CompletionPlan plan;
  if (listed.empty()) {
    plan.chosen.resize(uploaded.size());
    for (std::size_t i = 0; i < uploaded.size(); ++i) plan.chosen[i] = i;
    // Part numbers 3, 1, 2 give the indexes 1, 2, 0. The stable sort leaves equal numbers in
    // uploaded order.
    std::stable_sort(plan.chosen.begin(), plan.chosen.end(), [&](std::size_t a, std::size_t b) {
      return uploaded[a].part_number < uploaded[b].part_number;
    });
  } else {
    std::unordered_map<std::int64_t, std::size_t> by_number;
    // emplace keeps the first index if two uploaded entries share a number.
    for (std::size_t i = 0; i < uploaded.size(); ++i) by_number.emplace(uploaded[i].part_number, i);
    plan.chosen.reserve(listed.size());
    for (std::int64_t n : listed) {
      const auto it = by_number.find(n);
      if (it == by_number.end()) return std::unexpected(CompleteError::InvalidPart);
      plan.chosen.push_back(it->second);
    }
  }
  // True only if both inputs were empty, as a listed number either adds an index or has already
  // returned InvalidPart.
  if (plan.chosen.empty()) return std::unexpected(CompleteError::NoParts);

  std::vector<std::string_view> etags;
  etags.reserve(plan.chosen.size());
  for (std::size_t i : plan.chosen) {
    // Part sizes come from rows; saturate rather than overflow on a damaged one.
    plan.size = saturating_add(plan.size, uploaded[i].size);
    // Views of the caller's data, used up before this function returns.
    etags.push_back(uploaded[i].etag);
  }
  plan.etag = multipart_etag(etags);
  return plan;
}

std::string multipart_etag(std::span<const std::string_view> part_etags) {
  Md5 md5;
  for (std::string_view etag : part_etags) {
    if (const auto digest = hex_decode(etag)) md5.update(*digest);
  }
  return hex_lower(md5.finish()) + "-" + std::to_string(part_etags.size());
}

Response complete_refusal(CompleteError error) {
  switch (error) {
    case CompleteError::TooManyParts:
      // The number in this text is written by hand and must follow kMaxCompletionEntries.
      return s3_error(400, "InvalidRequest", "the completion list names more than 10000 parts");
    case CompleteError::InvalidPart:
      return s3_error(400, "InvalidPart", "a requested part was never uploaded");
    case CompleteError::RowTooLarge:
      return s3_error(400, "InvalidRequest",
                      "the completed object would be stored in too many pieces for its index entry; "
                      "complete it from fewer, larger parts");
    case CompleteError::NoParts:
      break;
  }
  return s3_error(400, "InvalidRequest", "the upload has no parts to complete");
}

Response list_parts_failed(std::string_view error) {
  log::error(kTarget, "list_parts failed", {{"error", error}});
  return s3_error(500, "InternalError", "failed to list parts");
}

// Builds no response, unlike list_parts_failed, because the completion still goes through.
void note_drop_upload_failed(std::string_view error) {
  log::warn(kTarget, "dropping upload rows after complete failed (parts become GC orphans)", {{"error", error}});
}

}  // namespace quorv::gw
