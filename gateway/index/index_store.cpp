/*
 * Maps typed index operations onto one database node. Reads are direct calls that return rows from
 * the node, sorted here where callers need an order. Writes are coroutines that funnel into two
 * private helpers, one for upserts and one for deletions; each obtains a log index from the node
 * and, unless told otherwise, waits until that index is applied locally. A read on this node after
 * a successful waited write therefore sees its effect. Node errors are passed up as they come.
 */
#include "gateway/index/index_store.h"

#include <algorithm>

namespace quorv::gw {

using ruvel::RuvelError;

namespace {

template <ruvel::Entity E>
Task<IndexResult<bool>> create_if_missing(ruvel::Node& node) {
  // False means the table was already there, which lets the caller report only the tables made by
  // this run.
  if (node.store().has_table(E::TABLE)) co_return false;
  auto created = co_await node.create_table(E::table_def());
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return true;
}

}  // namespace

// Stops at the first failure without undoing earlier tables. The names gathered so far are not
// returned then, but a second run skips those tables and carries on with the rest.
Task<IndexResult<std::vector<std::string>>> ensure_index_tables(ruvel::Node& node) {
  std::vector<std::string> created;
  auto objects = co_await create_if_missing<S3Object>(node);
  if (!objects) co_return std::unexpected(std::move(objects.error()));
  if (*objects) created.emplace_back(S3Object::TABLE);
  auto uploads = co_await create_if_missing<S3MultipartUpload>(node);
  if (!uploads) co_return std::unexpected(std::move(uploads.error()));
  if (*uploads) created.emplace_back(S3MultipartUpload::TABLE);
  auto parts = co_await create_if_missing<S3MultipartPart>(node);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  if (*parts) created.emplace_back(S3MultipartPart::TABLE);
  auto manifests = co_await create_if_missing<S3DeleteManifest>(node);
  if (!manifests) co_return std::unexpected(std::move(manifests.error()));
  if (*manifests) created.emplace_back(S3DeleteManifest::TABLE);
  co_return created;
}

IndexResult<std::optional<S3Object>> IndexStore::get(std::string_view bucket,
                                                     std::string_view key) const {
  return node_->find<S3Object>(S3Object::oid(bucket, key));
}

IndexResult<std::optional<S3MultipartUpload>> IndexStore::get_upload(
    std::string_view upload_id) const {
  return node_->find<S3MultipartUpload>(upload_id);
}

IndexResult<std::optional<std::int64_t>> IndexStore::bucket_usage(std::string_view bucket) const {
  return node_->grouped_sum<S3Object>("bucket", bucket, "size");
}

IndexResult<std::vector<S3MultipartPart>> IndexStore::list_parts(std::string_view upload_id) const {
  auto rows = node_->find_by_column<S3MultipartPart>("upload_id", std::string(upload_id));
  if (!rows) return rows;
  // Sorted by the number, not by the row id: ids pad to five characters, so as text "100000" would
  // come before "99999".
  std::ranges::stable_sort(*rows, {}, &S3MultipartPart::part_number);
  return rows;
}

IndexResult<std::vector<S3MultipartUpload>> IndexStore::list_uploads(std::string_view bucket) const {
  auto rows = node_->find_grouped<S3MultipartUpload>("bucket", bucket);
  if (!rows) return rows;
  // One key can have several uploads at once, so the upload id breaks ties and keeps the order the
  // same from call to call.
  std::ranges::stable_sort(*rows, [](const S3MultipartUpload& a, const S3MultipartUpload& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.id < b.id;
  });
  return rows;
}

IndexResult<std::vector<S3Object>> IndexStore::list_objects_page(
    std::string_view bucket, std::string_view prefix, std::optional<std::string_view> start_after,
    std::size_t limit) const {
  // An empty prefix still gives "{bucket}/"; the slash keeps the rows of bucket "b2" out of a
  // listing of "b".
  const std::string p = S3Object::oid(bucket, prefix);
  std::optional<std::string> s;
  if (start_after) s = S3Object::oid(bucket, *start_after);
  // `s` owns the text and the view only borrows it, so both must stay in scope until the scan
  // returns.
  std::optional<std::string_view> s_view;
  if (s) s_view = *s;
  return node_->scan_text_prefix<S3Object>(p, s_view, limit);
}

template <ruvel::Entity E>
Task<IndexResult<void>> IndexStore::upsert_and_wait(const E& record) {
  auto index = co_await node_->upsert(record);
  if (!index) co_return std::unexpected(std::move(index.error()));
  // The upsert yields the log position of the write; waiting for it is what makes the row visible
  // to local reads. An error from this wait does not mean that the write failed.
  co_return co_await node_->wait_applied(*index, kApplyWait);
}

template <ruvel::Entity E>
Task<IndexResult<void>> IndexStore::remove_row(std::string id, bool wait) {
  auto index = co_await node_->delete_row<E>(std::move(id));
  if (!index) co_return std::unexpected(std::move(index.error()));
  // Without the wait, success means only that the node accepted the deletion; a local read may
  // still find the row.
  if (!wait) co_return IndexResult<void>{};
  co_return co_await node_->wait_applied(*index, kApplyWait);
}

Task<IndexResult<void>> IndexStore::put(const S3Object& object) {
  co_return co_await upsert_and_wait(object);
}

Task<IndexResult<void>> IndexStore::put_part(const S3MultipartPart& part) {
  co_return co_await upsert_and_wait(part);
}

Task<IndexResult<void>> IndexStore::put_upload(const S3MultipartUpload& upload) {
  co_return co_await upsert_and_wait(upload);
}

Task<IndexResult<bool>> IndexStore::remove(std::string bucket, std::string key) {
  std::string id = S3Object::oid(bucket, key);
  // The lookup supplies the answer for the caller and spares a proposal when there is nothing to
  // delete. It must come before the id is moved into the deletion.
  auto existing = node_->find<S3Object>(id);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (!*existing) co_return false;
  auto removed = co_await remove_row<S3Object>(std::move(id), true);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return true;
}

Task<IndexResult<void>> IndexStore::drop_upload(std::string upload_id) {
  auto parts = list_parts(upload_id);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  // Parts go first so that the upload row outlives them: if a removal fails midway, the upload can
  // still be found and dropped again, and the next call lists only the parts that are left. Each
  // removal has its own wait, so the total time grows with the number of parts.
  for (S3MultipartPart& part : *parts) {
    auto removed = co_await remove_row<S3MultipartPart>(std::move(part.id), true);
    if (!removed) co_return removed;
  }
  auto upload = node_->find<S3MultipartUpload>(upload_id);
  if (!upload) co_return std::unexpected(std::move(upload.error()));
  // A missing upload row counts as success, which makes a repeated call harmless.
  if (!*upload) co_return IndexResult<void>{};
  co_return co_await remove_row<S3MultipartUpload>(std::move(upload_id), true);
}

Task<IndexResult<void>> IndexStore::commit_delete_manifest(const S3DeleteManifest& manifest) {
  co_return co_await upsert_and_wait(manifest);
}

Task<IndexResult<void>> IndexStore::drop_delete_manifest(std::string id) {
  co_return co_await remove_row<S3DeleteManifest>(std::move(id), false);
}

}  // namespace quorv::gw
