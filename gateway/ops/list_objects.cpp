/*
 * Answers a bucket listing in three stages: the query becomes parameters, the walk reads index
 * pages through an ObjectPageSource and splits the rows into objects and common prefixes, and the
 * result is written as XML. The walk's last marker links one request to the next: it goes out as
 * NextMarker or, in hex, as NextContinuationToken, and comes back as the start key.
 * list_objects_answer runs the stages in order and checks the texts that bound the index read
 * before the walk begins.
 */
#include "gateway/ops/list_objects.h"

#include "base/crypto.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "base/log.h"
#include "s3/errors.h"
#include "s3/time_forms.h"
#include "gateway/s3/target.h"
#include "ops/result_xml.h"

#include <unordered_set>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

const std::string* find(const QueryMap& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

std::optional<std::string> find_opt(const QueryMap& query, const std::string& name) {
  const std::string* v = find(query, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

bool is_alnum_ascii(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string encode_continuation_token(std::string_view text) { return hex_lower(text); }

std::optional<std::string> decode_continuation_token(std::string_view token) {
  auto out = hex_decode(token);
  // Hex can carry any bytes, so the text is checked after decoding: "612f62" gives "a/b", while
  // "ff" is valid hex but not UTF-8 and is refused.
  if (!out || !is_utf8(*out)) return std::nullopt;
  return out;
}

std::string listing_url_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_alnum_ascii(c)) {
      out.push_back(c);
    } else {
      // A plain char may be negative, and its shift would then index outside kDigits. A slash,
      // 0x2F, becomes %2F.
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 0xF]);
    }
  }
  return out;
}

std::uint64_t list_page_bound(std::uint64_t max_keys) {
  // A key is at most 1024 bytes and a byte escapes to at most six ("&quot;"); the rest of an
  // entry (etag, size, date, class) and of the document (echoed parameters) comes to little.
  constexpr std::uint64_t kEntry = 1024 * 6 + 512;
  constexpr std::uint64_t kDocument = 64 * 1024;
  // 1000 entries give 65,536 + 1000 x 6,656 = 6,721,536 bytes; the clamp keeps the product from
  // overflowing for a huge argument.
  return kDocument + std::min(max_keys, kMaxListKeys) * kEntry;
}

ListObjectsParams list_objects_params(const QueryMap& query) {
  ListObjectsParams p;
  const std::string* list_type = find(query, "list-type");
  p.v2 = list_type && *list_type == "2";
  if (const std::string* v = find(query, "prefix")) p.prefix = *v;
  if (const std::string* v = find(query, "delimiter")) p.delimiter = *v;
  if (const std::string* v = find(query, "max-keys")) {
    // "5000" becomes 1000 and "0" stays 0; text that does not parse leaves the default in place.
    if (const auto n = parse_u64_decimal(*v)) p.max_keys = std::min(*n, kMaxListKeys);
  }
  const std::string* encoding = find(query, "encoding-type");
  p.url_encoding = encoding && *encoding == "url";

  if (!p.v2) {
    p.marker = find_opt(query, "marker");
    if (p.marker && !p.marker->empty()) p.start_key = *p.marker;
    return p;
  }
  p.continuation_token = find_opt(query, "continuation-token");
  p.start_after = find_opt(query, "start-after");
  if (p.continuation_token) {
    if (auto decoded = decode_continuation_token(*p.continuation_token)) {
      // A usable token rules, even an empty one (then the walk starts at the beginning).
      if (!decoded->empty()) p.start_key = std::move(*decoded);
      return p;
    }
  }
  // Reached without a token or with one that does not decode; start-after has no say once a token
  // is usable.
  if (p.start_after && !p.start_after->empty()) p.start_key = *p.start_after;
  return p;
}

