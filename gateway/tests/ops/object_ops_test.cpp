// The object operations through the whole listener: PUT and GET round trips across stripe
// boundaries, ranges, anonymous reads, quotas, the listings and their paging.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "gateway/ops/list_objects.h"
#include "support/http_test_util.h"
#include "support/sign_util.h"
#include "support/stack_fixture.h"

namespace quorv::gw {
namespace {

using quorv::testing::HttpRequest;
using quorv::testing::HttpResponse;
using quorv::testing::Payload;
using quorv::testing::S3Client;
using quorv::testing::S3Request;
using quorv::testing::pattern;
using testing::ListenerStack;
using testing::must;

// Leaving the key empty addresses the bucket itself, and an empty bucket as well addresses the
// service, as the bucket listing test does.
S3Request req(std::string method, std::string bucket, std::string key = {},
              std::vector<std::pair<std::string, std::string>> query = {}, HeaderList headers = {}) {
  S3Request r;
  r.method = std::move(method);
  r.bucket = std::move(bucket);
  r.key = std::move(key);
  r.query = std::move(query);
  r.headers = std::move(headers);
  return r;
}

// The status is not checked here, since several callers expect a refusal.
HttpResponse put(S3Client& c, std::string bucket, std::string key, std::string_view body) {
  return must(c.send(req("PUT", std::move(bucket), std::move(key)), body));
}

class ObjectOps : public ::testing::Test {
 protected:
  // Must stay declared before client, which is initialised from it; members are also destroyed in
  // reverse order, so the client goes first.
  ListenerStack gw;
  S3Client client = gw.client();

