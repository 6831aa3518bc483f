// An S3 client for tests: requests signed by `Signer` and sent over one kept-alive `HttpClient`.
#pragma once

#include "testing/http_client.h"
#include "testing/s3_signer.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace quorv::testing {

class S3Client {
 public:
  S3Client(Endpoint endpoint, Credentials credentials, HttpClientOptions options = {});

  // A whole body, signed with its SHA-256.
  std::expected<HttpResponse, HttpError> send(const S3Request& req, std::string_view body = {},
                                              const BodySink& sink = {});
  // A whole body under any payload mode; streaming modes frame it as aws-chunked.
  std::expected<HttpResponse, HttpError> send(const S3Request& req, const Payload& payload, std::string_view body,
                                              const BodySink& sink = {});
  // `length` bytes pulled from `data` as they are sent. The payload's mode must not be Sha256
  // unless its digest is given; its length fields are set from `length`.
  std::expected<HttpResponse, HttpError> send_stream(const S3Request& req, Payload payload, BodySource data,
                                                     std::uint64_t length, const BodySink& sink = {});

  // Sends a request presigned for `expires` seconds from now.
  std::expected<HttpResponse, HttpError> send_presigned(const S3Request& req, std::uint64_t expires,
                                                        std::string_view body = {}, const BodySink& sink = {});

  const Signer& signer() const { return signer_; }
  HttpClient& http() { return http_; }

 private:
  Signer signer_;
  HttpClient http_;
};

}  // namespace quorv::testing
