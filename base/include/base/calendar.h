// Dates and times of day in UTC on the proleptic Gregorian calendar, the one place that turns
// Unix time into calendar fields and back.
#pragma once

#include <cstdint>
#include <string>

namespace quorv {

// Days from 1970-01-01 to a date. A month or day outside its range carries over: month 13 is
// January of the next year, month 0 December of the year before, 30 February is 2 March (1 March
// in a leap year), day 0 the last day of the month before. `year` must lie within ±32767.
std::int64_t days_from_civil(int year, int month, int day);

struct CivilTime {
  int year;
  unsigned month;    // 1 to 12
  unsigned day;      // 1 to 31
  unsigned weekday;  // 0 is Sunday
  unsigned hour, minute, second;
};

// The UTC calendar date and time of day of a count of seconds since the epoch; at most about
// 32767 years either side of it.
CivilTime civil_time(std::int64_t unix_seconds);

// "YYYYMMDDTHHMMSSZ", the timestamp form of signed requests.
std::string amz_date(std::uint64_t unix_seconds);

}  // namespace quorv
