// Times in S3 result documents.
#pragma once

#include <cstdint>
#include <string>

namespace quorv::gw {

// Nanoseconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SS.000Z" (milliseconds always
// zero); a time before 1970 is written as the epoch.
std::string s3_timestamp(std::int64_t ns);

// The wall clock in nanoseconds since the epoch; 0 when the clock reads an earlier time.
std::int64_t now_ns();

}  // namespace quorv::gw
