/*
 * Reads the current time and writes times as text. Values before the epoch become 0 in both
 * functions.
 */
#include "gateway/s3_time.h"

#include <chrono>
#include <cstdio>

namespace quorv::gw {

std::string s3_timestamp(std::int64_t ns) {
  using namespace std::chrono;
  const sys_seconds t{duration_cast<seconds>(nanoseconds(ns > 0 ? ns : 0))};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  // What remains after taking off the whole days is the time of day: second 90061 is one day plus
  // 01:01:01, so it prints as 1970-01-02T01:01:01.000Z.
  const hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.000Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::int64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::int64_t>(ns) : 0;
}

}  // namespace quorv::gw
