#include "base/calendar.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorv {
namespace {

TEST(Calendar, DaysFromCivilCarriesFieldsOutOfRange) {
  const struct {
    int year, month, day;
    std::int64_t want;
  } cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},      {2000, 3, 1, 11017},     {1600, 1, 1, -135140},
      {2013, 13, 1, 16071},     // month 13 is January of the next year
      {2013, 0, 1, 15675},      // month 0 is December of the year before
      {2013, -1, 1, 15645},     // and month -1 November
      {2013, 15, 1, 16130},     // month 15 is March of the next year
      {2013, 2, 30, 15766},     // 30 February is 2 March
      {2012, 2, 30, 15400},     // and 1 March in a leap year
      {2012, 3, 0, 15399},      // day 0 is the last of the month before
      {2013, 5, -24, 15801},    // counted back from the first
      {2013, 5, 99, 15924},
  };
  for (const auto& c : cases)
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.want) << c.year << "-" << c.month << "-" << c.day;
}

TEST(Calendar, CivilTimeAndAmzDate) {
  const struct {
    std::int64_t t;
    CivilTime want;
    std::string_view amz;  // empty: before the epoch, no unsigned form
  } cases[] = {
      {0, {1970, 1, 1, 4, 0, 0, 0}, "19700101T000000Z"},
      {-1, {1969, 12, 31, 3, 23, 59, 59}, ""},
      {-11644473600, {1601, 1, 1, 1, 0, 0, 0}, ""},
      {1369357261, {2013, 5, 24, 5, 1, 1, 1}, "20130524T010101Z"},
      {951782400, {2000, 2, 29, 2, 0, 0, 0}, "20000229T000000Z"},
      {253402300799, {9999, 12, 31, 5, 23, 59, 59}, "99991231T235959Z"},
  };
  for (const auto& c : cases) {
    const CivilTime got = civil_time(c.t);
    EXPECT_EQ(got.year, c.want.year) << c.t;
    EXPECT_EQ(got.month, c.want.month) << c.t;
    EXPECT_EQ(got.day, c.want.day) << c.t;
    EXPECT_EQ(got.weekday, c.want.weekday) << c.t;
    EXPECT_EQ(got.hour, c.want.hour) << c.t;
    EXPECT_EQ(got.minute, c.want.minute) << c.t;
    EXPECT_EQ(got.second, c.want.second) << c.t;
    if (!c.amz.empty()) {
      EXPECT_EQ(amz_date(static_cast<std::uint64_t>(c.t)), c.amz) << c.t;
    }
  }
}

}  // namespace
}  // namespace quorv
