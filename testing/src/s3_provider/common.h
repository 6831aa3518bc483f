// What every part of the S3 provider fixture shares: the failure an S3 request ends in, request
// ids, the time and number forms S3 writes and reads, and query strings taken apart.
#pragma once

#include "testing/body.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::testing::provider {

inline constexpr std::string_view kNs = "http://s3.amazonaws.com/doc/2006-03-01/";
inline constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// An S3 error answer: its status and its document's code and message.
struct Failure {
  unsigned status;
  std::string code;
  std::string message;
};

Failure no_such_bucket();
Failure no_such_key();
Failure no_such_upload();
Failure malformed_xml();

// The error document; without a Resource element when `resource` is empty.
std::string error_xml(std::string_view code, std::string_view message, std::string_view resource,
                      std::string_view id);
// Unique within the process.
std::string request_id();

// The first value of a header, name matched without regard to case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// Unix seconds as documents write them ("2026-01-02T03:04:05.000Z") and as headers do (HTTP date).
std::string iso_time(std::uint64_t t);
std::string http_time(std::uint64_t t);
// Decimal digits only, at most 19 of them.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// One query parameter as written and percent-decoded.
struct QueryPair {
  std::string raw_name, raw_value, name, value;
};

// `q` without the "?"; empty pieces are dropped, order and repeats kept.
std::vector<QueryPair> parse_query(std::string_view q);
// The first parameter of that (decoded) name.
const QueryPair* find_query(const std::vector<QueryPair>& q, std::string_view name);
// Its decoded value; empty when absent.
std::string query_value(const std::vector<QueryPair>& q, std::string_view name);

}  // namespace quorv::testing::provider