  // Rows written straight into the index, for listings over many keys.
  void put_rows(const std::string& bucket, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      S3Object row = S3Object::written_now(bucket, key, 3, "e", "", {});
      // One constant replaces the time of writing, so listings do not vary with the clock.
      row.created_at = 1'700'000'000'000'000'000;
      // ASSERT needs a function returning void, and it leaves only this helper, not the test that
      // called it.
      ASSERT_TRUE(gw.run(gw.index().put(row)));
    }
  }
  std::string list(const std::string& bucket, std::vector<std::pair<std::string, std::string>> query) {
    auto r = must(client.send(req("GET", bucket, {}, std::move(query))));
    // EXPECT and not ASSERT, because this function returns a value. On a failed status the error
    // body is still returned and printed.
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
  }
};

// Counts occurrences by restarting one character after each hit, so overlapping ones count too:
// "aa" occurs twice in "aaa". Tags are passed with their closing bracket, so "<Part>" does not
// also count "<PartNumber>".
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(ObjectOps, PutAndGetAcrossStripeBoundaries) {
  struct Case {
    std::size_t size;
    // Stripes hold up to 16 MiB (16777216 bytes). An empty object has none, exactly 16 MiB fills
    // one, and one byte more opens a second stripe of length 1.
    std::size_t stripes;
  } cases[] = {{0, 0}, {1, 1}, {16u << 20, 1}, {(16u << 20) + 1, 2}};
  for (const auto& c : cases) {
    const std::string body = pattern(c.size);
    const std::string key = fmt::format("obj-{}", c.size);
    auto p = put(client, "b1", key, body);
    ASSERT_EQ(p.status, 200u) << p.body;
    const std::string etag = hex_lower(md5(body));
    EXPECT_EQ(p.header("etag").value_or(""), "\"" + etag + "\"");
    auto row = gw.index().get("b1", key);
    // The outer test says the lookup worked, the inner one that it found a row; both are needed
    // before the row is dereferenced.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->manifest().size(), c.stripes) << c.size;
    if (c.stripes == 2) {
      EXPECT_EQ((*row)->manifest()[1].len, 1u);
    }
    EXPECT_EQ((*row)->content_type, "application/octet-stream");

    auto g = must(client.send(req("GET", "b1", key)));
    EXPECT_EQ(g.status, 200u);
    EXPECT_EQ(g.header("content-length").value_or(""), std::to_string(c.size));
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping bodies of 16 MiB into the test
    // output.
    EXPECT_TRUE(g.body == body) << c.size;

    auto h = must(client.send(req("HEAD", "b1", key)));
    EXPECT_EQ(h.status, 200u);
    EXPECT_EQ(h.header("content-length").value_or(""), std::to_string(c.size)) << "HEAD announces the GET's length";
    EXPECT_EQ(h.header("etag").value_or(""), "\"" + etag + "\"");
  }
  EXPECT_EQ(gw.state()->inflight->active_count(), 0u) << "registrations settle once rows are recorded";
}

TEST_F(ObjectOps, PayloadModes) {
  const std::string body = pattern(200000);
  struct Case {
    std::string name;
    Payload payload;
  } cases[] = {
      {"unsigned", Payload::unsigned_payload()},
      {"aws-chunked signed", Payload::streaming_signed(body.size(), 65536)},
      {"aws-chunked trailer", Payload::streaming_trailer(body.size(), 65536)},
  };
  // Each mode overwrites the same key with the same bytes. The ETag is the MD5 of the plain body,
  // so chunk framing that leaked into the hash or the stored data would show up here.
  for (const auto& c : cases) {
    auto p = must(client.send(req("PUT", "b1", "mode"), c.payload, body));
    ASSERT_EQ(p.status, 200u) << c.name << ": " << p.body;
    EXPECT_EQ(p.header("etag").value_or(""), "\"" + hex_lower(md5(body)) + "\"") << c.name << ": decoded data hashed";
    auto g = must(client.send(req("GET", "b1", "mode")));
    EXPECT_TRUE(g.body == body) << c.name;
  }
  // A declared digest that the streamed body does not match records nothing.
  const auto before = gw.index().get("b1", "mode");
  Payload wrong;
  // The declared digest belongs to other text than the body sent, so the mismatch can only be
  // established once the body has been hashed.
  wrong.sha256_hex = hex_lower(sha256("something else"));
  auto bad = must(client.send(req("PUT", "b1", "mode"), wrong, "short body"));
  EXPECT_EQ(bad.status, 403u) << bad.body;
  // Compares the whole lookup result: the row from the last loop pass must be neither replaced nor
  // removed by the refused PUT.
  EXPECT_EQ(gw.index().get("b1", "mode"), before);
  // A refused upload must give up its in-flight registration just as a successful one does.
  EXPECT_EQ(gw.state()->inflight->active_count(), 0u);
}

TEST_F(ObjectOps, RangesOnATenByteObject) {
  ASSERT_EQ(put(client, "b1", "ten", "0123456789").status, 200u);
  ASSERT_EQ(put(client, "b1", "empty", "").status, 200u);
  struct Case {
    std::string key, range;
    unsigned status;
    std::string body, content_range;
  } cases[] = {
      {"ten", "bytes=0-", 206, "0123456789", "bytes 0-9/10"},
      {"ten", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"ten", "bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"ten", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"ten", "bytes=0-1,5-6", 206, "01", "bytes 0-1/10"},
      {"ten", "bytes=10-", 416, "", "bytes */10"},
      {"ten", "bytes=-0", 416, "", "bytes */10"},
      {"ten", "bytes=5-3", 416, "", "bytes */10"},
      {"ten", "bytes=a-", 200, "0123456789", ""},
      {"ten", "items=0-1", 200, "0123456789", ""},
      {"empty", "bytes=0-", 416, "", "bytes */0"},
      {"empty", "bytes=-1", 416, "", "bytes */0"},
  };
  // For a 200 the expected content-range is empty, which value_or makes equal to the header being
  // absent.
  for (const auto& c : cases) {
    auto r = must(client.send(req("GET", "b1", c.key, {}, {{"range", c.range}})));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range").value_or(""), c.content_range) << c.range;
  }
  // HEAD ignores the range: it answers 200 with the full length and no content-range.
  auto h = must(client.send(req("HEAD", "b1", "ten", {}, {{"range", "bytes=0-1"}})));
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.header("content-length").value_or(""), "10");
  EXPECT_FALSE(h.header("content-range"));
  // No range can be satisfied on an empty object, but a plain GET of it still succeeds.
  auto e = must(client.send(req("GET", "b1", "empty")));
  EXPECT_EQ(e.status, 200u);
  EXPECT_EQ(e.header("content-length").value_or(""), "0");
}

TEST_F(ObjectOps, ResponseHeaders) {
  auto p = must(client.send(req("PUT", "b1", "doc", {}, {{"content-type", "text/plain"}}), "hello"));
  ASSERT_EQ(p.status, 200u);
  // The query value holds quotes and a space, so it also checks that the value survives encoding
  // and comes back unchanged as a header.
  auto g = must(client.send(req("GET", "b1", "doc", {{"response-content-disposition", "attachment; filename=\"a b.txt\""}})));
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(g.header("content-type").value_or(""), "text/plain");
  EXPECT_EQ(g.header("content-disposition").value_or(""), "attachment; filename=\"a b.txt\"");
  EXPECT_EQ(g.header("accept-ranges").value_or(""), "bytes");
  EXPECT_TRUE(g.header("last-modified"));
  // The fixed order of the object headers.
  std::vector<std::string> names;
  for (const auto& [k, v] : g.headers) names.push_back(k);
  const std::vector<std::string> order = {"etag", "content-type", "accept-ranges", "last-modified", "content-length",
                                          "content-disposition"};
  std::size_t at = 0;
  for (const auto& n : names) {
    // Looks for the expected names as a subsequence: other headers may stand between them, but a
    // swap stalls the counter. If content-type came before etag, only etag would match, and the
    // count would end at 1 instead of 6. The bounds check stops reading order once all six are
    // found.
    if (at < order.size() && iequals_ascii(n, order[at])) ++at;
  }
  EXPECT_EQ(at, order.size());

  auto hb = must(client.send(req("HEAD", "b1")));
  EXPECT_EQ(hb.status, 200u);
  EXPECT_EQ(must(client.send(req("HEAD", "nope"))).status, 404u);
  EXPECT_EQ(must(client.send(req("GET", "b1", "missing"))).status, 404u);
}

TEST_F(ObjectOps, AnonymousReadsOnlyOnPublicBuckets) {
  ASSERT_EQ(put(client, "pub", "index.html", "<p>hi</p>").status, 200u);
  ASSERT_EQ(put(client, "b1", "secret", "s").status, 200u);
  // This client sends the requests as built below, with no Authorization header.
  auto http = gw.http();
  struct Case {
    std::string target;
    // On a public bucket a missing key is an honest 404. On a private one, missing and existing
    // keys both get 403, as does an unknown bucket, so an anonymous caller cannot tell which names
    // exist.
    unsigned status;
  } cases[] = {{"/pub/index.html", 200}, {"/pub/missing", 404}, {"/b1/secret", 403}, {"/b1/missing", 403},
               {"/unknown/x", 403}};
  for (const auto& c : cases) {
    HttpRequest r;
    r.target = c.target;
    r.headers = {{"host", "127.0.0.1"}};
    auto got = must(http.send(r));
    EXPECT_EQ(got.status, c.status) << c.target << " " << got.body;
    if (c.status == 403) {
      EXPECT_NE(got.body.find("AccessDenied"), std::string::npos);
    }
  }
}

TEST_F(ObjectOps, QuotaCountsUsageAndOverwrites) {
  // The expected answers imply a limit of 100 bytes on this bucket, of which this object uses 60.
  // Adding 41 makes 101 and is refused; adding 40 makes exactly 100 and is accepted.
  ASSERT_EQ(put(client, "quota", "a", pattern(60)).status, 200u);
  auto over = put(client, "quota", "b", pattern(41));
  EXPECT_EQ(over.status, 413u);
  EXPECT_NE(over.body.find("QuotaExceeded"), std::string::npos);
  EXPECT_EQ(put(client, "quota", "b", pattern(40)).status, 200u) << "reaching the quota exactly";
  // Counted as 100 + 1 = 101, although replacing the 60-byte object would leave only 41 bytes in
  // use.
  EXPECT_EQ(put(client, "quota", "a", pattern(1)).status, 413u) << "the replaced row still counts";
  // Also for a body whose length is known only after decoding.
  EXPECT_EQ(must(client.send(req("PUT", "quota", "c"), Payload::streaming_signed(1), "x")).status, 413u);
  // Neither the accepted nor the refused uploads may stay registered as in flight.
  EXPECT_EQ(gw.state()->inflight->active_count(), 0u);
}

TEST_F(ObjectOps, ManagedBucketRefusesTenantWrites) {
  // The tenant's credentials are valid here, so the 403 is about the bucket; the next bucket name
  // gets 404 instead.
  EXPECT_EQ(put(client, "managed", "k", "x").status, 403u);
  EXPECT_EQ(put(client, "other", "k", "x").status, 404u);
}

TEST_F(ObjectOps, BlobLostMidStreamCutsTheBodyShort) {
  // 16 MiB plus 10 bytes gives a full first stripe and a second one of 10 bytes, so the last 5
  // bytes lie wholly in the second.
  const std::string body = pattern((16u << 20) + 10);
  ASSERT_EQ(put(client, "b1", "big", body).status, 200u);
  auto row = gw.index().get("b1", "big");
  ASSERT_TRUE(row && *row);
  // Taken before the blob is erased, because the erase below needs the second entry's placement
  // and blob id.
  const auto manifest = (*row)->manifest();
  ASSERT_EQ(manifest.size(), 2u);
  // A range inside the second stripe reads only that stripe.
  gw.blob_server().clear_requests();
  const auto gets = gw.blob_server().count(quorv::testing::BlobOp::Get);
  auto tail = must(client.send(req("GET", "b1", "big", {}, {{"range", "bytes=-5"}})));
  EXPECT_EQ(tail.body, body.substr(body.size() - 5));
  // Compares against the count taken just before, so only the ranged read is measured. Two fetches
  // would mean the first stripe was read for nothing.
  EXPECT_EQ(gw.blob_server().count(quorv::testing::BlobOp::Get) - gets, 1u);

  // Only the blob goes; the index row stays, so the next GET still finds the object and starts
  // answering with 200.
  gw.blob_server().erase(manifest[1].pg, manifest[1].blob);
  auto r = client.send(req("GET", "b1", "big"));
  // The head went out with the full length; the connection ends after the first stripe.
  if (r) {
    // The client may report the cut as a response with fewer bytes or as an error, and either is
    // accepted. A full-sized body is not.
    EXPECT_LT(r->body_size, body.size());
  } else {
    SUCCEED() << r.error().to_string();
  }
}

TEST_F(ObjectOps, ListObjectsCases) {
  // With "/" as delimiter these four keys become three entries in order: prefix a/, key b, prefix
  // c/. KeyCount is therefore 3, since prefixes count as well as keys, and max-keys 2 stops after
  // a/ and b.
  put_rows("b1", {"a/1", "a/2", "b", "c/x"});
  struct Case {
    std::string name;
    // A page that ends on a prefix gives a marker of that prefix plus U+10FFFF, the highest code
    // point. It sorts after a/1 and a/2, so the next page skips the whole group and starts at b.
    // Without a delimiter the marker is a plain key, and listing resumes strictly after it.
    std::vector<std::pair<std::string, std::string>> query;
    // Continuation tokens are the hex of the last key returned: 62 is "b", and 612f32 is "a/2",
    // the second key of a page of two. "zz" is not hex, so start-after decides the position, yet
    // the token is still echoed.
    std::vector<std::string> present;
    // Text that must not appear, either entries outside the page or elements of the other list
    // version: NextMarker is left out when nothing is truncated, and KeyCount belongs to version
    // 2.
    std::vector<std::string> absent;
  } cases[] = {
      {"delimiter v1",
       {{"delimiter", "/"}},
       {"<Contents><Key>b</Key>", "<CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>c/</Prefix>",
        "<IsTruncated>false</IsTruncated>", "<Marker></Marker>", "<MaxKeys>1000</MaxKeys>"},
       {"NextMarker", "KeyCount"}},
      {"delimiter v2", {{"list-type", "2"}, {"delimiter", "/"}}, {"<KeyCount>3</KeyCount>"}, {"<Marker>"}},
      {"delimiter max-keys 2",
       {{"delimiter", "/"}, {"max-keys", "2"}},
       {"<IsTruncated>true</IsTruncated>", "<NextMarker>b</NextMarker>", "<Prefix>a/</Prefix>"},
       {"<Prefix>c/</Prefix>"}},
      {"delimiter max-keys 1",
       {{"delimiter", "/"}, {"max-keys", "1"}},
       {"<NextMarker>a/\xF4\x8F\xBF\xBF</NextMarker>"},
       {"<Key>b</Key>"}},
      {"marker inside a prefix group",
       {{"delimiter", "/"}, {"marker", "a/\xF4\x8F\xBF\xBF"}},
       {"<Key>b</Key>", "<Prefix>c/</Prefix>"},
       {"<Prefix>a/</Prefix>"}},
      {"marker a/1 without delimiter", {{"marker", "a/1"}}, {"<Key>a/2</Key>", "<Key>c/x</Key>"}, {"<Key>a/1</Key>"}},
      {"continuation token", {{"list-type", "2"}, {"continuation-token", "62"}}, {"<Key>c/x</Key>", "<ContinuationToken>62</ContinuationToken>"}, {"<Key>b</Key>"}},
      {"v2 truncated",
       {{"list-type", "2"}, {"max-keys", "2"}},
       {"<NextContinuationToken>612f32</NextContinuationToken>"},
       {"<Key>b</Key>"}},
      {"unusable token falls back to start-after",
       {{"list-type", "2"}, {"continuation-token", "zz"}, {"start-after", "b"}},
       {"<Key>c/x</Key>", "<ContinuationToken>zz</ContinuationToken>", "<StartAfter>b</StartAfter>"},
       {"<Key>b</Key>"}},
      {"max-keys 0", {{"max-keys", "0"}}, {"<IsTruncated>true</IsTruncated>", "<NextMarker></NextMarker>", "<MaxKeys>0</MaxKeys>"}, {"<Contents>"}},
      {"max-keys 5000", {{"max-keys", "5000"}}, {"<MaxKeys>1000</MaxKeys>"}, {}},
      {"prefix with earlier marker", {{"prefix", "c"}, {"marker", "a"}}, {"<Key>c/x</Key>"}, {"<Key>b</Key>"}},
  };
  // The bounds of max-keys are covered too: 5000 is reported as 1000, and 0 returns no entries but
  // still says truncated, with an empty NextMarker. A marker that sorts before the prefix does not
  // let keys outside the prefix in.
  for (const auto& c : cases) {
    const std::string body = list("b1", c.query);
    for (const auto& p : c.present) EXPECT_NE(body.find(p), std::string::npos) << c.name << " lacks " << p << "\n" << body;
    for (const auto& a : c.absent) EXPECT_EQ(body.find(a), std::string::npos) << c.name << " has " << a << "\n" << body;
  }
}

TEST_F(ObjectOps, ListObjectsEncodingAndManyKeys) {
  put_rows("b1", {"a b/c"});
  // URL encoding applies to the slash as well as the space, so "/" turns into %2F.
  const std::string enc = list("b1", {{"encoding-type", "url"}});
  EXPECT_NE(enc.find("<Key>a%20b%2Fc</Key>"), std::string::npos) << enc;
  EXPECT_NE(enc.find("<EncodingType>url</EncodingType>"), std::string::npos);
  // The value is case-sensitive: "URL" is not taken as "url", and keys come back unencoded.
  const std::string plain = list("b1", {{"encoding-type", "URL"}});
  EXPECT_NE(plain.find("<Key>a b/c</Key>"), std::string::npos);

  std::vector<std::string> keys;
  // Zero padding makes byte order equal numeric order, from k00000 to k01004, which the page
  // boundary below relies on.
  for (int i = 0; i < 1005; ++i) keys.push_back(fmt::format("k{:05}", i));
  put_rows("b1", keys);
  const std::string first = list("b1", {{"list-type", "2"}, {"prefix", "k"}});
  EXPECT_EQ(count_of(first, "<Contents>"), 1000u);
  EXPECT_NE(first.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
  // The first page holds indexes 0 to 999, so its last key is k00999 and the token must encode
  // that one.
  const std::string token = encode_continuation_token("k00999");
  EXPECT_NE(first.find("<NextContinuationToken>" + token + "</NextContinuationToken>"), std::string::npos);
  const std::string second = list("b1", {{"list-type", "2"}, {"prefix", "k"}, {"continuation-token", token}});
  // Resuming strictly after k00999 leaves k01000 to k01004. Six would mean the boundary key was
  // repeated, four that one was lost.
  EXPECT_EQ(count_of(second, "<Contents>"), 5u);
  EXPECT_NE(second.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
  // Grouping across pages: one common prefix for all of them.
  const std::string grouped = list("b1", {{"delimiter", "0"}, {"prefix", "k"}, {"max-keys", "2"}});
  // In every key starting with k the next character is 0, so all 1005 collapse into the prefix
  // "k0". That fills one of the two places on the page, and the listing must look past the whole
  // group to know that nothing follows.
  EXPECT_EQ(count_of(grouped, "<CommonPrefixes>"), 1u) << grouped;
  EXPECT_NE(grouped.find("<IsTruncated>false</IsTruncated>"), std::string::npos) << grouped;
}

TEST_F(ObjectOps, ListBucketsDates) {
  // An empty bucket name sends the request to the service root, which lists buckets.
  auto r = must(client.send(req("GET", "")));
  ASSERT_EQ(r.status, 200u) << r.body;
  // Matches the whole Bucket element, so a date printed for one bucket cannot satisfy the check
  // for another.
  EXPECT_NE(r.body.find("<Bucket><Name>b1</Name><CreationDate>2023-11-14T22:13:20.000Z</CreationDate></Bucket>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<Bucket><Name>pub</Name><CreationDate>1970-01-01T00:00:00.000Z</CreationDate></Bucket>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<ID>p1</ID><DisplayName>p1</DisplayName>"), std::string::npos);
}

TEST_F(ObjectOps, ListPartsAndUploads) {
  // The upload and its parts are written straight into the index, so the listing is tested without
  // sending any part data.
  S3MultipartUpload upload;
  upload.id = "up1";
  upload.bucket = "b1";
  upload.key = "big";
  upload.created_at = 1'700'000'000'000'000'000;
  ASSERT_TRUE(gw.run(gw.index().put_upload(upload)));
  for (int n = 1; n <= 3; ++n) {
    S3MultipartPart part;
    part.upload_id = "up1";
    part.part_number = n;
    part.etag = fmt::format("etag{}", n);
    part.size = 100 * n;
    // The row id is derived from the same upload id and number as the fields above; keep the three
    // in step when changing them.
    part.id = S3MultipartPart::pid("up1", n);
    ASSERT_TRUE(gw.run(gw.index().put_part(part)));
  }
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<int> parts;
    // The marker is the number of the last part listed, and it is given even when nothing is left.
    // After marker 1 with max-parts 1, only part 2 is listed, so next is 2 and part 3 makes the
    // answer truncated. With max-parts 0 no part is listed and it stays at 0.
    std::string next;
    bool truncated;
  } cases[] = {
      {{}, {1, 2, 3}, "3", false},
      {{{"part-number-marker", "1"}, {"max-parts", "1"}}, {2}, "2", true},
      {{{"max-parts", "0"}}, {}, "0", true},
  };
  for (const auto& c : cases) {
    auto q = c.query;
    q.insert(q.begin(), {"uploadId", "up1"});
    auto r = must(client.send(req("GET", "b1", "big", q)));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(count_of(r.body, "<Part>"), c.parts.size()) << r.body;
    for (int n : c.parts) EXPECT_NE(r.body.find(fmt::format("<PartNumber>{}</PartNumber>", n)), std::string::npos);
    EXPECT_NE(r.body.find("<NextPartNumberMarker>" + c.next + "</NextPartNumberMarker>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.truncated ? "<IsTruncated>true" : "<IsTruncated>false"), std::string::npos);
  }
  // The upload id exists but belongs to key "big", so asking for it under another key is answered
  // as not found.
  EXPECT_EQ(must(client.send(req("GET", "b1", "other", {{"uploadId", "up1"}}))).status, 404u);

  auto u = must(client.send(req("GET", "b1", {}, {{"uploads", ""}})));
  ASSERT_EQ(u.status, 200u) << u.body;
  EXPECT_NE(u.body.find("<Upload><Key>big</Key><UploadId>up1</UploadId>"), std::string::npos) << u.body;
  // The prefix filters uploads by key; "big" does not start with "zzz", so the list is empty.
  auto none = must(client.send(req("GET", "b1", {}, {{"uploads", ""}, {"prefix", "zzz"}})));
  EXPECT_EQ(count_of(none.body, "<Upload>"), 0u);
}

// A write refused for who sent it is answered before its body is read: no 100 Continue, and the
// connection closes since the body was announced. Whatever the body would have been (a batch
// delete, a completion, a buffered PUT), it cannot change the answer.
TEST_F(ObjectOps, RefusalsThatDoNotNeedTheBodyComeBeforeIt) {
  // Announces 1000 body bytes that the test never sends, so an answer can only come if the gateway
  // decides from the head alone.
  const std::string expect = "Host: s3.test\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n";
  // Appended directly to an access key, hence the leading slash: together they form the Credential
  // field and the rest of the header.
  const std::string scope = "/20240101/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, Signature=00";
  struct Case {
    std::string name;
    // Request line and headers, each ending in CRLF, but without the blank line that closes the
    // head; the loop adds it.
    std::string head;
    std::string text;  // in the answer's body
  } cases[] = {
      {"no credentials", "PUT /b1/k HTTP/1.1\r\n" + expect, "missing Authorization header"},
      {"no credentials, batch delete",
       "POST /b1?delete HTTP/1.1\r\nHost: s3.test\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n",
       "missing Authorization header"},
      {"no credentials, completion", "POST /b1/k?uploadId=u1 HTTP/1.1\r\n" + expect, "missing Authorization header"},
      {"unsupported scheme", "PUT /b1/k HTTP/1.1\r\n" + expect + "Authorization: AWS AKTENANT:c2ln\r\n",
       "malformed Authorization header"},
      {"malformed credential",
       "PUT /b1/k HTTP/1.1\r\n" + expect + "Authorization: AWS4-HMAC-SHA256 Credential=AKTENANT/x, Signature=00\r\n",
       "malformed Authorization header"},
      {"unknown access key",
       "PUT /b1/k HTTP/1.1\r\n" + expect + "x-amz-date: 20240101T000000Z\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AKNOBODY" +
           scope + "\r\n",
       "InvalidAccessKeyId"},
      {"no x-amz-date", "PUT /b1/k HTTP/1.1\r\n" + expect + "Authorization: AWS4-HMAC-SHA256 Credential=AKTENANT" + scope + "\r\n",
       "missing x-amz-date"},
      {"expired presigned URL",
       "PUT " + testing::presign("PUT", "/b1/k", testing::kTenantKey, testing::kTenantSecret) + " HTTP/1.1\r\n" + expect,
       "signature mismatch"},
      {"internal token without a project", "POST /b1?delete HTTP/1.1\r\n" + expect + "x-quorv-internal: internal-tok\r\n",
       "internal request missing project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, since the gateway is expected to close it after
    // answering.
    testing::RawClient raw(gw.port());
    raw.send(c.head + "\r\n");
    boost::system::error_code ec;
    auto answer = raw.read(ec);
    ASSERT_FALSE(ec) << ec.message();
    // This is the first answer read from the connection, so a 100 Continue sent ahead of the
    // refusal would fail here.
    EXPECT_EQ(answer.result_int(), 403);
    EXPECT_NE(answer.body().find(c.text), std::string::npos) << answer.body();
    // Were the connection kept open, the bytes of the announced body could be mistaken for the
    // next request.
    EXPECT_TRUE(raw.closed_by_peer());
  }
}

}  // namespace
}  // namespace quorv::gw
