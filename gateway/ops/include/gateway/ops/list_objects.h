// ListObjects (version 1) and ListObjectsV2: parameters, the walk over a bucket's keys in pages
// with prefix, delimiter grouping, markers and max-keys, and the ListBucketResult document.
#pragma once

#include "gateway/http/response.h"
#include "gateway/ops/dispatch.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

// The fields of an object row that a listing writes.
struct ListedObject {
  std::string key;
  std::string etag;  // without quotes
  std::int64_t size = 0;
  std::int64_t created_at = 0;  // nanoseconds since the epoch

  bool operator==(const ListedObject&) const = default;
};

struct ObjectPageError {
  std::string display;  // for the log event
};

// One bucket's object rows, read in pages. The object index serves this.
class ObjectPageSource {
 public:
  virtual ~ObjectPageSource() = default;

  // At most `limit` rows in bytewise key order: without `start_after`, those whose key begins with
  // `prefix`; with it, those strictly after it and below the end of the prefix range, so a start
  // key that sorts before the prefix also yields keys between the two (the walk skips them).
  virtual std::expected<std::vector<ListedObject>, ObjectPageError> page(std::string_view prefix,
                                                                         std::optional<std::string_view> start_after,
                                                                         std::size_t limit) = 0;
};

inline constexpr std::uint64_t kMaxListKeys = 1000;

struct ListObjectsParams {
  bool v2 = false;
  std::string prefix;
  std::string delimiter;  // empty: no grouping
  std::uint64_t max_keys = kMaxListKeys;  // at most 1000; 0 stays 0
  bool url_encoding = false;
  // As received, for echoing; present only when the request named them.
  std::optional<std::string> marker;              // version 1
  std::optional<std::string> continuation_token;  // version 2
  std::optional<std::string> start_after;         // version 2
  // Where the walk starts (strictly after); none from the beginning.
  std::optional<std::string> start_key;
};

// Unreadable values fall back to their defaults; never fails.
ListObjectsParams list_objects_params(const QueryMap& query);

// The most a ListBucketResult document of `max_keys` entries may take: every key and prefix at its
// longest, each byte escaped at its longest.
std::uint64_t list_page_bound(std::uint64_t max_keys);

// The marker a common prefix leaves: the prefix followed by U+10FFFF, which sorts after every key
// that continues the prefix.
inline constexpr std::string_view kAfterPrefix = "\xF4\x8F\xBF\xBF";

struct ObjectListing {
  std::vector<ListedObject> contents;
  std::vector<std::string> common_prefixes;  // in the order found, each once
  bool truncated = false;                    // one more entry than max-keys exists
  std::string last_marker;                   // key of the last entry, or prefix + U+10FFFF
};

// Reads pages of max-keys rows (at least 1) until max-keys entries plus one are found or the
// range ends. The first failing page fails the whole listing.
std::expected<ObjectListing, ObjectPageError> walk_objects(const ListObjectsParams& params, ObjectPageSource& source);

std::string list_objects_document(std::string_view bucket, const ListObjectsParams& params,
                                  const ObjectListing& listing);

// The whole operation after authentication and the bucket gate: parameters, walk, document; a
// failing page is logged and answered 500 InternalError.
Response list_objects_answer(std::string_view bucket, const QueryMap& query, ObjectPageSource& source);

// Continuation tokens: the text's UTF-8 bytes in hexadecimal. Decoding accepts either case and
// refuses odd lengths, non-hex characters and bytes that are not UTF-8.
std::string encode_continuation_token(std::string_view text);
std::optional<std::string> decode_continuation_token(std::string_view token);

// "encoding-type=url": every byte but ASCII letters and digits as %XX (upper-case hex).
std::string listing_url_encode(std::string_view text);

}  // namespace quorv::gw
