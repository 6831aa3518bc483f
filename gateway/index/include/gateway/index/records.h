// The object index's records and their tables: objects, multipart uploads, parts and the
// delete manifests of maintenance, and their row ids.
#pragma once

#include "gateway/blob/manifest.h"

#include "ruvel/entity.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::gw {

// Table `s3object`: one stored object.
struct S3Object {
  static constexpr std::string_view TABLE = "s3object";

  std::string id;  // oid(bucket, key)
  std::string bucket;
  std::string key;
  std::int64_t size = 0;
  std::string etag;  // without quotes
  std::string content_type;
  std::string manifest_json = "[]";
  std::int64_t created_at = 0;  // ns since the epoch

  // "{bucket}/{key}", nothing escaped: all ids of a bucket share the prefix "{bucket}/".
  static std::string oid(std::string_view bucket, std::string_view key);
  // A row written now for `bucket`/`key`.
  static S3Object written_now(std::string bucket, std::string key, std::int64_t size, std::string etag,
                              std::string content_type, const std::vector<BlobRef>& manifest);

  // The stripes; an unreadable manifest reads as none.
  std::vector<BlobRef> manifest() const;
  void set_manifest(const std::vector<BlobRef>& blobs);
  // Whether the row, encoded with its keys and index entries, fits one index log entry: the node
  // refuses a row that does not. Errs on the side of no by a few kilobytes.
  bool fits_one_log_entry() const;

  static ruvel::TableDef table_def();
  ruvel::Row to_row() const;
  static std::expected<S3Object, ruvel::RuvelError> from_row(ruvel::Row row);

  bool operator==(const S3Object&) const = default;
};

// Table `s3mpu`: one multipart upload in progress.
struct S3MultipartUpload {
  static constexpr std::string_view TABLE = "s3mpu";

  std::string id;  // the upload id
  std::string bucket;
  std::string key;
  std::string content_type;
  std::int64_t created_at = 0;

  static ruvel::TableDef table_def();
  ruvel::Row to_row() const;
  static std::expected<S3MultipartUpload, ruvel::RuvelError> from_row(ruvel::Row row);

  bool operator==(const S3MultipartUpload&) const = default;
};

// Table `s3mpupart`: one uploaded part. Parts do not reference their upload in the store.
struct S3MultipartPart {
  static constexpr std::string_view TABLE = "s3mpupart";

  std::string id;  // pid(upload_id, part_number)
  std::string upload_id;
  std::int64_t part_number = 0;
  std::int64_t size = 0;
  std::string etag;
  std::string manifest_json = "[]";

  // "{upload}/{number}", the number zero-padded to at least five characters ("-0007" for -7).
  static std::string pid(std::string_view upload_id, std::int64_t part_number);

  std::vector<BlobRef> manifest() const;
  void set_manifest(const std::vector<BlobRef>& blobs);

  static ruvel::TableDef table_def();
  ruvel::Row to_row() const;
  static std::expected<S3MultipartPart, ruvel::RuvelError> from_row(ruvel::Row row);

  bool operator==(const S3MultipartPart&) const = default;
};

// Table `s3delman`: a batch of blob deletions announced by maintenance before it deletes
// anything. Only ever written; `from_row` exists for the node's typed reads and tests.
struct S3DeleteManifest {
  static constexpr std::string_view TABLE = "s3delman";

  std::string id;            // random version-4 UUID text
  std::string entries_json;  // [[pg,"<uuid>"],...]
  std::int64_t created_at = 0;

  static std::string entries_to_json(const std::vector<std::pair<std::uint32_t, Uuid>>& entries);

  static ruvel::TableDef table_def();
  ruvel::Row to_row() const;
  static std::expected<S3DeleteManifest, ruvel::RuvelError> from_row(ruvel::Row row);

  bool operator==(const S3DeleteManifest&) const = default;
};

static_assert(ruvel::Entity<S3Object>);
static_assert(ruvel::Entity<S3MultipartUpload>);
static_assert(ruvel::Entity<S3MultipartPart>);
static_assert(ruvel::Entity<S3DeleteManifest>);

// Nanoseconds since the epoch; 0 for a clock before it.
std::int64_t now_ns();

}  // namespace quorv::gw
