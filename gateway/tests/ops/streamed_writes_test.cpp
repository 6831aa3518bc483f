// Write bodies that stream into stripes through the listener: presigned and internal-token bodies
// are never read whole and never compared with a digest header; a body that fails its payload
// rule after a stripe was stored leaves no row and nothing registered, so maintenance reclaims
// the stripe; the quota weighs the data actually stored.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "support/stack_fixture.h"
#include "testing/eventually.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobOp;
using quorv::testing::BodySource;
using quorv::testing::HttpRequest;
using quorv::testing::HttpResponse;
using quorv::testing::Payload;
using quorv::testing::PayloadMode;
using quorv::testing::Prepared;
using quorv::testing::S3Request;
using quorv::testing::pattern;
using testing::ListenerStack;
using testing::must;
using testing::xml_text;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kChunk = 64 * 1024;

S3Request put_request(std::string key, std::vector<std::pair<std::string, std::string>> query = {},
                      HeaderList headers = {}) {
  S3Request r;
  r.method = "PUT";
  r.bucket = "b1";
  r.key = std::move(key);
  r.query = std::move(query);
  r.headers = std::move(headers);
  return r;
}

using quorv::testing::eventually;

class StreamedWrites : public ::testing::Test {
 protected:
  ListenerStack gw;
  quorv::testing::S3Client client = gw.client();

  std::string create_upload(const std::string& key) {
    S3Request r;
    r.method = "POST";
    r.bucket = "b1";
    r.key = key;
    r.query = {{"uploads", ""}};
    auto created = must(client.send(r));
    EXPECT_EQ(created.status, 200u) << created.body;
    return xml_text(created.body, "UploadId");
  }
  std::vector<S3MultipartPart> parts(const std::string& upload) { return gw.index().list_parts(upload).value(); }
  std::optional<S3Object> object(const std::string& key) { return gw.index().get("b1", key).value(); }
  std::uint64_t blob_puts() const { return gw.blob_server().count(BlobOp::Put); }
  bool nothing_registered() const {
    return gw.state()->inflight->active_count() == 0 && gw.state()->inflight->lingering_count() == 0;
  }
};

// The framed offset of data byte `at` of an aws-chunked body cut into kChunk chunks.
std::uint64_t framed_offset(std::uint64_t at, std::uint64_t size, bool signed_chunks) {
  const auto line = [&](std::uint64_t n) { return fmt::format("{:x}", n).size() + (signed_chunks ? 81 : 0) + 2; };
  std::uint64_t framed = 0;
  std::uint64_t start = 0;
  while (at >= start + kChunk) {
    framed += line(kChunk) + kChunk + 2;
    start += kChunk;
  }
  return framed + line(std::min<std::uint64_t>(kChunk, size - start)) + (at - start);
}

// `inner` with one byte of what it produces flipped.
BodySource flipping(BodySource inner, std::uint64_t flip) {
  return [inner = std::move(inner), flip, sent = std::uint64_t{0}](std::span<char> buf) mutable {
    const std::size_t n = inner(buf);
    if (flip >= sent && flip < sent + n) buf[flip - sent] ^= 0x01;
    sent += n;
    return n;
  };
}

// A body whose payload rule fails only after its first stripe was stored leaves no row, and its
// stripe is out of the registry of blobs being written: maintenance reclaims it.
TEST_F(StreamedWrites, FailureAfterTheFirstStripeLeavesNothing) {
  const std::string upload = create_upload("part-target");
  // The last, short chunk lies past the first stripe; its tenth byte is flipped.
  const std::string data = pattern(16 * kMiB + 36 * 1024, 3);
  const std::uint64_t flipped = 16 * kMiB + 10;
  struct Case {
    std::string name;
    PayloadMode mode;
    std::string want;
  } cases[] = {
      {"signed chunks", PayloadMode::StreamingSigned, "signature mismatch"},
      {"unsigned with a trailing checksum", PayloadMode::StreamingUnsignedTrailer, "malformed aws-chunked body"},
      {"declared digest", PayloadMode::Sha256, "payload hash mismatch (body does not match x-amz-content-sha256)"},
  };
  for (const auto& c : cases) {
    for (const bool part : {false, true}) {
      SCOPED_TRACE(c.name + (part ? ", upload part" : ", put object"));
      const S3Request r = part ? put_request("part-target", {{"partNumber", "1"}, {"uploadId", upload}})
                               : put_request("whole-target");
      const std::uint64_t puts_before = blob_puts();
      HttpResponse answer;
      if (c.mode == PayloadMode::Sha256) {
        Payload wrong;
        wrong.sha256_hex = hex_lower(sha256("another body"));
        answer = must(client.send(r, wrong, data));
      } else {
        const bool signed_chunks = c.mode == PayloadMode::StreamingSigned;
        const Prepared p = client.signer().sign(r, Payload{c.mode, {}, data.size(), kChunk});
        BodySource framed = signed_chunks
                                ? quorv::testing::signed_chunked_source(quorv::testing::view_source(data),
                                                                        *p.chunk_seed, kChunk)
                                : quorv::testing::trailer_chunked_source(quorv::testing::view_source(data), kChunk);
        HttpRequest out{p.method, p.target, p.headers, {}, {}};
        out.source = flipping(std::move(framed), framed_offset(flipped, data.size(), signed_chunks));
        answer = must(client.http().send(out));
      }
      EXPECT_EQ(answer.status, 403u) << answer.body;
      EXPECT_EQ(xml_text(answer.body, "Message"), c.want);
      EXPECT_FALSE(object("whole-target").has_value());
      EXPECT_TRUE(parts(upload).empty());
      EXPECT_TRUE(eventually([&] { return blob_puts() > puts_before; })) << "a stripe was stored before the failure";
      EXPECT_TRUE(nothing_registered());
    }
  }
}

