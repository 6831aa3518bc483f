// ListParts and ListMultipartUploads: paging of an upload's parts and the two result documents.
#pragma once

#include "gateway/ops/dispatch.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

struct PartSummary {
  std::int64_t part_number = 0;
  std::string_view etag;  // without quotes
  std::int64_t size = 0;
};

struct ListPartsParams {
  std::int64_t marker = 0;        // "part-number-marker"; unreadable gives 0
  std::uint64_t max_parts = 1000;  // "max-parts"; unreadable gives 1000, above 1000 is lowered
};

ListPartsParams list_parts_params(const QueryMap& query);

struct PartsPage {
  std::vector<std::size_t> shown;  // positions in the given list
  bool truncated = false;
  std::int64_t next_marker = 0;  // the last shown part number; 0 when none is shown
};

// The parts numbered above the marker, in the given order, cut at max_parts.
PartsPage page_parts(const ListPartsParams& params, std::span<const PartSummary> parts);

// `upload_id` is the query's value as received; `parts` in part-number order.
std::string list_parts_document(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                const ListPartsParams& params, std::span<const PartSummary> parts);

struct UploadSummary {
  std::string_view key;
  std::string_view id;
  std::int64_t created_at = 0;  // nanoseconds; negative counts as 0
};

// Every upload whose key begins with `prefix`, in the order given (key, then id), without paging.
std::string list_uploads_document(std::string_view bucket, std::string_view prefix,
                                  std::span<const UploadSummary> uploads);

}  // namespace quorv::gw
