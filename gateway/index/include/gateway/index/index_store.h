// The object index: every read and write of object, upload, part and delete-manifest rows goes
// through here. Reads come from the local store; inserts and replacements go through the node's
// write committer, removals through their own proposal, and both wait (5 s at most) until this
// node has applied them. Errors are the node's, unchanged, so callers can tell a non-leader or an
// index out of service.
#pragma once

#include "gateway/http/request.h"
#include "gateway/index/records.h"

#include "ruvel/node.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::gw {

template <class T>
using IndexResult = std::expected<T, ruvel::RuvelError>;

// Creates whichever of the four index tables the store lacks, in the order objects, uploads,
// parts, delete manifests; an existing table is left as it is. Returns the names created.
Task<IndexResult<std::vector<std::string>>> ensure_index_tables(ruvel::Node& node);

class IndexStore {
 public:
  static constexpr std::chrono::seconds kApplyWait{5};

  explicit IndexStore(std::shared_ptr<ruvel::Node> node) : node_(std::move(node)) {}

  IndexResult<std::optional<S3Object>> get(std::string_view bucket, std::string_view key) const;
  IndexResult<std::optional<S3MultipartUpload>> get_upload(std::string_view upload_id) const;
  // The sum of the sizes of the bucket's objects; nullopt when it leaves the signed 64-bit range.
  // The first call for a bucket reads its rows; later ones answer from memory that the store
  // keeps current, so they cost the same however large the bucket.
  IndexResult<std::optional<std::int64_t>> bucket_usage(std::string_view bucket) const;
  // By part number.
  IndexResult<std::vector<S3MultipartPart>> list_parts(std::string_view upload_id) const;
  // The bucket's uploads by key, then upload id. Reads the bucket's upload rows only, save the
  // first call for a bucket, which reads every upload once.
  IndexResult<std::vector<S3MultipartUpload>> list_uploads(std::string_view bucket) const;
  // Up to `limit` objects in id order whose id is below the end of "{bucket}/{prefix}": from that
  // prefix, or strictly after "{bucket}/{start_after}" when given (the prefix is then no lower bound).
  IndexResult<std::vector<S3Object>> list_objects_page(std::string_view bucket, std::string_view prefix,
                                                       std::optional<std::string_view> start_after,
                                                       std::size_t limit) const;

  // A time-out does not withdraw the write: the row may still be applied later.
  Task<IndexResult<void>> put(const S3Object& object);
  Task<IndexResult<void>> put_part(const S3MultipartPart& part);
  Task<IndexResult<void>> put_upload(const S3MultipartUpload& upload);
  // Whether a row existed.
  Task<IndexResult<bool>> remove(std::string bucket, std::string key);
  // Parts one by one, then the upload row; not atomic, and calling it again finishes the job.
  Task<IndexResult<void>> drop_upload(std::string upload_id);
  Task<IndexResult<void>> commit_delete_manifest(const S3DeleteManifest& manifest);
  // Returns once committed, without waiting for the local apply.
  Task<IndexResult<void>> drop_delete_manifest(std::string id);

  ruvel::Node& node() const { return *node_; }

 private:
  template <ruvel::Entity E>
  Task<IndexResult<void>> upsert_and_wait(const E& record);
  template <ruvel::Entity E>
  Task<IndexResult<void>> remove_row(std::string id, bool wait);

  std::shared_ptr<ruvel::Node> node_;
};

}  // namespace quorv::gw