// Presigned and internal-token bodies stream into their stripes: the first stripe is stored while
// the client still holds back the body's end. Their signature never covers the body, so a digest
// header that does not match it is no reason to refuse.
TEST_F(StreamedWrites, UnsignedPayloadsStreamWhateverTheirDigestHeader) {
  const std::string upload = create_upload("presigned-part");
  const std::string data = pattern(17 * kMiB, 4);
  const std::string wrong_digest = hex_lower(sha256("not the body"));
  struct Case {
    std::string name;
    S3Request request;
    bool presigned;
  } cases[] = {
      {"presigned", put_request("presigned"), true},
      {"presigned with a wrong digest header",
       put_request("presigned-digest", {}, {{"x-amz-content-sha256", wrong_digest}}), true},
      {"presigned part", put_request("presigned-part", {{"partNumber", "2"}, {"uploadId", upload}}), true},
      {"internal token with a wrong digest header", put_request("internal-digest"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p;
    if (c.presigned) {
      p = client.signer().presign(c.request, 3600, quorv::testing::unix_now());
    } else {
      p.method = "PUT";
      p.target = client.signer().path_of(c.request);
      p.headers = {{"host", client.signer().host_of(c.request)},
                   {"x-quorv-internal", std::string(testing::kInternalToken)},
                   {"x-quorv-project", "p1"},
                   {"x-amz-content-sha256", wrong_digest}};
    }
    p.headers.emplace_back("content-length", std::to_string(data.size()));

    // The last MiB waits until a stripe is stored: a body read whole first would never get there.
    const std::uint64_t puts_before = blob_puts();
    bool streamed = false;
    std::size_t pos = 0;
    HttpRequest out{p.method, p.target, p.headers, {}, {}};
    out.source = [&](std::span<char> buf) {
      const std::size_t hold_at = data.size() - kMiB;
      if (pos == hold_at && !streamed) streamed = eventually([&] { return blob_puts() > puts_before; });
      const std::size_t end = pos < hold_at ? hold_at : data.size();
      const std::size_t n = std::min(buf.size(), end - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    };
    const HttpResponse answer = must(client.http().send(out));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_TRUE(streamed) << "the first stripe was stored before the body ended";
    EXPECT_EQ(answer.header("etag").value_or(""), "\"" + hex_lower(md5(data)) + "\"");
    EXPECT_TRUE(nothing_registered());
  }
  const auto stored = parts(upload);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].size, static_cast<std::int64_t>(data.size()));
  for (const char* key : {"presigned", "presigned-digest", "internal-digest"}) {
    auto g = must(client.send(S3Request{"GET", "b1", key, {}, {}}));
    EXPECT_TRUE(g.body == data) << key;
  }
}

// The quota weighs the data stored, after the payload rule: an aws-chunked body's claimed decoded
// length does not count, and a body that fails its digest is refused for that, not for its size.
TEST_F(StreamedWrites, QuotaWeighsTheStoredData) {
  // Claims 1000 decoded bytes (over the bucket's quota of 100) but carries 10, padded after the
  // last chunk to the length the claim framed.
  S3Request r = put_request("claimed");
  r.bucket = "quota";
  const Prepared p = client.signer().sign(r, Payload::streaming_signed(1000, 1000));
  quorv::testing::ChunkSigner signer(*p.chunk_seed);
  const std::string data = "0123456789";
  std::string body = "a;chunk-signature=" + signer.next(data) + "\r\n" + data + "\r\n";
  body += "0;chunk-signature=" + signer.next({}) + "\r\n\r\n";
  body.resize(quorv::testing::signed_chunked_length(1000, 1000), 'x');
  const HttpResponse claimed = must(client.http().send(HttpRequest{p.method, p.target, p.headers, body, {}}));
  EXPECT_EQ(claimed.status, 200u) << claimed.body;
  EXPECT_EQ(gw.index().get("quota", "claimed").value().value_or(S3Object{}).size, 10);

  Payload wrong;
  wrong.sha256_hex = hex_lower(sha256("another body"));
  r.key = "too-big";
  const HttpResponse refused = must(client.send(r, wrong, pattern(200)));
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_EQ(xml_text(refused.body, "Code"), "AccessDenied");

  const HttpResponse over = must(client.send(r, Payload::streaming_trailer(91), pattern(91)));
  EXPECT_EQ(over.status, 413u) << over.body;
  EXPECT_TRUE(nothing_registered());
}

}  // namespace
}  // namespace quorv::gw