std::expected<ObjectListing, ObjectPageError> walk_objects(const ListObjectsParams& params, ObjectPageSource& source) {
  ObjectListing out;
  std::unordered_set<std::string> seen;
  // A limit of 0 would fetch empty pages that never count as short, and the loop would not end, so
  // at least one row is asked for.
  const std::size_t page_size = params.max_keys == 0 ? 1 : static_cast<std::size_t>(params.max_keys);
  const std::string_view prefix = params.prefix;
  const std::string_view delimiter = params.delimiter;
  std::optional<std::string> cursor = params.start_key;

  const auto full = [&] { return out.contents.size() + out.common_prefixes.size() >= params.max_keys; };

  while (true) {
    auto page = source.page(prefix, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, page_size);
    if (!page) return std::unexpected(std::move(page.error()));
    const std::optional<std::string> before = cursor;

    for (ListedObject& row : *page) {
      // Moved on before any skip, so that rows outside the prefix or in a known group still
      // advance the next read; copied, since the row may be moved from below.
      cursor = row.key;
      if (!row.key.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(row.key).substr(prefix.size());
      const std::size_t at = delimiter.empty() ? std::string_view::npos : rest.find(delimiter);
      if (at != std::string_view::npos) {
        // With prefix "a/" and delimiter "/", key "a/b/c" leaves "b/c", the delimiter is found at
        // 1 and the group is "a/b/".
        std::string common = std::string(prefix).append(rest.substr(0, at)).append(delimiter);
        // Tested before full(): a further key of a listed group is no new entry and must not mark
        // the listing truncated.
        if (seen.contains(common)) continue;
        if (full()) {
          out.truncated = true;
          return out;
        }
        // Resuming after this marker passes over the rest of the group, so the next request does
        // not report the same prefix again.
        out.last_marker = common + std::string(kAfterPrefix);
        seen.insert(common);
        out.common_prefixes.push_back(std::move(common));
      } else {
        // Checked before adding, so truncated needs a real further entry: with max-keys 2, keys a,
        // b, c stop at c with last marker b, while a and b alone end untruncated.
        if (full()) {
          out.truncated = true;
          return out;
        }
        out.last_marker = row.key;
        out.contents.push_back(std::move(row));
      }
    }

    // A short page means the range is exhausted. Past this test the page held at least one row, so
    // cursor is set.
    if (page->size() < page_size) return out;
    // The source promised keys strictly after the cursor; one that does not move on would loop.
    if (before && !(*cursor > *before)) return out;
  }
}

std::string list_objects_document(std::string_view bucket, const ListObjectsParams& params,
                                  const ObjectListing& listing) {
  // URL encoding leaves only letters, digits and percent signs, so its output needs no XML
  // escaping on top.
  const auto enc = [&](std::string_view s) { return params.url_encoding ? listing_url_encode(s) : xml_escape(s); };
  ResultXml doc("ListBucketResult");
  // A page of long keys runs to megabytes: grown step by step, each step would copy it again. Its
  // bound is reserved (room was taken for it already); pages not written are never backed.
  doc.reserve(list_page_bound(listing.contents.size() + listing.common_prefixes.size()));
  doc.element("Name", xml_escape(bucket));
  doc.element("Prefix", enc(params.prefix));
  if (!params.delimiter.empty()) doc.element("Delimiter", enc(params.delimiter));
  doc.element("MaxKeys", std::to_string(params.max_keys));
  if (params.url_encoding) doc.element("EncodingType", "url");
  doc.element("IsTruncated", listing.truncated ? "true" : "false");
  if (params.v2) {
    doc.element("KeyCount", std::to_string(listing.contents.size() + listing.common_prefixes.size()));
    if (listing.truncated) doc.element("NextContinuationToken", encode_continuation_token(listing.last_marker));
    if (params.continuation_token) doc.element("ContinuationToken", xml_escape(*params.continuation_token));
    if (params.start_after) doc.element("StartAfter", enc(*params.start_after));
  } else {
    doc.element("Marker", enc(params.marker.value_or("")));
    if (listing.truncated) doc.element("NextMarker", enc(listing.last_marker));
  }
  for (const ListedObject& o : listing.contents) {
    doc.open("Contents");
    doc.element("Key", enc(o.key));
    doc.element("LastModified", s3_timestamp(o.created_at));
    doc.etag_element("ETag", o.etag);
    doc.element("Size", std::to_string(o.size));
    doc.element("StorageClass", "STANDARD");
    doc.close("Contents");
  }
  for (const std::string& p : listing.common_prefixes) {
    doc.open("CommonPrefixes");
    doc.element("Prefix", enc(p));
    doc.close("CommonPrefixes");
  }
  return doc.finish();
}

Response list_objects_answer(std::string_view bucket, const QueryMap& query, ObjectPageSource& source) {
  const ListObjectsParams params = list_objects_params(query);
  // Both bound the walk through the index; the delimiter only groups what was read.
  if (!indexable_text(params.prefix)) return nul_refused("prefix");
  // The decoded start key is tested, so a token's content passes the same check as a plain marker.
  if (params.start_key && !indexable_text(*params.start_key)) return nul_refused("listing start");
  auto listing = walk_objects(params, source);
  if (!listing) {
    log::error(kTarget, "list_objects_page failed", {{"error", listing.error().display}});
    return s3_error(500, "InternalError", "failed to list objects");
  }
  return xml_ok(list_objects_document(bucket, params, *listing));
}

}  // namespace quorv::gw
