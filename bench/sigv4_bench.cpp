// Per-request authentication costs: Signature V4 header verification and aws-chunked decoding,
// against plain SHA-256 over the same bytes (the cost no decoder can avoid).
#include "base/crypto.h"
#include "gateway/s3/chunked.h"
#include "gateway/s3/sigv4.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace quorv;
namespace sig = quorv::sigv4;  // the shared signing core, not a verifier's
using namespace quorv::gw;

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::size_t kObject = 16u << 20;
constexpr std::size_t kChunk = 64u << 10;

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

Authenticated auth() {
  return Authenticated{"AKIAIOSFODNN7EXAMPLE", std::string(64, 'a'), "20130524T000000Z",
                       "20130524/us-east-1/s3/aws4_request", sig::signing_key(kSecret, "20130524", "us-east-1", "s3")};
}

std::string signed_body(const Authenticated& a, std::string_view data) {
  std::string body, prev = a.seed_signature;
  for (std::size_t off = 0;; off += kChunk) {
    const std::string_view part = data.substr(std::min(off, data.size()), kChunk);
    const std::string signature =
        sig::hmac_hex(a.signing_key, "AWS4-HMAC-SHA256-PAYLOAD\n" + a.amz_date + "\n" + a.scope + "\n" + prev + "\n" +
                                         sig::sha256_hex("") + "\n" + sig::sha256_hex(part));
    char size[32];
    std::snprintf(size, sizeof size, "%zx", part.size());
    body.append(size).append(";chunk-signature=").append(signature).append("\r\n").append(part).append("\r\n");
    prev = signature;
    if (part.empty()) return body;
  }
}

void BM_Sha256Plain16MiB(benchmark::State& state) {
  const std::string data = payload(kObject);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject));
}
BENCHMARK(BM_Sha256Plain16MiB)->Unit(benchmark::kMillisecond);

void BM_ChunkedDecodeSigned16MiB(benchmark::State& state) {
  const Authenticated a = auth();
  const std::string data = payload(kObject);
  const std::string body = signed_body(a, data);
  for (auto _ : state) {
    auto out = gw::decode(body, a, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    if (!out || out->size() != kObject) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject));
}
BENCHMARK(BM_ChunkedDecodeSigned16MiB)->Unit(benchmark::kMillisecond);

struct SignedPut {
  HeaderList headers;
  std::string body;
};

// A header-signed PUT whose x-amz-content-sha256 covers `body`.
SignedPut signed_put(std::string body) {
  SignedPut p;
  p.body = std::move(body);
  const std::string hash = sig::sha256_hex(p.body);
  p.headers = {{"host", "examplebucket.s3.example.test"}, {"x-amz-content-sha256", hash},
               {"x-amz-date", "20130524T000000Z"}, {"content-type", "application/octet-stream"}};
  const std::string canonical = "PUT\n/bucket/photos/2024/a.jpg\n\ncontent-type:application/octet-stream\n"
                                "host:examplebucket.s3.example.test\nx-amz-content-sha256:" + hash +
                                "\nx-amz-date:20130524T000000Z\n\ncontent-type;host;x-amz-content-sha256;x-amz-date\n" +
                                hash;
  const auto key = sig::signing_key(kSecret, "20130524", "us-east-1", "s3");
  const std::string signature =
      sig::hmac_hex(key, sig::string_to_sign(canonical, "20130524T000000Z", "20130524/us-east-1/s3/aws4_request"));
  p.headers.emplace_back("authorization",
                         "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                         "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,Signature=" + signature);
  return p;
}

void verify_loop(benchmark::State& state, const SignedPut& p) {
  const SignedRequest req{"PUT", "/bucket/photos/2024/a.jpg", "", lookup_in(p.headers), p.body};
  for (auto _ : state) {
    auto r = gw::sigv4::verify(req, "AKIAIOSFODNN7EXAMPLE", kSecret);
    if (!r) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_VerifyHeaderSignedNoBody(benchmark::State& state) { verify_loop(state, signed_put("")); }
BENCHMARK(BM_VerifyHeaderSignedNoBody)->Unit(benchmark::kMicrosecond);

void BM_VerifyHeaderSignedPut1MiB(benchmark::State& state) {
  verify_loop(state, signed_put(payload(1u << 20)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1u << 20)));
}
BENCHMARK(BM_VerifyHeaderSignedPut1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
