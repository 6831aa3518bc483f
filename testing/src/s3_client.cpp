/*
 * Sends S3 requests over one HTTP client after signing them, and hands its response or error back
 * unchanged. A body in memory goes out directly, unless its payload mode is a streaming one; then
 * it is wrapped as a source and takes the path that frames it in chunks. Signing or presigning
 * comes first on every path, because the method, target and headers that go out are the ones the
 * signer returned.
 */
#include "testing/s3_client.h"

#include <string>

namespace quorv::testing {

S3Client::S3Client(Endpoint endpoint, Credentials credentials, HttpClientOptions options)
    : signer_(endpoint, std::move(credentials)), http_(endpoint.address, endpoint.port, options) {}

std::expected<HttpResponse, HttpError> S3Client::send(const S3Request& req, std::string_view body,
                                                      const BodySink& sink) {
  return send(req, Payload::hashed(body), body, sink);
}

std::expected<HttpResponse, HttpError> S3Client::send(const S3Request& req, const Payload& payload,
                                                      std::string_view body, const BodySink& sink) {
  if (payload.mode == PayloadMode::StreamingSigned || payload.mode == PayloadMode::StreamingUnsignedTrailer)
    return send_stream(req, payload, view_source(body), body.size(), sink);
  const Prepared p = signer_.sign(req, payload);
  return http_.send(HttpRequest{p.method, p.target, p.headers, body, {}}, sink);
}

std::expected<HttpResponse, HttpError> S3Client::send_stream(const S3Request& req, Payload payload, BodySource data,
                                                             std::uint64_t length, const BodySink& sink) {
  payload.decoded_length = length;
  // Settled before signing, so the signer and the chunk framing below work from the same size; 0
  // means the caller left it open and becomes 65536.
  if (payload.chunk_size == 0) payload.chunk_size = 64 * 1024;
  const Prepared p = signer_.sign(req, payload);
  HttpRequest out{p.method, p.target, p.headers, {}, {}};
  switch (payload.mode) {
    case PayloadMode::StreamingSigned:
      // The seed is dereferenced unchecked, so signing in this mode has to have filled it in.
      out.source = signed_chunked_source(std::move(data), *p.chunk_seed, payload.chunk_size);
      break;
    case PayloadMode::StreamingUnsignedTrailer:
      out.source = trailer_chunked_source(std::move(data), payload.chunk_size);
      break;
    case PayloadMode::Sha256:
    case PayloadMode::Unsigned:
      out.source = std::move(data);
      // Added to the outgoing copy after signing, so it is not among the headers the signer was
      // given.
      out.headers.emplace_back("content-length", std::to_string(length));
      break;
  }
  return http_.send(out, sink);
}

std::expected<HttpResponse, HttpError> S3Client::send_presigned(const S3Request& req, std::uint64_t expires,
                                                                std::string_view body, const BodySink& sink) {
  const Prepared p = signer_.presign(req, expires, unix_now());
  return http_.send(HttpRequest{p.method, p.target, p.headers, body, {}}, sink);
}

}  // namespace quorv::testing
