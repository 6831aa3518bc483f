#include "gateway/index/records.h"

#include "base/json_strict.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>

namespace quorv::gw {

using ruvel::ColumnType;
using ruvel::FieldValue;
using ruvel::Row;
using ruvel::RuvelError;
using ruvel::TableDef;

namespace {

template <class T>
void put(Row& row, std::string_view column, T value) {
  row.emplace(std::string(column), FieldValue<T>::into_value(std::move(value)));
}

// Takes the named columns in order into the fields; the first conversion error wins.
template <class T>
bool take(Row& row, std::string_view column, T& field, std::optional<RuvelError>& error) {
  if (error) return false;
  auto v = ruvel::take_field<T>(row, column);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  field = std::move(*v);
  return true;
}

std::vector<ruvel::ColumnDef> text_and_int_columns(
    std::initializer_list<std::pair<const char*, ColumnType>> columns) {
  std::vector<ruvel::ColumnDef> out;
  for (const auto& [name, ty] : columns) out.push_back({name, ty, true});
  return out;
}

TableDef make_def(std::string_view table, std::vector<ruvel::ColumnDef> columns) {
  return ruvel::table_def_or_die(TableDef::make(table, std::move(columns), {"id"}));
}

std::vector<BlobRef> manifest_or_empty(std::string_view json) {
  auto parsed = parse_manifest(json);
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace

S3Object S3Object::written_now(std::string bucket, std::string key, std::int64_t size, std::string etag,
                               std::string content_type, const std::vector<BlobRef>& manifest) {
  S3Object row;
  row.id = oid(bucket, key);
  row.bucket = std::move(bucket);
  row.key = std::move(key);
  row.size = size;
  row.etag = std::move(etag);
  row.content_type = std::move(content_type);
  row.set_manifest(manifest);
  row.created_at = now_ns();
  return row;
}

std::int64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// --- S3Object ---

std::string S3Object::oid(std::string_view bucket, std::string_view key) {
  std::string id;
  id.reserve(bucket.size() + 1 + key.size());
  id.append(bucket).push_back('/');
  id.append(key);
  return id;
}

std::vector<BlobRef> S3Object::manifest() const { return manifest_or_empty(manifest_json); }
void S3Object::set_manifest(const std::vector<BlobRef>& blobs) {
  manifest_json = gw::manifest_json(blobs);
}

TableDef S3Object::table_def() {
  return make_def(TABLE, text_and_int_columns({{"id", ColumnType::Text},
                                               {"bucket", ColumnType::Text},
                                               {"key", ColumnType::Text},
                                               {"size", ColumnType::Int},
                                               {"etag", ColumnType::Text},
                                               {"content_type", ColumnType::Text},
                                               {"manifest_json", ColumnType::Text},
                                               {"created_at", ColumnType::Int}}))
      .with_index("idx_bucket", {"bucket"}, false);
}

Row S3Object::to_row() const {
  Row row;
  put(row, "id", id);
  put(row, "bucket", bucket);
  put(row, "key", key);
  put(row, "size", size);
  put(row, "etag", etag);
  put(row, "content_type", content_type);
  put(row, "manifest_json", manifest_json);
  put(row, "created_at", created_at);
  return row;
}

std::expected<S3Object, RuvelError> S3Object::from_row(Row row) {
  S3Object o;
  std::optional<RuvelError> e;
  take(row, "id", o.id, e) && take(row, "bucket", o.bucket, e) && take(row, "key", o.key, e) &&
      take(row, "size", o.size, e) && take(row, "etag", o.etag, e) &&
      take(row, "content_type", o.content_type, e) &&
      take(row, "manifest_json", o.manifest_json, e) && take(row, "created_at", o.created_at, e);
  if (e) return std::unexpected(std::move(*e));
  return o;
}

// --- S3MultipartUpload ---

TableDef S3MultipartUpload::table_def() {
  return make_def(TABLE, text_and_int_columns({{"id", ColumnType::Text},
                                               {"bucket", ColumnType::Text},
                                               {"key", ColumnType::Text},
                                               {"content_type", ColumnType::Text},
                                               {"created_at", ColumnType::Int}}));
}

Row S3MultipartUpload::to_row() const {
  Row row;
  put(row, "id", id);
  put(row, "bucket", bucket);
  put(row, "key", key);
  put(row, "content_type", content_type);
  put(row, "created_at", created_at);
  return row;
}

std::expected<S3MultipartUpload, RuvelError> S3MultipartUpload::from_row(Row row) {
  S3MultipartUpload u;
  std::optional<RuvelError> e;
  take(row, "id", u.id, e) && take(row, "bucket", u.bucket, e) && take(row, "key", u.key, e) &&
      take(row, "content_type", u.content_type, e) && take(row, "created_at", u.created_at, e);
  if (e) return std::unexpected(std::move(*e));
  return u;
}

// --- S3MultipartPart ---

std::string S3MultipartPart::pid(std::string_view upload_id, std::int64_t part_number) {
  return fmt::format("{}/{:05}", upload_id, part_number);
}

std::vector<BlobRef> S3MultipartPart::manifest() const { return manifest_or_empty(manifest_json); }
void S3MultipartPart::set_manifest(const std::vector<BlobRef>& blobs) {
  manifest_json = gw::manifest_json(blobs);
}

TableDef S3MultipartPart::table_def() {
  return make_def(TABLE, text_and_int_columns({{"id", ColumnType::Text},
                                               {"upload_id", ColumnType::Text},
                                               {"part_number", ColumnType::Int},
                                               {"size", ColumnType::Int},
                                               {"etag", ColumnType::Text},
                                               {"manifest_json", ColumnType::Text}}))
      .with_index("idx_upload_id", {"upload_id"}, false);
}

Row S3MultipartPart::to_row() const {
  Row row;
  put(row, "id", id);
  put(row, "upload_id", upload_id);
  put(row, "part_number", part_number);
  put(row, "size", size);
  put(row, "etag", etag);
  put(row, "manifest_json", manifest_json);
  return row;
}

std::expected<S3MultipartPart, RuvelError> S3MultipartPart::from_row(Row row) {
  S3MultipartPart p;
  std::optional<RuvelError> e;
  take(row, "id", p.id, e) && take(row, "upload_id", p.upload_id, e) &&
      take(row, "part_number", p.part_number, e) && take(row, "size", p.size, e) &&
      take(row, "etag", p.etag, e) && take(row, "manifest_json", p.manifest_json, e);
  if (e) return std::unexpected(std::move(*e));
  return p;
}

// --- S3DeleteManifest ---

std::string S3DeleteManifest::entries_to_json(
    const std::vector<std::pair<std::uint32_t, Uuid>>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), R"([{},"{}"])", entries[i].first,
                   entries[i].second.to_string());
  }
  out.push_back(']');
  return out;
}

TableDef S3DeleteManifest::table_def() {
  return make_def(TABLE, text_and_int_columns({{"id", ColumnType::Text},
                                               {"entries_json", ColumnType::Text},
                                               {"created_at", ColumnType::Int}}));
}

Row S3DeleteManifest::to_row() const {
  Row row;
  put(row, "id", id);
  put(row, "entries_json", entries_json);
  put(row, "created_at", created_at);
  return row;
}

std::expected<S3DeleteManifest, RuvelError> S3DeleteManifest::from_row(Row row) {
  S3DeleteManifest m;
  std::optional<RuvelError> e;
  take(row, "id", m.id, e) && take(row, "entries_json", m.entries_json, e) &&
      take(row, "created_at", m.created_at, e);
  if (e) return std::unexpected(std::move(*e));
  return m;
}

}  // namespace quorv::gw
