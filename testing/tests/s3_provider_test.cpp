/*
 * Tests the S3 provider fixture from outside, with signed requests over HTTP and TLS, and from
 * inside, through its object store and request log. A Fixture starts one provider per test and
 * hands out clients that sign with matching or altered credentials. Most tests send a request,
 * compare the status and the XML error code, and then ask the provider directly what was stored,
 * so a refusal that still wrote something would show. Where the client would not produce the bytes
 * needed, a test signs with Signer and sends the result through HttpClient or its own TLS stream.
 */
#include "testing/s3_provider.h"

#include "base/crypto.h"
#include "testing/s3_client.h"

#include "testing/certs.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace quorv::testing {
namespace {

// A running provider with the bucket "phys" and everything needed to reach it. The constructor
// uses EXPECT because ASSERT cannot return from a constructor.
struct Fixture {
  std::unique_ptr<S3Provider> provider;
  Endpoint endpoint;
  Credentials creds;

  explicit Fixture(S3ProviderOptions options = {}) {
    // Replaces any bucket list the caller set; the other options are kept.
    options.buckets = {"phys"};
    auto started = S3Provider::start(options);
    EXPECT_TRUE(started.has_value());
    provider = std::move(*started);
    endpoint = Endpoint{"127.0.0.1", provider->port(), "", Addressing::Path};
    // Taken from the same options the provider was started with, so clients sign correctly even
    // when a test changes them.
    creds = Credentials{options.access_key, options.secret, options.region};
  }
  S3Client client(Credentials c) const { return S3Client(endpoint, std::move(c)); }
  S3Client client() const { return client(creds); }
};

// Gives the text between the Code tags, or an empty string when they are absent, so rows that
// expect success can compare with "". For "<Code>BadDigest</Code>" a is 0 and b is 15, and the 9
// characters after the 6 of the opening tag are returned.
std::string code_of(const HttpResponse& r) {
  const auto a = r.body.find("<Code>"), b = r.body.find("</Code>");
  return a == std::string::npos || b == std::string::npos ? std::string() : r.body.substr(a + 6, b - a - 6);
}

TEST(S3Provider, ChecksEverySigningForm) {
  Fixture f;
  // With chunks of 64 KiB, 200 KiB makes three full chunks and one of 8 KiB, so the streaming
  // forms also meet a short chunk.
  const std::string body = pattern(200 * 1024, 3);
  struct Case {
    const char* name;
    Credentials creds;
    Payload payload;
    unsigned status;
    const char* code;
  };
  // Each copy differs from the good credentials in one field, so the error code shows which check
  // refused it.
  Credentials wrong_secret = f.creds;
  wrong_secret.secret = "other";
  Credentials wrong_key = f.creds;
  wrong_key.access_key = "OTHER";
  Credentials wrong_region = f.creds;
  wrong_region.region = "eu-west-1";
  // The request is signed correctly over this digest, so the signature passes and the mismatch
  // appears only once the body is hashed. That is why the row expects 400 and not 403.
  Payload lying = Payload::hashed("something else");
  const Case cases[] = {
      {"digest", f.creds, Payload::hashed(body), 200, ""},
      {"unsigned", f.creds, Payload::unsigned_payload(), 200, ""},
      {"streaming signed", f.creds, Payload::streaming_signed(body.size(), 64 * 1024), 200, ""},
      {"streaming trailer", f.creds, Payload::streaming_trailer(body.size(), 64 * 1024), 200, ""},
      {"wrong secret", wrong_secret, Payload::hashed(body), 403, "SignatureDoesNotMatch"},
      {"wrong key", wrong_key, Payload::hashed(body), 403, "InvalidAccessKeyId"},
      {"wrong region", wrong_region, Payload::hashed(body), 400, "AuthorizationHeaderMalformed"},
      {"digest of other bytes", f.creds, lying, 400, "XAmzContentSHA256Mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = f.client(c.creds);
    // A key for each case, so an object stored by one cannot hide a failure in another.
    const std::string key = std::string("k/") + c.name;
    auto put = client.send({"PUT", "phys", key, {}, {}}, c.payload, body);
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    EXPECT_EQ(put->status, c.status) << put->body;
    EXPECT_EQ(code_of(*put), c.code);
    const ProviderRequest rec = f.provider->requests().back();
    // The log counts bytes as they came over the wire, which for the streaming forms includes the
    // chunk framing.
    EXPECT_EQ(rec.body_size, std::stoull(std::string(rec.header("content-length").value_or("0"))));
    // Only in these two modes is the body on the wire the same as the object; streaming wraps it
    // in chunk headers, so its digest would differ.
    if (c.payload.mode == PayloadMode::Sha256 || c.payload.mode == PayloadMode::Unsigned) {
      EXPECT_EQ(rec.body_md5_hex, hex_lower(md5(body)));
      // The log keeps only the start of a long body, up to the limit, while the digest above
      // covers all of it.
      EXPECT_TRUE(rec.body == body.substr(0, f.provider->options().record_body_limit));
    }
    const auto stored = f.provider->object("phys", key);
    if (c.status == 200) {
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(*stored == body) << "stored bytes differ";
      // The etag is that of the decoded bytes, so every signing form gives the same one.
      EXPECT_EQ(put->header("etag").value_or(""), "\"" + hex_lower(md5(body)) + "\"");
    } else {
      EXPECT_FALSE(stored.has_value());
    }
  }
}

TEST(S3Provider, ChecksSignedChunksAndPresignedRequests) {
  Fixture f;
  const std::string body = pattern(100 * 1024, 4);
  Signer signer(f.endpoint, f.creds);
  const S3Request put{"PUT", "phys", "chunked", {}, {}};
  // The signature made here is the seed from which the chunk signatures are chained. The chunk
  // size must be the same in both calls, because the declared length includes the framing.
  const Prepared p = signer.sign(put, Payload::streaming_signed(body.size(), 32 * 1024));
  std::string framed = read_all(signed_chunked_source(view_source(body), *p.chunk_seed, 32 * 1024));
  // Flipping one bit keeps the length and the framing valid, so the chunk's signature is the only
  // thing that can fail.
  framed[framed.size() / 2] ^= 1;  // a data byte of a middle chunk
  HttpClient http("127.0.0.1", f.provider->port());
  auto r = http.send(HttpRequest{p.method, p.target, p.headers, framed, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403u);
  EXPECT_EQ(code_of(*r), "SignatureDoesNotMatch");
  // An intact chunk came before the altered one, yet nothing of the object may remain.
  EXPECT_FALSE(f.provider->object("phys", "chunked"));

  // The space and the plus sign are encoded differently in paths, so signer and provider must
  // agree on the key's canonical form.
  f.provider->put_object("phys", "a b+c", "hello");
  auto client = f.client();
  auto got = client.send_presigned({"GET", "phys", "a b+c", {}, {}}, 60);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200u) << got->body;
  EXPECT_EQ(got->body, "hello");

  // Signed an hour ago and valid for 60 seconds, so it ran out 3540 seconds before it is sent.
  const Prepared expired = signer.presign({"GET", "phys", "a b+c", {}, {}}, 60, unix_now() - 3600);
  auto late = http.send(HttpRequest{expired.method, expired.target, expired.headers, {}, {}});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 403u);

  Prepared tampered = signer.presign({"GET", "phys", "a b+c", {}, {}}, 60, unix_now());
  // The query is part of what is signed, so an added parameter breaks the signature even though
  // nothing else changed.
  tampered.target += "&extra=1";
  auto bad = http.send(HttpRequest{tampered.method, tampered.target, tampered.headers, {}, {}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(code_of(*bad), "SignatureDoesNotMatch");
}

TEST(S3Provider, RefusesBodiesWithoutDeclaredLength) {
  Fixture f;
  Signer signer(f.endpoint, f.creds);
  // An unsigned payload lets the signature stand without a digest of the body, so the missing
  // length is what the provider refuses.
  const Prepared p = signer.sign({"PUT", "phys", "nolength", {}, {}}, Payload::unsigned_payload());
  HttpClient http("127.0.0.1", f.provider->port());
  // A source without content-length goes out chunked.
  auto r = http.send(HttpRequest{p.method, p.target, p.headers, {}, view_source("abc")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 411u);
  EXPECT_EQ(code_of(*r), "MissingContentLength");
  EXPECT_FALSE(f.provider->object("phys", "nolength"));

  // An empty body with its length declared is an empty object.
  auto client = f.client();
  auto empty = client.send({"PUT", "phys", "empty", {}, {}}, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 200u);
  // Comparing with an optional that holds "" tells an empty object from a missing one, which would
  // be nullopt.
  EXPECT_EQ(f.provider->object("phys", "empty"), std::optional<std::string>(""));
}

TEST(S3Provider, AnswersRanges) {
  Fixture f;
  const std::string data = "0123456789";
  f.provider->put_object("phys", "r", data);
  auto client = f.client();
  struct Case {
    const char* range;
    unsigned status;
    const char* body;
    const char* content_range;
  };
  // Both ends of a range are inclusive, so 2-4 is three bytes. An end past the object is cut to 9,
  // and a suffix longer than the object gives all of it, still as 206. Starting at 10 is past the
  // last byte and gets 416. A reversed range, several ranges or another unit are ignored, and the
  // whole object comes back with 200.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=5-2", 200, "0123456789", nullptr},
      {"bytes=1-2,4-5", 200, "0123456789", nullptr},
      {"items=1-2", 200, "0123456789", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = client.send({"GET", "phys", "r", {}, {{"range", c.range}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.status == 416) {
      EXPECT_EQ(code_of(*r), "InvalidRange");
    }
    // A null here means the header must be absent, whereas a null body above means the body is not
    // compared.
    if (c.content_range) {
      EXPECT_EQ(r->header("content-range").value_or(""), c.content_range);
    } else {
      EXPECT_FALSE(r->header("content-range"));
    }
  }
}

TEST(S3Provider, MultipartCopyAndListings) {
  Fixture f;
  auto client = f.client();
  auto created = client.send({"POST", "phys", "dir/big", {{"uploads", ""}}, {}});
  ASSERT_TRUE(created.has_value());
  const auto a = created->body.find("<UploadId>"), b = created->body.find("</UploadId>");
  ASSERT_NE(a, std::string::npos);
  // The opening tag is 10 characters long, so the id starts at a + 10.
  const std::string id = created->body.substr(a + 10, b - a - 10);
  // S3 asks for at least 5 MiB in every part but the last, so a 6 MiB part followed by 4 bytes is
  // a valid pair.
  const std::string one = pattern(6 << 20, 1), two = "tail";
  std::string complete = "<CompleteMultipartUpload>";
  Md5 all;
  int n = 0;
  // Part numbers start at 1. Each pass adds the part to the completion document with the etag the
  // provider returned, and its raw digest to the hash from which the final etag is worked out.
  for (const std::string* part : {&one, &two}) {
    ++n;
    auto r = client.send({"PUT", "phys", "dir/big", {{"partNumber", std::to_string(n)}, {"uploadId", id}}, {}},
                         Payload::unsigned_payload(), *part);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->status, 200u);
    complete += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" +
                std::string(r->header("etag").value_or("")) + "</ETag></Part>";
    const Md5Digest d = md5(*part);
    all.update(std::span<const std::uint8_t>(d));
  }
  complete += "</CompleteMultipartUpload>";
  auto parts = client.send({"GET", "phys", "dir/big", {{"uploadId", id}}, {}});
  ASSERT_TRUE(parts.has_value());
  EXPECT_NE(parts->body.find("<PartNumber>2</PartNumber>"), std::string::npos);
  auto done = client.send({"POST", "phys", "dir/big", {{"uploadId", id}}, {}}, complete);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->status, 200u) << done->body;
  // The etag's quotes appear as &quot; in the XML, and -2 is the number of parts.
  EXPECT_NE(done->body.find("&quot;" + hex_lower(all.finish()) + "-2&quot;"), std::string::npos) << done->body;
  EXPECT_EQ(f.provider->object("phys", "dir/big"), std::optional<std::string>(one + two));

  auto copied = client.send({"PUT", "phys", "dir/copy", {}, {{"x-amz-copy-source", "/phys/dir/big"}}});
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->status, 200u) << copied->body;
  f.provider->put_object("phys", "top", "x");

  // "dir/big" and "dir/copy" fold into the one entry "dir/", which fills a page of one key and
  // leaves "top" for the next.
  auto listed = client.send({"GET", "phys", "", {{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1"}}, {}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->body.find("<CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes>"), std::string::npos);
  EXPECT_NE(listed->body.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
  const auto t1 = listed->body.find("<NextContinuationToken>"), t2 = listed->body.find("</NextContinuationToken>");
  ASSERT_NE(t1, std::string::npos);
  // The opening tag is 23 characters long.
  const std::string token = listed->body.substr(t1 + 23, t2 - t1 - 23);
  auto next = client.send(
      {"GET", "phys", "", {{"list-type", "2"}, {"delimiter", "/"}, {"continuation-token", token}}, {}});
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->body.find("<Key>top</Key>"), std::string::npos) << next->body;
  // The token must lead past every key under "dir/", or the folded prefix would turn up on both
  // pages.
  EXPECT_EQ(next->body.find("dir/"), std::string::npos) << next->body;
}

// DeleteObjects as a provider that keeps objects as files reads it: the document bound by its
// Content-MD5, each key trimmed and its dot segments resolved, so that a key reaches where such a
// provider would reach.
TEST(S3Provider, DeleteObjectsReadsKeysAsAFileBackedServer) {
  Fixture f;
  S3Client client = f.client();
  const S3Request batch{"POST", "phys", "", {{"delete", ""}}};
  // The digest is taken from a separate argument, so a test can bind the document to the wrong
  // bytes. The request is copied first, which leaves batch without the header for the last check.
  const auto with_md5 = [&](std::string_view document, std::string_view md5_of) {
    S3Request r = batch;
    r.headers.emplace_back("content-md5", base64_encode(md5(md5_of)));
    return client.send(r, document);
  };
  const auto one_key = [](std::string key) { return "<Delete><Object><Key>" + key + "</Key></Object></Delete>"; };
  struct Case {
    std::string name;
    std::string key;        // as the document holds it
    std::string bucket;     // where the object the key reaches lives
    std::string object;
  };
  // Keys are resolved from inside the bucket "phys", so "a/../k" comes back to "k" and
  // "../other/secret" reaches the object "secret" in the bucket "other". Blanks go before the dot
  // segments are read, and the entity &#32; is decoded to a space before that, so it is trimmed
  // too.
  const std::vector<Case> cases = {
      {"plain", "k", "phys", "k"},
      {"blanks trimmed", " \n\tk\r\n ", "phys", "k"},
      {"dot segments", "a/../k", "phys", "k"},
      {"out of the bucket", " ../other/secret", "other", "secret"},
      {"entity blank", "&#32;../other/x", "other", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.provider->put_object(c.bucket, c.object, "data");
    const std::string document = one_key(c.key);
    auto res = with_md5(document, document);
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    EXPECT_EQ(res->status, 200u) << res->body;
    EXPECT_FALSE(f.provider->object(c.bucket, c.object).has_value());
  }
  // The cases above deleted "k", so it is put back for the two refusals, which must both leave it
  // in place.
  f.provider->put_object("phys", "k", "data");
  const std::string document = one_key("k");
  auto res = with_md5(document, "other bytes");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400u);
  EXPECT_EQ(code_of(*res), "BadDigest");
  // Sent without any Content-MD5, which has its own code, different from that of a wrong digest.
  res = client.send(batch, document);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400u);
  EXPECT_EQ(code_of(*res), "InvalidRequest");
  EXPECT_EQ(f.provider->object("phys", "k"), "data");
}

TEST(S3Provider, PlaysScriptedAnswersAndHoldsAtTheGate) {
  Fixture f;
  // Pushed answers are given out in order, one per request, in place of what the provider would
  // have said.
  f.provider->push(ProviderAnswer::error(503, "SlowDown", "slow"));
  ProviderAnswer held = ProviderAnswer::xml(200, listing_of_size("phys", 1000));
  // A held answer is not sent until release() is called, which lets the test look at a request
  // while it is still waiting.
  held.hold = true;
  f.provider->push(held);
  // The listing is made to an exact number of bytes, checked here at 16 MiB as well as at the 1000
  // used above.
  EXPECT_EQ(listing_of_size("phys", 16 << 20).size(), 16u << 20);

  auto client = f.client();
  auto first = client.send({"GET", "phys", "", {}, {}});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 503u);
  // The outer optional stays empty until send returns, and the expected inside tells whether it
  // succeeded.
  std::optional<std::expected<HttpResponse, HttpError>> second;
  // The call blocks for as long as the answer is held, so it needs a thread of its own.
  std::thread t([&] { second = client.send({"GET", "phys", "", {}, {}}); });
  EXPECT_TRUE(f.provider->wait_held(1, std::chrono::seconds(10)));
  EXPECT_FALSE(second.has_value());
  // The release has to come before the join, or the thread would wait for its answer and the test
  // for the thread. After the join, second can be read.
  f.provider->release();
  t.join();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->body.size(), 1000u);
  const auto log = f.provider->requests();
  // Requests met by scripted answers are logged like others, with the status that was sent.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].status, 200u);
  EXPECT_TRUE(log[1].header("authorization").has_value());
}

TEST(S3Provider, ServesVirtualHostsAndTls) {
  TestCa ca("provider test CA");
  const Issued leaf = ca.issue("provider", {"127.0.0.1"});
  S3ProviderOptions options;
  options.domain = "s3.fixture";
  options.cert_pem = leaf.cert_pem;
  options.key_pem = leaf.key_pem;
  Fixture f(options);
  ASSERT_TRUE(f.provider->endpoint().starts_with("https://"));

  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The test CA is added as a trusted root, and with verify_peer the handshake throws if the
  // provider's certificate does not lead to it.
  ctx.add_certificate_authority(asio::buffer(ca.cert_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
  tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), f.provider->port()});
  tls.handshake(asio::ssl::stream_base::client);

  // With virtual-host addressing the bucket is part of the host name under s3.fixture and not of
  // the path. The socket is already connected to the loopback address, so that name never has to
  // be resolved.
  Signer signer(Endpoint{"127.0.0.1", f.provider->port(), "s3.fixture", Addressing::VirtualHost}, f.creds);
  // Signs a request, sends it on the shared TLS stream and reads one response. The body is hashed
  // for the signature before it is moved into the message, and that order matters.
  const auto exchange = [&](const S3Request& req, std::string body) {
    const Prepared p = signer.sign(req, Payload::hashed(body));
    http::request<http::string_body> out(http::string_to_verb(p.method), p.target, 11);
    // The signed headers, the host among them, go out as the signer made them; any change would
    // break the signature.
    for (const auto& [k, v] : p.headers) out.set(k, v);
    out.body() = std::move(body);
    // Sets Content-Length from the body, so this must come after the body is in place.
    out.prepare_payload();
    http::write(tls, out);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> in;
    http::read(tls, buffer, in);
    return in;
  };
  const auto put = exchange({"PUT", "phys", "dir/v.txt", {}, {}}, "virtual");
  EXPECT_EQ(put.result_int(), 200u) << put.body();
  EXPECT_EQ(f.provider->object("phys", "dir/v.txt"), std::optional<std::string>("virtual"));
  const auto get = exchange({"GET", "phys", "dir/v.txt", {}, {}}, "");
  EXPECT_EQ(get.body(), "virtual");
  // The bucket is named by the host here too, so this shows that an unknown one is recognised from
  // there and gets S3's own error.
  const auto missing = exchange({"GET", "nobucket", "k", {}, {}}, "");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_NE(missing.body().find("<Code>NoSuchBucket</Code>"), std::string::npos);
}

}  // namespace
}  // namespace quorv::testing
