/*
 * Checks how a tenant's request is reshaped for the provider: splitting the path, translating a
 * copy source, choosing which headers go on and picking the body stream with its declared length,
 * and also the bucket listing answered from the catalog. The tests are tables of inputs with
 * literal results, and refusals are compared by status, code and message. The copy and listing
 * tests share the catalog built by make_catalog. The body tests feed a scripted stream to
 * build_body and, where the bytes matter, drain what comes back.
 */
#include "proxy/shaping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "test_streams.h"

namespace quorv::proxy {
namespace {

using test::drain;
using test::scripted;

TEST(SplitTarget, SplitsAfterLeadingSlashesWithoutDecoding) {
  // All leading slashes are skipped, the next slash ends the bucket, and everything after that
  // slash is the key as written. Only one separator is removed, so /photos//k has the key /k, and
  // %2F in a key does not become a slash. A path without a bucket gives two empty strings, not an
  // error.
  const std::vector<std::pair<std::string, Target>> cases = {
      {"/", {"", ""}},
      {"", {"", ""}},
      {"///", {"", ""}},
      {"/photos", {"photos", ""}},
      {"/photos/", {"photos", ""}},
      {"/photos/a/b.txt", {"photos", "a/b.txt"}},
      {"/photos//k", {"photos", "/k"}},
      {"///photos/k/", {"photos", "k/"}},
      {"/photos/a%20b%2F", {"photos", "a%20b%2F"}},
      {"photos/k", {"photos", "k"}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(split_target(path), want) << path;
}

// Two backends; "photos", "docs" and "logs" share backend a, "other" lives at b, and "twin" at
// a second record of a's id.
Catalog make_catalog() {
  CatalogFeed feed;
  feed.backends = {{"a", "https://a.test", "r", "AK", "SK"}, {"b", "https://b.test", "r", "AK", "SK"}};
  // The fields are the tenant's bucket name, its owner, the backend id and the name at the
  // provider. The key TK below shares owner p with five of these buckets; foreign belongs to q,
  // and the listing test counts on it staying out of TK's list.
  feed.buckets = {{"photos", "p", "a", "phys-photos"},
                  {"docs", "p", "a", "phys-docs"},
                  {"other", "p", "b", "phys-other"},
                  {"twin", "p", "a", "phys-twin"},
                  {"a&b", "p", "a", "amp"},
                  {"foreign", "q", "a", "phys-foreign"}};
  feed.keys = {{"TK", "secret", "p"}, {"EMPTY", "secret", "nobody"}};
  auto catalog = Catalog::from_feed(feed);
  EXPECT_TRUE(catalog.has_value());
  return std::move(*catalog);
}

TEST(TranslateCopySource, NamesTheSourceAtTheProvider) {
  const Catalog catalog = make_catalog();
  // Two names make the order of checks visible. The name missing is in this list but not in the
  // catalog, so it passes authorisation and gives 404, while foreign is in the catalog but not in
  // this list and gives 403. A key thus learns nothing about whether a bucket outside its list
  // exists.
  const std::vector<std::string> key_buckets = {"photos", "docs", "other", "twin", "missing"};
  BucketRef twin_target = *catalog.bucket("twin");
  // A target whose backend is an equal record rather than the same one still counts as the same.
  twin_target.backend = std::make_shared<const Backend>(*twin_target.backend);
  struct Case {
    std::string name, value;
    const BucketRef* target;
    std::string want;  // the result, or "status code message resource"
  };
  // Points into the local catalog, which outlives every use of it in the table.
  const BucketRef* photos = catalog.bucket("photos");
  // The trailing space is part of the expected text: the formatted error puts a space before the
  // resource, and the resource is empty here.
  const std::string kDotRefusal =
      "400 InvalidRequest an object key with a '.' or '..' path segment is not supported by this endpoint ";
  // The query is cut off before the key is checked, so /docs/k?versionId=/../x passes while
  // /docs/k/..?versionId=1 is refused. Dot segments are looked for in the decoded key: %2E%2e
  // reads as .. and a%2F..%2Fk as a/../k. The accepted result nevertheless keeps the original
  // encoding, so %2F and %3F are passed on as they came, and an encoded question mark does not
  // start a query. Names such as ... or a..b are no dot segments.
  const std::vector<Case> cases = {
      {"same backend", "/docs/a/b.txt", photos, "/phys-docs/a/b.txt"},
      {"version query dropped", "/docs/a/b.txt?versionId=3", photos, "/phys-docs/a/b.txt"},
      {"no leading slash", "docs/k", photos, "/phys-docs/k"},
      {"three leading slashes", "///docs/k", photos, "/phys-docs/k"},
      {"bare slash after the bucket", "/docs/", photos, "/phys-docs/"},
      {"nothing decoded", "/docs/a%2Fb%3Fc", photos, "/phys-docs/a%2Fb%3Fc"},
      {"within the bucket itself", "/photos/k", photos, "/phys-photos/k"},
      {"backend with the same id", "/docs/k", &twin_target, "/phys-docs/k"},
      {"only a bucket", "/docs", photos, "400 InvalidRequest x-amz-copy-source must name a bucket and a key "},
      {"empty value", "", photos, "400 InvalidRequest x-amz-copy-source must name a bucket and a key "},
      {"bucket not the key's", "/foreign/k", photos,
       "403 AccessDenied this access key is not authorised for the copy source bucket "},
      {"case differs", "/Docs/k", photos,
       "403 AccessDenied this access key is not authorised for the copy source bucket "},
      {"key's bucket missing from the catalog", "/missing/k", photos,
       "404 NoSuchBucket The specified bucket does not exist /missing"},
      {"other backend", "/other/k", photos,
       "400 InvalidRequest a copy cannot span storage backends; copy through the client instead "},
      {"dot segment", "/docs/../phys-other/k", photos, kDotRefusal},
      {"encoded dot segment", "/docs/%2E%2e/k", photos, kDotRefusal},
      {"dot segment made by an encoded slash", "/docs/a%2F..%2Fk", photos, kDotRefusal},
      {"dot segment before a version query", "/docs/k/..?versionId=1", photos, kDotRefusal},
      {"dots that are no segment", "/docs/a..b/.hidden/x/.../y", photos, "/phys-docs/a..b/.hidden/x/.../y"},
      {"dot segment only in the dropped query", "/docs/k?versionId=/../x", photos, "/phys-docs/k"},
  };
  for (const Case& c : cases) {
    auto got = translate_copy_source(c.value, key_buckets, *c.target, catalog);
    // Folds both outcomes into one string, so that accepted and refused rows share a table. The
    // error is read only when there is no value.
    const std::string text = got ? *got
                                 : fmt::format("{} {} {} {}", got.error().status, got.error().code,
                                               got.error().message, got.error().resource);
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(IsForwardable, ListedNamesAndPrefixesOnly) {
  // These mix exact names with two open-ended families, x-amz-meta- and x-amz-checksum-. The bare
  // prefix x-amz-meta- counts as a member of its family.
  for (std::string_view name :
       {"range", "expires", "if-match", "content-md5", "content-type", "cache-control", "if-none-match",
        "content-language", "if-modified-since", "content-disposition", "if-unmodified-since",
        "x-amz-storage-class", "x-amz-copy-source-range", "x-amz-copy-source-if-match",
        "x-amz-copy-source-if-none-match", "x-amz-meta-color", "x-amz-meta-", "x-amz-checksum-crc32"})
    EXPECT_TRUE(is_forwardable(name)) << name;
  // Matching is exact and in lower case, so Range is refused and callers must lower the name
  // first. The copy-source conditions are listed one by one rather than by prefix: if-match passes
  // above, if-modified-since does not. Plain x-amz-copy-source is refused too, since its value
  // names the tenant's bucket and has to be translated first.
  for (std::string_view name : {"host", "x-amz-date", "x-amz-content-sha256", "x-amz-copy-source",
                                "content-encoding", "content-length", "authorization", "Range", "x-amz-meta",
                                "x-amz-security-token", "x-amz-copy-source-if-modified-since"})
    EXPECT_FALSE(is_forwardable(name)) << name;
}

// Sets just the access key and the payload hash; everything else keeps its default. The digest may
// be left empty for kinds that carry none.
Authenticated auth_of(PayloadHash::Kind kind, std::string sha = {}) {
  Authenticated a;
  a.access_key = "TK";
  a.payload_hash = PayloadHash{kind, std::move(sha)};
  return a;
}

TEST(BuildBody, ChoosesTheBodyAndItsDeclaredLength) {
  using Hash = PayloadHash::Kind;
  using K = OutboundBody::Kind;
  // Passed to every row, including those whose kind has no use for it. It matches the five-byte
  // body, but these rows only look at the choice made and do not read the stream.
  const std::string digest = hex_lower(sha256("hello"));
  struct Case {
    std::string name;
    Hash hash;
    HeaderPairs headers;
    Operation op;
    // When true, the provider checks the digest itself, so a Sha256 body can go on as Plain
    // instead of being hashed on the way.
    bool backend_verifies;
    K want_kind;
    std::optional<std::uint64_t> want_length;
  };
  // The streaming kinds are decided first: they give Deframed with the decoded length, so 5 is
  // taken and not the 99 of the framed body, and even a decoded length of 0 stays Deframed.
  // Otherwise a positive length gives Verified for a digest to be checked here, or Plain. A length
  // of zero gives None. Copies and CreateMultipartUpload may leave the length out and still
  // declare 0, while reads and DeleteObject declare nothing, even when their length cannot be
  // parsed.
  const std::vector<Case> cases = {
      {"plain upload", Hash::Unsigned, {{"content-length", "5"}}, Operation::PutObject, false, K::Plain, 5},
      {"plus sign counts", Hash::Unsigned, {{"Content-Length", "+5"}}, Operation::UploadPart, false, K::Plain, 5},
      {"digest checked on the way", Hash::Sha256, {{"content-length", "5"}}, Operation::PutObject, false, K::Verified,
       5},
      {"provider checks the digest", Hash::Sha256, {{"content-length", "5"}}, Operation::PutObject, true, K::Plain, 5},
      {"aws-chunked", Hash::StreamingSigned, {{"x-amz-decoded-content-length", "5"}, {"content-length", "99"}},
       Operation::PutObject, false, K::Deframed, 5},
      {"aws-chunked, unsigned trailer, empty", Hash::StreamingUnsignedTrailer,
       {{"x-amz-decoded-content-length", "0"}}, Operation::UploadPart, true, K::Deframed, 0},
      {"a body on any operation goes on", Hash::Unsigned, {{"content-length", "5"}}, Operation::GetObject, false,
       K::Plain, 5},
      // Providers answer 411 to these without a declared length, so an empty one declares 0.
      {"empty PutObject", Hash::Unsigned, {{"content-length", "0"}}, Operation::PutObject, false, K::None, 0},
      {"empty UploadPart", Hash::Sha256, {{"content-length", "+0"}}, Operation::UploadPart, false, K::None, 0},
      {"empty DeleteObjects", Hash::Unsigned, {{"content-length", "0"}}, Operation::DeleteObjects, false, K::None, 0},
      {"empty Complete", Hash::Unsigned, {{"content-length", "0"}}, Operation::CompleteMultipartUpload, false,
       K::None, 0},
      {"CopyObject without a length", Hash::Unsigned, {}, Operation::CopyObject, false, K::None, 0},
      {"CreateMultipartUpload without a length", Hash::Unsigned, {}, Operation::CreateMultipartUpload, false, K::None,
       0},
      {"UploadPartCopy with length 0", Hash::Unsigned, {{"content-length", "0"}}, Operation::UploadPartCopy, false,
       K::None, 0},
      {"GetObject without a length", Hash::Unsigned, {}, Operation::GetObject, false, K::None, std::nullopt},
      {"DeleteObject with length 0", Hash::Unsigned, {{"content-length", "0"}}, Operation::DeleteObject, false,
       K::None, std::nullopt},
      {"ListObjects with a broken length", Hash::Unsigned, {{"content-length", "x"}}, Operation::ListObjects, false,
       K::None, std::nullopt},
  };
  for (const Case& c : cases) {
    auto body = build_body(scripted({"hello"}), auth_of(c.hash, digest), lookup_in(c.headers), c.op,
                           c.backend_verifies);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().message;
    EXPECT_EQ(body->kind, c.want_kind) << c.name;
    // The stream is null exactly when the kind is None, so callers may test either one.
    EXPECT_EQ(body->stream == nullptr, c.want_kind == K::None) << c.name;
    // Compares optionals: a declared length of 0 and no declared length are different results and
    // must not be mixed up.
    EXPECT_EQ(body->length, c.want_length) << c.name;
  }
}

TEST(BuildBody, RefusesBodiesWithoutALength) {
  using Hash = PayloadHash::Kind;
  struct Case {
    std::string name;
    Hash hash;
    HeaderPairs headers;
    Operation op;
    std::uint16_t status;
    std::string code;
  };
  // Parsing is strict. A trailing space, a minus sign or a no-break space after the digit makes
  // the length count as missing, and 18446744073709551616 is 2 to the power 64, one more than
  // fits. For aws-chunked bodies an ordinary Content-Length is no substitute for the decoded one,
  // the refusal is 400 instead of 411, and it applies to GetObject as well.
  const std::vector<Case> cases = {
      {"PutObject without a length", Hash::Unsigned, {}, Operation::PutObject, 411, "MissingContentLength"},
      {"trailing space is no number", Hash::Unsigned, {{"content-length", "5 "}}, Operation::UploadPart, 411,
       "MissingContentLength"},
      {"minus sign", Hash::Sha256, {{"content-length", "-1"}}, Operation::DeleteObjects, 411, "MissingContentLength"},
      {"beyond 64 bits", Hash::Unsigned, {{"content-length", "18446744073709551616"}},
       Operation::CompleteMultipartUpload, 411, "MissingContentLength"},
      {"non-ASCII byte", Hash::Unsigned, {{"content-length", "5\xC2\xA0"}}, Operation::PutObject, 411,
       "MissingContentLength"},
      {"aws-chunked without a decoded length", Hash::StreamingSigned, {{"content-length", "5"}},
       Operation::PutObject, 400, "InvalidRequest"},
      {"aws-chunked with an empty decoded length", Hash::StreamingUnsignedTrailer,
       {{"x-amz-decoded-content-length", ""}}, Operation::GetObject, 400, "InvalidRequest"},
  };
  for (const Case& c : cases) {
    // No digest is given, even for the Sha256 row, because the length is refused before a digest
    // could matter.
    auto body = build_body(scripted({"hello"}), auth_of(c.hash), lookup_in(c.headers), c.op, false);
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_EQ(body.error().status, c.status) << c.name;
    EXPECT_EQ(body.error().code, c.code) << c.name;
  }
  // The two messages are compared in full here, while the table above checks just status and code.
  // With no headers at all, the payload kind alone decides which one is returned.
  auto missing = build_body(scripted({}), auth_of(Hash::Unsigned), lookup_in({}), Operation::PutObject, false);
  EXPECT_EQ(missing.error().message, "a request with a body must declare Content-Length");
  auto chunked = build_body(scripted({}), auth_of(Hash::StreamingSigned), lookup_in({}), Operation::PutObject, false);
  EXPECT_EQ(chunked.error().message, "an aws-chunked body requires x-amz-decoded-content-length");
}

// The chosen stream really is the tenant's body, checked or deframed.
TEST(BuildBody, StreamsCarryTheTenantsBytes) {
  using Hash = PayloadHash::Kind;
  const HeaderPairs five = {{"content-length", "5"}};
  // The body arrives in two pieces, and the drained bytes must join to hello in the same order.
  auto plain = build_body(scripted({"hel", "lo"}), auth_of(Hash::Unsigned), lookup_in(five), Operation::PutObject,
                          false);
  EXPECT_EQ(drain(*plain->stream).bytes(), "hello");

  // The digest belongs to another text of the same length, so the length agrees and the digest
  // alone is at fault. Building the body still succeeds; the mismatch shows up as a stream error
  // while the body is read, so whoever sends it must watch for one.
  auto checked = build_body(scripted({"hello"}), auth_of(Hash::Sha256, hex_lower(sha256("other"))), lookup_in(five),
                            Operation::PutObject, false);
  EXPECT_TRUE(drain(*checked->stream).error.has_value());

  const HeaderPairs decoded = {{"x-amz-decoded-content-length", "5"}};
  // The framed body is 15 bytes on the wire: a chunk of five bytes and the closing empty chunk.
  // The tenant's five bytes are all that may come out, matching the declared length.
  auto deframed = build_body(scripted({"5\r\nhello\r\n0\r\n\r\n"}), auth_of(Hash::StreamingUnsignedTrailer),
                             lookup_in(decoded), Operation::PutObject, false);
  const auto out = drain(*deframed->stream);
  EXPECT_FALSE(out.error.has_value()) << *out.error;
  EXPECT_EQ(out.bytes(), "hello");
}

TEST(ListBuckets, ListsTheKeysCatalogBuckets) {
  const Catalog catalog = make_catalog();
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Owner><ID>quorv</ID>"
      "<DisplayName>quorv</DisplayName></Owner><Buckets>";
  const std::string tail = "</Buckets></ListAllMyBucketsResult>";
  // Inserts the name as given, so callers pass it already escaped. The creation date is the same
  // fixed value for every bucket.
  const auto entry = [](std::string_view name) {
    return fmt::format("<Bucket><Name>{}</Name><CreationDate>1970-01-01T00:00:00.000Z</CreationDate></Bucket>", name);
  };

  // This key is built by hand instead of taken from the catalog, so it can name a bucket the
  // catalog lacks. That name is left out of the listing without an error, and the ampersand in the
  // other one must be escaped.
  const BufferedResponse r = list_buckets(catalog.buckets, TenantKey{"TK", "s", {"a&b", "missing"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, head + entry("a&amp;b") + tail);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "application/xml"}));
  EXPECT_EQ(r.headers[1].first, "x-amz-request-id");
  // The request id is compared by length alone, as its value is not known in advance.
  EXPECT_EQ(r.headers[1].second.size(), 16u);

  // A key without buckets still gets a complete document with an empty list. The next line gives
  // the same result for names that match nothing, where PHOTOS shows that case counts.
  EXPECT_EQ(list_buckets(catalog.buckets, TenantKey{"E", "s", {}}).body, head + tail);
  EXPECT_EQ(list_buckets(catalog.buckets, TenantKey{"E", "s", {"missing", "PHOTOS"}}).body, head + tail);

  // Catalog order, whatever it is: every bucket of the key exactly once.
  const TenantKey& tk = *catalog.key("TK");
  const std::string all = list_buckets(catalog.buckets, tk).body;
  for (const std::string& name : tk.buckets) {
    // Escaped as the listing does it, or the search for a&b would miss its entry.
    const std::string one = entry(xml_escape(name));
    EXPECT_NE(all.find(one), std::string::npos) << name;
    // The first and last positions are equal only if the entry occurs once, so this rules out
    // duplicates without depending on the order.
    EXPECT_EQ(all.find(one), all.rfind(one)) << name;
  }
  // The bucket is in the catalog but belongs to another owner, so finding it would mean that the
  // listing ignores the key's own list.
  EXPECT_EQ(all.find("foreign"), std::string::npos);
}

}  // namespace
}  // namespace quorv::proxy
