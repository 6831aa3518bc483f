/*
 * Supplies the fixture's small shared pieces: ready-made S3 failures, the error document, request
 * ids, time and number formats, and header and query lookup. The functions keep no state between
 * calls except request_id, which advances a process-wide counter. Queries go through parse_query
 * first, and find_query and query_value then search its result by decoded name.
 */
#include "s3_provider/common.h"

#include "base/encoding.h"
#include "testing/s3_signer.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace quorv::testing::provider {

Failure no_such_bucket() { return {404, "NoSuchBucket", "The specified bucket does not exist"}; }

Failure no_such_key() { return {404, "NoSuchKey", "The specified key does not exist."}; }

Failure no_such_upload() {
  return {404, "NoSuchUpload",
          "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or "
          "completed."};
}

Failure malformed_xml() {
  return {400, "MalformedXML",
          "The XML you provided was not well-formed or did not validate against our published schema"};
}

std::string error_xml(std::string_view code, std::string_view message, std::string_view resource,
                      std::string_view id) {
  std::string out(kXmlDecl);
  out += "<Error><Code>" + xml_escape(code) + "</Code><Message>" + xml_escape(message) + "</Message>";
  if (!resource.empty()) out += "<Resource>" + xml_escape(resource) + "</Resource>";
  // The id goes in unescaped, so it must hold no XML markup; those from request_id are just
  // letters and digits.
  out += "<RequestId>" + std::string(id) + "</RequestId></Error>";
  return out;
}

std::string request_id() {
  // Atomic, so concurrent requests get different ids. The first is FX00000000000001.
  static std::atomic<std::uint64_t> next{1};
  char buf[24];
  std::snprintf(buf, sizeof buf, "FX%014llX", static_cast<unsigned long long>(next++));
  return buf;
}

// The view points into `headers`, so it must not outlive that list or a change to it.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string iso_time(std::uint64_t t) {
  const std::string d = amz_date(t);  // YYYYMMDDTHHMMSSZ
  // Cuts the compact form by position; the fraction is fixed, as the input has whole seconds.
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(9, 2) + ":" + d.substr(11, 2) +
         ":" + d.substr(13, 2) + ".000Z";
}

std::string http_time(std::uint64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // Day and month names follow the C locale setting, so the process must keep the default one for
  // valid HTTP dates.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Nineteen nines still fit in 64 bits, so the loop needs no overflow test; leading zeros count
  // towards the limit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::vector<QueryPair> parse_query(std::string_view q) {
  std::vector<QueryPair> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. "a=b=c"
    // gives the value "b=c", and a bare "a" the same empty value as "a=".
    const auto eq = piece.find('=');
    QueryPair p;
    p.raw_name = std::string(piece.substr(0, eq));
    p.raw_value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    p.name = percent_decode(p.raw_name);
    p.value = percent_decode(p.raw_value);
    out.push_back(std::move(p));
  }
  return out;
}

// The pointer refers into `q` and is valid while that vector is unchanged.
const QueryPair* find_query(const std::vector<QueryPair>& q, std::string_view name) {
  for (const auto& p : q)
    if (p.name == name) return &p;
  return nullptr;
}

// Absent and empty look the same here; callers that must tell them apart use find_query, as verify
// does to detect a presigned request.
std::string query_value(const std::vector<QueryPair>& q, std::string_view name) {
  const QueryPair* p = find_query(q, name);
  return p ? p->value : std::string();
}

}  // namespace quorv::testing::provider
