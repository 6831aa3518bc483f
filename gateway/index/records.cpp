/*
 * Maps the index records to table definitions and rows and back. One constexpr tuple of columns
 * per record drives all of this: table_of reads names and types from it, row_of copies the fields
 * out, and record_of takes them back in the same order, so the three cannot drift apart. The rest
 * builds the text that the records store, such as row ids and manifest JSON.
 */
#include "gateway/index/records.h"

#include "base/json_strict.h"

#include "ruvel/raft/raft.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <tuple>

namespace quorv::gw {

using ruvel::ColumnType;
using ruvel::FieldValue;
using ruvel::Row;
using ruvel::RuvelError;
using ruvel::TableDef;

namespace {

// One column of a record's table: its name and the field that holds it. Its type is the one
// the field's conversion writes, so a table definition and the rows put into it cannot disagree.
template <class R, class T>
struct Column {
  std::string_view name;
  // Deduced from the initializer: &S3Object::size fixes R as S3Object and T as the type of size,
  // so the tuples below name no types.
  T R::*field;
};

template <class R, class... T>
using Columns = std::tuple<Column<R, T>...>;

template <class T>
ColumnType column_type_of() {
  using Kind = ruvel::Value::Kind;
  // Converts a default-made value only to ask for its kind; T must therefore be
  // default-constructible, and its default must not convert to Null.
  switch (FieldValue<T>::into_value(T{}).kind()) {
    case Kind::Int: return ColumnType::Int;
    case Kind::Text: return ColumnType::Text;
    case Kind::Bool: return ColumnType::Bool;
    case Kind::Timestamp: return ColumnType::Timestamp;
    case Kind::Blob: return ColumnType::Blob;
    case Kind::Null: break;
  }
  std::abort();  // no field converts to Null
}

template <class R, class T>
ruvel::ColumnDef column_def(const Column<R, T>& column) {
  return {std::string(column.name), column_type_of<T>(), true};
}

// Every column not null, keyed by "id".
template <class R, class... T>
TableDef table_of(std::string_view table, const Columns<R, T...>& columns) {
  auto defs = std::apply([](const auto&... c) { return std::vector<ruvel::ColumnDef>{column_def(c)...}; }, columns);
  return ruvel::table_def_or_die(TableDef::make(table, std::move(defs), {"id"}));
}

template <class R, class... T>
Row row_of(const R& record, const Columns<R, T...>& columns) {
  Row row;
  std::apply(
      [&](const auto&... c) {
        (row.emplace(std::string(c.name), FieldValue<T>::into_value(record.*c.field)), ...);
      },
      columns);
  return row;
}

// Takes the columns in declared order; the first conversion error wins.
template <class R, class... T>
std::expected<R, RuvelError> record_of(Row row, const Columns<R, T...>& columns) {
  R record;
  // The && fold below yields only whether to go on, so the error itself is kept here. If size
  // fails, etag and the columns after it are not tried, and the half-filled record is dropped.
  std::optional<RuvelError> error;
  const auto take = [&]<class F>(const Column<R, F>& c) {
    auto v = ruvel::take_field<F>(row, c.name);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    record.*c.field = std::move(*v);
    return true;
  };
  std::apply([&](const auto&... c) { (take(c) && ...); }, columns);
  if (error) return std::unexpected(std::move(*error));
  return record;
}

// To callers of manifest() an unreadable manifest looks the same as an empty one.
// Maintenance::read_window calls parse_manifest itself, because it has to tell the two apart
// before deleting.
std::vector<BlobRef> manifest_or_empty(std::string_view json) {
  auto parsed = parse_manifest(json);
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace

S3Object S3Object::written_now(std::string bucket, std::string key, std::int64_t size, std::string etag,
                               std::string content_type, const std::vector<BlobRef>& manifest) {
  S3Object row;
  // The id must be built before the next two lines move bucket and key away.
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
  // A clock set before 1970 gives 0 rather than a negative time. The system clock can be set back,
  // so a later call may return a smaller value.
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// --- S3Object ---

std::string S3Object::oid(std::string_view bucket, std::string_view key) {
  // Bucket a and key b/c give a/b/c. Keys may contain slashes, but ids stay unique only while
  // bucket names have none: bucket a/b with key c would give the same id.
  std::string id;
  id.reserve(bucket.size() + 1 + key.size());
  id.append(bucket).push_back('/');
  id.append(key);
  return id;
}

std::vector<BlobRef> S3Object::manifest() const { return manifest_or_empty(manifest_json); }

bool S3Object::fits_one_log_entry() const {
  // The key columns recur in the row's key and its index entries; the rest is framing.
  constexpr std::uint64_t kFraming = 4096;
  const std::uint64_t limit = ruvel::raft::Config{}.max_payload_bytes - ruvel::raft::kEntryOverheadBytes;
  // An estimate from lengths, not an encoding of the row. A manifest of 100000 bytes, a bucket of
  // 10, a key of 89 and so an id of 100, an etag of 32 and a content type of 24 give 100000 + 796
  // + 56 + 4096 = 104948. It reads manifest_json as it stands, so set_manifest must come first.
  const std::uint64_t bytes = manifest_json.size() + 4 * (id.size() + bucket.size() + key.size()) + etag.size() +
                              content_type.size() + kFraming;
  return bytes <= limit;
}
void S3Object::set_manifest(const std::vector<BlobRef>& blobs) {
  // The gw:: is needed: inside the class, plain manifest_json names the string member and hides
  // the function.
  manifest_json = gw::manifest_json(blobs);
}

// These names are the stored column names, and their order is the order of conversion. A field
// left out would not be written and would come back with its default value.
constexpr std::tuple kObjectColumns{Column{"id", &S3Object::id},
                                   Column{"bucket", &S3Object::bucket},
                                   Column{"key", &S3Object::key},
                                   Column{"size", &S3Object::size},
                                   Column{"etag", &S3Object::etag},
                                   Column{"content_type", &S3Object::content_type},
                                   Column{"manifest_json", &S3Object::manifest_json},
                                   Column{"created_at", &S3Object::created_at}};

TableDef S3Object::table_def() {
  return table_of(TABLE, kObjectColumns).with_index("idx_bucket", {"bucket"}, false);
}
Row S3Object::to_row() const { return row_of(*this, kObjectColumns); }
std::expected<S3Object, RuvelError> S3Object::from_row(Row row) {
  return record_of(std::move(row), kObjectColumns);
}

// --- S3MultipartUpload ---

constexpr std::tuple kUploadColumns{Column{"id", &S3MultipartUpload::id},
                                   Column{"bucket", &S3MultipartUpload::bucket},
                                   Column{"key", &S3MultipartUpload::key},
                                   Column{"content_type", &S3MultipartUpload::content_type},
                                   Column{"created_at", &S3MultipartUpload::created_at}};

// An upload row has no manifest; its part rows hold the blob references, so read_window need not
// scan this table.
TableDef S3MultipartUpload::table_def() { return table_of(TABLE, kUploadColumns); }
Row S3MultipartUpload::to_row() const { return row_of(*this, kUploadColumns); }
std::expected<S3MultipartUpload, RuvelError> S3MultipartUpload::from_row(Row row) {
  return record_of(std::move(row), kUploadColumns);
}

// --- S3MultipartPart ---

std::string S3MultipartPart::pid(std::string_view upload_id, std::int64_t part_number) {
  // Upload u and part 7 give u/00007. For part numbers from 0 to 99999 the zero padding makes text
  // order equal to number order; a six-digit number would sort among smaller ones.
  return fmt::format("{}/{:05}", upload_id, part_number);
}

std::vector<BlobRef> S3MultipartPart::manifest() const { return manifest_or_empty(manifest_json); }
void S3MultipartPart::set_manifest(const std::vector<BlobRef>& blobs) {
  manifest_json = gw::manifest_json(blobs);
}

// upload_id and part_number are stored beside the id that joins them, so the index can use the
// former and no reader has to split the id.
constexpr std::tuple kPartColumns{Column{"id", &S3MultipartPart::id},
                                 Column{"upload_id", &S3MultipartPart::upload_id},
                                 Column{"part_number", &S3MultipartPart::part_number},
                                 Column{"size", &S3MultipartPart::size},
                                 Column{"etag", &S3MultipartPart::etag},
                                 Column{"manifest_json", &S3MultipartPart::manifest_json}};

TableDef S3MultipartPart::table_def() {
  return table_of(TABLE, kPartColumns).with_index("idx_upload_id", {"upload_id"}, false);
}
Row S3MultipartPart::to_row() const { return row_of(*this, kPartColumns); }
std::expected<S3MultipartPart, RuvelError> S3MultipartPart::from_row(Row row) {
  return record_of(std::move(row), kPartColumns);
}

// --- S3DeleteManifest ---

std::string S3DeleteManifest::entries_to_json(
    const std::vector<std::pair<std::uint32_t, Uuid>>& entries) {
  // No entries give []; two give an outer array of two [pg,"uuid"] pairs. UUID text needs no JSON
  // escaping.
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), R"([{},"{}"])", entries[i].first,
                   entries[i].second.to_string());
  }
  out.push_back(']');
  return out;
}

// The entries share one text column, so one row announces a whole batch of deletions.
constexpr std::tuple kDeleteManifestColumns{Column{"id", &S3DeleteManifest::id},
                                           Column{"entries_json", &S3DeleteManifest::entries_json},
                                           Column{"created_at", &S3DeleteManifest::created_at}};

TableDef S3DeleteManifest::table_def() { return table_of(TABLE, kDeleteManifestColumns); }
Row S3DeleteManifest::to_row() const { return row_of(*this, kDeleteManifestColumns); }
std::expected<S3DeleteManifest, RuvelError> S3DeleteManifest::from_row(Row row) {
  return record_of(std::move(row), kDeleteManifestColumns);
}

}  // namespace quorv::gw
