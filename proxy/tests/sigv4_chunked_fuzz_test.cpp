// Seeded random mutations of well-formed Authorization values, presigned queries and aws-chunked
// bodies. Nothing may crash, loop or allocate in proportion to what the input merely claims; a
// failing round prints its input, and the seed replays it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "proxy/chunked.h"
#include "proxy/sigv4.h"
#include "test_streams.h"
#include "testing/aws_chunked.h"
#include "testing/mutator.h"

namespace {

// The largest single allocation made while tracking is on.
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};

void* tracked_alloc(std::size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every unaligned form, so that each allocation and its release meet in malloc and free.
void* operator new(std::size_t n) { return tracked_alloc(n); }
void* operator new[](std::size_t n) { return tracked_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tracked_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorv::proxy {
namespace {

constexpr int kRounds = 100'000;
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::optional<std::string> secret_for(std::string_view key) {
  if (key == "AK") return std::string(kSecret);
  return std::nullopt;
}

Authenticated streaming_auth(PayloadHash::Kind kind) {
  return Authenticated{"AK",
                       std::string(64, 'a'),
                       "20130524T000000Z",
                       "20130524/us-east-1/s3/aws4_request",
                       PayloadHash{kind, {}},
                       sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3")};
}

std::string signed_frames(const Authenticated& a, const std::vector<std::string>& parts) {
  testing::ChunkSigner signer(testing::ChunkSeed{a.seed_signature, a.amz_date, a.scope, a.signing_key});
  std::string body;
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    const std::string data = i < parts.size() ? parts[i] : "";
    body += fmt::format("{:x};chunk-signature={}\r\n", data.size(), signer.next(data)) + data + "\r\n";
  }
  return body;
}

class TrackAllocations {
 public:
  TrackAllocations() {
    g_largest = 0;
    g_tracking = true;
  }
  ~TrackAllocations() { g_tracking = false; }
  std::size_t largest() const { return g_largest.load(); }
};

TEST(ProxyFuzz, Deframer) {
  const Authenticated signed_auth = streaming_auth(PayloadHash::Kind::StreamingSigned);
  const Authenticated unsigned_auth = streaming_auth(PayloadHash::Kind::StreamingUnsignedTrailer);
  const std::vector<std::string> seeds = {signed_frames(signed_auth, {"hello ", "world"}),
                                          signed_frames(signed_auth, {std::string(300, 'x'), "y"}),
                                          "5\r\nhello\r\n0\r\nx-amz-checksum-crc32c:mnG7TA==\r\n\r\n",
                                          "3;ext=1\r\nabc\r\n2;chunk-signature=zz\r\nde\r\n0\r\n\r\n",
                                          "800000;chunk-signature=" + std::string(64, 'f') + "\r\nabc\r\n0\r\n"};
  testing::Mutator m(0x5eed0101, {"\r\n", ";", ";chunk-signature=", "ffffffffffffffff", "10000000000000000", "+", "-",
                                  " ", "0\r\n", "800000", "7fffff", "\xff", std::string_view("\0", 1)});
  int decoded = 0;
  TrackAllocations track;
  for (int i = 0; i < kRounds; ++i) {
    const std::string body = m.mutate(seeds[static_cast<std::size_t>(m.pick(0, static_cast<int>(seeds.size()) - 1))]);
    const bool is_signed = m.pick(0, 1) == 1;
    const std::uint64_t declared_choices[] = {0, 5, 11, 301, body.size(), ~std::uint64_t{0}};
    const std::uint64_t declared = declared_choices[m.pick(0, 5)];
    const std::size_t piece = m.pick(0, 3) == 0 ? body.size() + 1 : static_cast<std::size_t>(m.pick(1, 64));
    std::optional<std::string> upstream_error;
    if (m.pick(0, 9) == 0) upstream_error = "reset";

    auto stream = deframe(test::scripted(test::pieces(body, piece), upstream_error),
                          is_signed ? signed_auth : unsigned_auth, declared);
    const test::Drained out = test::drain(*stream, body.size() + 2);
    ASSERT_LE(out.items.size(), body.size()) << "round " << i << ": the stream did not end";
    for (const std::string& item : out.items) ASSERT_FALSE(item.empty()) << "round " << i;
    const std::size_t n = out.bytes().size();
    ASSERT_LE(n, body.size()) << "round " << i << ": " << body;
    ASSERT_LE(n, declared) << "round " << i << ": " << body;
    if (out.error) {
      ASSERT_TRUE(stream->error().has_value()) << "round " << i;
      ASSERT_EQ(*out.error, to_string(*stream->error())) << "round " << i;
    } else {
      ASSERT_EQ(n, declared) << "round " << i << ": " << body;  // a clean end always delivered the declared length
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 0);
  // A frame may claim 8 MiB; what is allocated follows what arrives, not the claim.
  EXPECT_GT(track.largest(), 0u);
  EXPECT_LE(track.largest(), std::size_t{2} << 20);
}

TEST(ProxyFuzz, AuthorizationHeader) {
  const std::string seed =
      "AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,SignedHeaders=host;x-amz-date,"
      "Signature=" +
      std::string(64, 'b');
  testing::Mutator m(0x5eed0102, {",", ";", "/", "=", " ", "Credential=", "SignedHeaders=", "Signature=",
                                  "aws4_request", "AWS4-HMAC-SHA256", ";;", "\t", "\xc2\x85", "\xe3\x80\x80"});
  TrackAllocations track;
  for (int i = 0; i < kRounds; ++i) {
    const std::string value = m.mutate(seed);
    const auto parsed = sigv4::parse_authz(value);
    if (parsed) {
      ASSERT_LE(parsed->signed_headers.size(), value.size() + 1) << value;
      ASSERT_EQ(sigv4::access_key_of(value), parsed->access_key) << value;
      ASSERT_EQ(sigv4::signed_header_names(value), parsed->signed_headers) << value;
    } else {
      ASSERT_EQ(sigv4::access_key_of(value), std::nullopt) << value;
    }
    const HeaderPairs headers = {{"authorization", value},
                                 {"host", "h"},
                                 {"x-amz-date", "20130524T000000Z"},
                                 {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
    const InboundRequest req{"GET", "/b/k", "a=1", lookup_in(headers)};
    ASSERT_FALSE(sigv4::verify_inbound(req, 1369353600, secret_for).has_value()) << value;
  }
  EXPECT_LE(track.largest(), std::size_t{64} << 10);
}

TEST(ProxyFuzz, PresignedQuery) {
  const std::string seed =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="
      "20130524T000000Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
      std::string(64, 'c') + "&prefix=a%20b+c&list-type=2";
  testing::Mutator m(0x5eed0103, {"&", "=", "%", "%2F", "%3B", "%zz", "%C3%A9", "%FF", "+", "/", ";",
                                  "X-Amz-Signature=", "X-Amz-Expires=", "18446744073709551615", "&&"});
  const HeaderPairs headers = {{"host", "h"}};
  TrackAllocations track;
  for (int i = 0; i < kRounds; ++i) {
    const std::string query = m.mutate(seed);
    ASSERT_LE(sigv4::strip_presign_params(query).size(), query.size()) << query;
    ASSERT_LE(sigv4::canonicalize_query(query).size(), 2 * query.size()) << query;
    if (const auto key = sigv4::presigned_access_key(query)) {
      ASSERT_LE(key->size(), 3 * query.size()) << query;
    }
    ASSERT_LE(sigv4::presigned_signed_headers(query).size(), query.size() + 1) << query;
    const InboundRequest req{"GET", "/b/k", query, lookup_in(headers)};
    ASSERT_FALSE(sigv4::verify_presigned(req, 1369353600, secret_for).has_value()) << query;
  }
  EXPECT_LE(track.largest(), std::size_t{64} << 10);
}

}  // namespace
}  // namespace quorv::proxy
