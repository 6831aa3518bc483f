/*
 * Checks the conversion of bucket creation times, whose unit is told from their magnitude, and the
 * XML document that lists the buckets.
 */
#include "ops/list_buckets.h"
#include "s3/time_forms.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorv::gw {
namespace {

std::string head(std::string_view root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(root) +
         " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
}

TEST(ListBuckets, CreationDateUnits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The same instant in seconds, milliseconds, microseconds and nanoseconds must print the same.
  for (std::int64_t v : {1'700'000'000LL, 1'700'000'000'000LL, 1'700'000'000'000'000LL, 1'700'000'000'000'000'000LL}) {
    EXPECT_EQ(s3_timestamp(bucket_creation_ns(v)), "2023-11-14T22:13:20.000Z") << v;
  }
  // Values below 10^11 are seconds, below 10^14 milliseconds, below 10^17 microseconds, and from
  // there nanoseconds. So 99,999,999,999 times 10^9 leaves the 64-bit range and is held at the
  // maximum, while 100,000,000,000 times 10^6 is 10^17 and fits. Zero and negative values give 0.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},
      {-5, 0},
      {kMin, 0},
      {1, 1'000'000'000},
      // The unit boundaries.
      {99'999'999'999, kMax},  // seconds far past 2262: pinned, not wrapped
      {100'000'000'000, 100'000'000'000'000'000},
      {99'999'999'999'999, kMax},
      {100'000'000'000'000, 100'000'000'000'000'000},
      {99'999'999'999'999'999, kMax},
      {100'000'000'000'000'000, 100'000'000'000'000'000},
      {kMax, kMax},
  };
  for (auto [v, want] : cases) EXPECT_EQ(bucket_creation_ns(v), want) << v;
}

TEST(ListBuckets, Document) {
  // Input order and the repeated name a are kept, and a time of 0 is printed as the epoch, not
  // left out.
  const BucketSummary buckets[] = {{"a", 1'700'000'000}, {"b", 0}, {"a", 1}};
  EXPECT_EQ(list_buckets_document("p&q", buckets),
            head("ListAllMyBucketsResult") +
                "<Owner><ID>p&amp;q</ID><DisplayName>p&amp;q</DisplayName></Owner><Buckets>"
                "<Bucket><Name>a</Name><CreationDate>2023-11-14T22:13:20.000Z</CreationDate></Bucket>"
                "<Bucket><Name>b</Name><CreationDate>1970-01-01T00:00:00.000Z</CreationDate></Bucket>"
                "<Bucket><Name>a</Name><CreationDate>1970-01-01T00:00:01.000Z</CreationDate></Bucket>"
                "</Buckets></ListAllMyBucketsResult>");
  EXPECT_EQ(list_buckets_document("p", {}),
            head("ListAllMyBucketsResult") +
                "<Owner><ID>p</ID><DisplayName>p</DisplayName></Owner><Buckets></Buckets></ListAllMyBucketsResult>");
}

}  // namespace
}  // namespace quorv::gw
