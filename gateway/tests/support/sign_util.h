// Signs test requests the way S3 clients do: Signature V4 in the Authorization header, or in a
// presigned query. The signing is the test client's own (testing/s3_signer.h), not the gateway's
// canonicalisation, so a fault the verifier shares with its helpers still shows.
#pragma once

#include "gateway/http/request.h"

#include <string>
#include <string_view>

#include "testing/s3_signer.h"

namespace quorv::gw::testing {

inline constexpr std::string_view kSignDate = "20240101T000000Z";
inline constexpr std::uint64_t kSignTime = 1704067200;  // kSignDate as Unix seconds

// "/bucket/key" (no query, nothing encoded) as the client's request.
inline quorv::testing::S3Request s3_request_for(std::string_view method, std::string_view path) {
  quorv::testing::S3Request r;
  r.method = std::string(method);
  path.remove_prefix(path.starts_with('/') ? 1 : 0);
  const auto slash = path.find('/');
  r.bucket = std::string(path.substr(0, slash));
  if (slash != std::string_view::npos) r.key = std::string(path.substr(slash + 1));
  return r;
}

inline quorv::testing::Signer signer_for(std::string_view access_key, std::string_view secret) {
  quorv::testing::Endpoint endpoint;
  endpoint.domain = "s3.test";
  quorv::testing::Credentials credentials;
  credentials.access_key = std::string(access_key);
  credentials.secret = std::string(secret);
  return quorv::testing::Signer(endpoint, credentials);
}

// Adds host, x-amz-content-sha256, x-amz-date and the Authorization header for `target` (a path
// without query) to `headers`.
inline HeaderList sign_request(std::string_view method, std::string_view target, std::string_view body,
                               std::string_view access_key, std::string_view secret,
                               HeaderList headers = {}) {
  const auto prepared = signer_for(access_key, secret)
                            .sign(s3_request_for(method, target), quorv::testing::Payload::hashed(body), kSignTime);
  headers.insert(headers.end(), prepared.headers.begin(), prepared.headers.end());
  return headers;
}

// A presigned target for `path`, valid for an hour from kSignTime; `extra` ("&name=value"...) is
// signed as part of the query.
inline std::string presign(std::string_view method, std::string_view path, std::string_view access_key,
                           std::string_view secret, std::string_view extra = {}) {
  auto req = s3_request_for(method, path);
  while (!extra.empty()) {
    extra.remove_prefix(extra.starts_with('&') ? 1 : 0);
    const std::string_view pair = extra.substr(0, extra.find('&'));
    extra.remove_prefix(pair.size());
    const auto eq = pair.find('=');
    req.query.emplace_back(std::string(pair.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
  }
  std::string target = signer_for(access_key, secret).presign(req, 3600, kSignTime).target;
  // The signer sends an empty value as a bare name; "name=" is what was asked for (both sign alike).
  for (const auto& [name, value] : req.query) {
    if (!value.empty()) continue;
    const std::size_t at = target.find(name + "&", target.find('?'));
    if (at != std::string::npos) target.insert(at + name.size(), "=");
  }
  return target;
}

}  // namespace quorv::gw::testing
