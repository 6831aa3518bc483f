/*
 * Lists the parts of one upload and the uploads of one bucket as XML. For parts, the query gives a
 * marker and a limit, page_parts picks the positions to show, and the document writer looks those
 * positions up in the same span. The uploads are filtered by prefix and written in one go.
 */
#include "ops/list_uploads.h"

#include "base/decimal.h"
#include "s3/errors.h"
#include "s3/time_forms.h"
#include "ops/result_xml.h"

#include <algorithm>

namespace quorv::gw {

ListPartsParams list_parts_params(const QueryMap& query) {
  ListPartsParams p;
  if (const auto it = query.find("part-number-marker"); it != query.end()) {
    p.marker = parse_i64_decimal(it->second).value_or(0);
  }
  if (const auto it = query.find("max-parts"); it != query.end()) {
    // Clamped after parsing: "5000" gives 1000, and "0" stays 0.
    p.max_parts = std::min<std::uint64_t>(parse_u64_decimal(it->second).value_or(1000), 1000);
  }
  return p;
}

PartsPage page_parts(const ListPartsParams& params, std::span<const PartSummary> parts) {
  PartsPage page;
  std::size_t candidates = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].part_number <= params.marker) continue;
    // Counting goes on past the limit, since the surplus is what shows that more exists. Parts 1
    // to 5 with marker 2 and limit 2: positions 2 and 3 are shown, next_marker is 4, and 3
    // candidates against 2 make it truncated.
    if (++candidates <= params.max_parts) {
      page.shown.push_back(i);
      page.next_marker = parts[i].part_number;
    }
  }
  page.truncated = candidates > params.max_parts;
  return page;
}

std::string list_parts_document(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                const ListPartsParams& params, std::span<const PartSummary> parts) {
  const PartsPage page = page_parts(params, parts);
  ResultXml doc("ListPartsResult");
  doc.element("Bucket", xml_escape(bucket));
  doc.element("Key", xml_escape(key));
  doc.element("UploadId", xml_escape(upload_id));
  doc.element("PartNumberMarker", std::to_string(params.marker));
  doc.element("NextPartNumberMarker", std::to_string(page.next_marker));
  doc.element("MaxParts", std::to_string(params.max_parts));
  doc.element("IsTruncated", page.truncated ? "true" : "false");
  for (std::size_t i : page.shown) {
    doc.open("Part");
    doc.element("PartNumber", std::to_string(parts[i].part_number));
    doc.etag_element("ETag", parts[i].etag);
    doc.element("Size", std::to_string(parts[i].size));
    doc.close("Part");
  }
  return doc.finish();
}

std::string list_uploads_document(std::string_view bucket, std::string_view prefix,
                                  std::span<const UploadSummary> uploads) {
  ResultXml doc("ListMultipartUploadsResult");
  doc.element("Bucket", xml_escape(bucket));
  doc.element("Prefix", xml_escape(prefix));
  doc.element("MaxUploads", "1000");
  doc.element("IsTruncated", "false");
  for (const UploadSummary& u : uploads) {
    // The prefix is tested here too, so the result is right even for a caller that passes the
    // whole bucket.
    if (!u.key.starts_with(prefix)) continue;
    doc.open("Upload");
    doc.element("Key", xml_escape(u.key));
    doc.element("UploadId", xml_escape(u.id));
    doc.element("Initiated", s3_timestamp(u.created_at));
    doc.close("Upload");
  }
  return doc.finish();
}

}  // namespace quorv::gw
