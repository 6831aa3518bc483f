/*
 * Writes a list of blob references as compact JSON and reads it back strictly. Parsing takes the
 * root array item by item and reduces each item to three value pointers in the order pg, blob,
 * len, so the object and array forms share the same type and range checks. The first failure ends
 * the parse with its message, so a caller never gets part of a list.
 */
#include "gateway/blob/manifest.h"

#include "base/json_strict.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace quorv::gw {
namespace {

std::expected<std::uint64_t, std::string> read_u64(const JsonDocument& doc, const JsonValue& v) {
  auto n = doc.get_u64(v);
  if (!n) return std::unexpected(n.error().display());
  return *n;
}

std::expected<BlobRef, std::string> read_blob_ref(const JsonDocument& doc, const JsonValue& v) {
  const JsonValue* fields[3] = {nullptr, nullptr, nullptr};
  if (const JsonArray* arr = v.if_array()) {
    if (arr->size() != 3) {
      return std::unexpected(doc.error_at(v, fmt::format("invalid length {}, expected 3 elements",
                                                         arr->size())).display());
    }
    // In the array form position alone gives the meaning: element 0 is pg, 1 the blob id, 2 the
    // length.
    for (std::size_t i = 0; i < 3; ++i) fields[i] = &(*arr)[i];
  } else if (v.if_object() != nullptr) {
    static constexpr std::array<std::string_view, 3> kNames = {"pg", "blob", "len"};
    if (auto found = doc.members(v, kNames, fields); !found) {
      return std::unexpected(found.error().display());
    }
    for (std::size_t i = 0; i < 3; ++i) {
      // A key that was not found leaves its pointer null; it must be refused here, since the reads
      // below dereference all three.
      if (fields[i] == nullptr) return std::unexpected(doc.missing(v, kNames[i]).display());
    }
  } else {
    return std::unexpected(
        doc.error_at(v, fmt::format("invalid type: {}, expected a blob reference",
                                    json_kind_name(v.kind()))).display());
  }

  BlobRef ref;
  auto pg = read_u64(doc, *fields[0]);
  if (!pg) return std::unexpected(pg.error());
  // Checked before the cast, which would otherwise wrap: 4294967295 passes, while 4294967296 would
  // become group 0.
  if (*pg > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        doc.error_at(*fields[0], fmt::format("invalid value: {}, expected u32", *pg)).display());
  }
  ref.pg = static_cast<std::uint32_t>(*pg);
  auto text = doc.get_string(*fields[1]);
  if (!text) return std::unexpected(text.error().display());
  auto id = Uuid::parse(*text);
  if (!id) return std::unexpected(doc.error_at(*fields[1], "invalid UUID").display());
  ref.blob = *id;
  auto len = read_u64(doc, *fields[2]);
  if (!len) return std::unexpected(len.error());
  ref.len = *len;
  return ref;
}

}  // namespace

std::string manifest_json(const std::vector<BlobRef>& blobs) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  // The separator goes before each entry but the first, so an empty list gives [], which parses
  // back to an empty list.
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Doubled braces are fmt's escape for literal ones.
    fmt::format_to(std::back_inserter(out), R"({{"pg":{},"blob":"{}","len":{}}})", blobs[i].pg,
                   blobs[i].blob.to_string(), blobs[i].len);
  }
  out.push_back(']');
  return out;
}

std::expected<std::vector<BlobRef>, std::string> parse_manifest(std::string_view json) {
  JsonParseOptions options;
  options.reject_duplicate_keys = false;  // repeats of the three keys are refused below
  auto doc = JsonDocument::parse(json, options);
  if (!doc) return std::unexpected(doc.error().display());
  auto items = doc->get_array(doc->root());
  if (!items) return std::unexpected(items.error().display());
  std::vector<BlobRef> out;
  out.reserve(items->size());
  for (const JsonValue& item : *items) {
    auto ref = read_blob_ref(*doc, item);
    if (!ref) return std::unexpected(ref.error());
    out.push_back(*ref);
  }
  return out;
}

}  // namespace quorv::gw
