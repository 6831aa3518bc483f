// Times as S3 documents and HTTP headers write them. Inputs are nanoseconds since the Unix epoch;
// a negative time counts as the epoch.
#pragma once

#include <cstdint>
#include <string>

namespace quorv::gw {

// "2024-03-05T07:08:09.000Z": whole seconds, milliseconds always zero.
std::string s3_timestamp(std::int64_t ns);

// "Tue, 05 Mar 2024 07:08:09 GMT" (the RFC 1123 form of HTTP dates), whole seconds.
std::string http_date(std::int64_t ns);

}  // namespace quorv::gw
