// ListBuckets: the ListAllMyBucketsResult document of a project's buckets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorv::gw {

struct BucketSummary {
  std::string_view name;
  std::int64_t created_at = 0;  // the control plane's number; its unit is guessed from its size
};

// Nanoseconds since the epoch from a creation time in seconds, milliseconds, microseconds or
// nanoseconds (told apart by magnitude: below 10^11, 10^14, 10^17, or above). Saturates instead of
// overflowing; zero or below gives 0.
std::int64_t bucket_creation_ns(std::int64_t created_at);

// Owner ID and DisplayName both carry the project; buckets in the order given, duplicates kept.
std::string list_buckets_document(std::string_view project, std::span<const BucketSummary> buckets);

}  // namespace quorv::gw
