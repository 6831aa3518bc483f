/*
 * Checks that one count of nanoseconds since the Unix epoch renders as both the S3 timestamp and
 * the HTTP date, with times before the epoch clamped to it.
 */
#include "s3/time_forms.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorv::gw {
namespace {

TEST(TimeForms, Forms) {
  struct Case {
    std::int64_t ns;
    std::string_view s3, http;
  };
  // The largest count holds 9'223'372'036 whole seconds, which lands in 2262; 29 February 2000
  // covers the leap day of a century year.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "1970-01-01T00:00:00.000Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      // Sub-second parts are cut, not rounded.
      {1'709'622'489'999'999'999, "2024-03-05T07:08:09.000Z", "Tue, 05 Mar 2024 07:08:09 GMT"},
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20.000Z", "Tue, 14 Nov 2023 22:13:20 GMT"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00.000Z", "Tue, 29 Feb 2000 00:00:00 GMT"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.000Z", "Fri, 11 Apr 2262 23:47:16 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s3_timestamp(c.ns), c.s3) << c.ns;
    EXPECT_EQ(http_date(c.ns), c.http) << c.ns;
  }
}

}  // namespace
}  // namespace quorv::gw
