// Signs test requests the way S3 clients do: Signature V4 in the Authorization header, or in a
// presigned query.
#pragma once

#include "gateway/frame/sigv4.h"
#include "gateway/frame/target.h"

#include <string>

namespace quorv::gw::testing {

inline constexpr std::string_view kSignDate = "20240101T000000Z";
inline constexpr std::uint64_t kSignTime = 1704067200;  // kSignDate as Unix seconds

// Adds host, x-amz-date, x-amz-content-sha256 and the Authorization header to `headers`.
inline HeaderList sign_request(std::string_view method, std::string_view target, std::string_view body,
                               std::string_view access_key, std::string_view secret,
                               HeaderList headers = {}) {
  const std::string payload = sigv4::sha256_hex(body);
  headers.emplace_back("host", "s3.test");
  headers.emplace_back("x-amz-date", std::string(kSignDate));
  headers.emplace_back("x-amz-content-sha256", payload);
  const std::string canonical = std::string(method) + "\n" + std::string(target_path(target)) + "\n" +
                                sigv4::canonicalize_query(target_query(target)) + "\nhost:s3.test\n" +
                                "x-amz-content-sha256:" + payload + "\nx-amz-date:" + std::string(kSignDate) +
                                "\n\nhost;x-amz-content-sha256;x-amz-date\n" + payload;
  const std::string scope = "20240101/us-east-1/s3/aws4_request";
  const auto key = sigv4::signing_key(secret, "20240101", "us-east-1", "s3");
  const std::string signature = sigv4::hmac_hex(key, sigv4::string_to_sign(canonical, kSignDate, scope));
  headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope +
                                            ",SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature=" +
                                            signature);
  return headers;
}

// A presigned target for `path`; `extra` is appended to the signed query as is (names sorting
// after "X-Amz-SignedHeaders", e.g. "&X-Quorv-Project=p").
inline std::string presign(std::string_view method, std::string_view path, std::string_view access_key,
                           std::string_view secret, std::string_view extra = {}) {
  const std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + std::string(access_key) +
                            "%2F20240101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=" + std::string(kSignDate) +
                            "&X-Amz-Expires=3600&X-Amz-SignedHeaders=host" + std::string(extra);
  const std::string canonical = std::string(method) + "\n" + std::string(path) + "\n" +
                                sigv4::canonicalize_query(query) + "\nhost:s3.test\n\nhost\nUNSIGNED-PAYLOAD";
  const auto key = sigv4::signing_key(secret, "20240101", "us-east-1", "s3");
  const std::string signature =
      sigv4::hmac_hex(key, sigv4::string_to_sign(canonical, kSignDate, "20240101/us-east-1/s3/aws4_request"));
  return std::string(path) + "?" + query + "&X-Amz-Signature=" + signature;
}

}  // namespace quorv::gw::testing
