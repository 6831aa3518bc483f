/*
 * Builds the bucket listing in one pass, bringing each creation time to nanoseconds before it is
 * formatted.
 */
#include "ops/list_buckets.h"

#include "base/checked.h"
#include "s3/errors.h"
#include "s3/time_forms.h"
#include "ops/result_xml.h"

namespace quorv::gw {

std::int64_t bucket_creation_ns(std::int64_t v) {
  if (v <= 0) return 0;  // any negative time ends at 0 whatever its unit
  std::int64_t scale = 1;
  // Equal instants meet at one value: 1,700,000,000 is taken as seconds and times 10^9 gives 1.7 x
  // 10^18; 1,700,000,000,000 is taken as milliseconds and times 10^6 gives the same.
  if (v < 100'000'000'000) {
    scale = 1'000'000'000;
  } else if (v < 100'000'000'000'000) {
    scale = 1'000'000;
  } else if (v < 100'000'000'000'000'000) {
    scale = 1'000;
  }
  // Seconds just under 10^11 would give nearly 10^20, beyond the signed 64-bit range, hence the
  // saturation.
  return saturating_mul(v, scale);
}

std::string list_buckets_document(std::string_view project, std::span<const BucketSummary> buckets) {
  const std::string owner = xml_escape(project);
  ResultXml doc("ListAllMyBucketsResult");
  doc.open("Owner");
  doc.element("ID", owner);
  doc.element("DisplayName", owner);
  doc.close("Owner");
  doc.open("Buckets");
  for (const BucketSummary& b : buckets) {
    doc.open("Bucket");
    doc.element("Name", xml_escape(b.name));
    doc.element("CreationDate", s3_timestamp(bucket_creation_ns(b.created_at)));
    doc.close("Bucket");
  }
  doc.close("Buckets");
  return doc.finish();
}

}  // namespace quorv::gw
