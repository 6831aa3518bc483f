#include "proxy/catalog.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <sstream>

namespace quorv::proxy {
namespace {

constexpr std::string_view kBackend =
    R"({"id":"b1","endpoint":"https://s3.example.test/","region":"eu-1","accessKey":"PAK","secretKey":"PSECRET"})";

std::string doc(std::string_view backends, std::string_view buckets, std::string_view keys) {
  return fmt::format(R"({{"backends":[{}],"buckets":[{}],"keys":[{}]}})", backends, buckets, keys);
}

std::string bucket(std::string_view name, std::string_view project, std::string_view backend,
                   std::string_view physical) {
  return fmt::format(R"({{"name":"{}","project":"{}","backend":"{}","physicalName":"{}"}})", name, project, backend,
                     physical);
}

// Reads and builds; the text of whichever step refused, or empty on success.
std::string refusal(const std::string& text) {
  auto feed = parse_feed(text);
  if (!feed) return "unreadable: " + feed.error().message;
  auto catalog = Catalog::from_feed(*feed);
  return catalog ? std::string() : to_string(catalog.error());
}

TEST(FeedDocument, ReadsAndRefusesAsAWhole) {
  const std::string good_bucket = bucket("photos", "p1", "b1", "phys-photos");
  struct Case {
    std::string name;
    std::string text;
    std::string expect;  // "" = accepted; "unreadable: <reader message>" or the CatalogError text
  };
  const std::vector<Case> cases = {
      {"good", doc(kBackend, good_bucket, R"({"accessKey":"AK","secret":"S","project":"p1"})"), ""},
      {"empty arrays", doc("", "", ""), ""},
      {"unlisted members ignored, even repeated",
       R"({"backends":[],"x":1,"x":null,"buckets":[],"keys":[{"accessKey":"A","secret":"S","project":"p","note":{},"note":2}]})",
       ""},
      {"listed member twice", R"({"backends":[],"buckets":[],"buckets":[],"keys":[]})",
       "unreadable: duplicate field `buckets`"},
      {"listed member twice inside a bucket",
       doc(kBackend, R"({"name":"a","name":"b","project":"p","backend":"b1","physicalName":"a"})", ""),
       "unreadable: duplicate field `name`"},
      {"missing array", R"({"backends":[],"buckets":[]})", "unreadable: missing field `keys`"},
      {"missing bucket member", doc(kBackend, R"({"name":"a","project":"p","backend":"b1"})", ""),
       "unreadable: missing field `physicalName`"},
      {"null string", doc(kBackend, R"({"name":null,"project":"p","backend":"b1","physicalName":"a"})", ""),
       "unreadable: invalid type: null, expected a string"},
      {"number for a string", doc("", "", R"({"accessKey":7,"secret":"S","project":"p"})"),
       "unreadable: invalid type: integer, expected a string"},
      {"null boolean",
       doc(R"({"id":"b","endpoint":"e","region":"r","accessKey":"a","secretKey":"s","verifiesPayloadHash":null})", "",
           ""),
       "unreadable: invalid type: null, expected a boolean"},
      {"addressing in other case",
       doc(R"({"id":"b","endpoint":"e","region":"r","accessKey":"a","secretKey":"s","addressing":"Path-Style"})", "",
           ""),
       "unreadable: unknown variant `Path-Style`, expected `path-style` or `virtual-host`"},
      {"object for the top", "[]", "unreadable: invalid type: array, expected an object"},
      {"trailing data", doc("", "", "") + " {}", "unreadable: trailing characters"},
      {"unknown backend", doc(kBackend, bucket("photos", "p1", "nope", "photos"), ""),
       "bucket 'photos' references unknown backend 'nope'"},
      {"unknown backend with no backends at all", doc("", bucket("photos", "p1", "b1", "photos"), ""),
       "bucket 'photos' references unknown backend 'b1'"},
      {"backend listed after its bucket", doc(kBackend, bucket("photos", "p1", "b1", "photos"), ""), ""},
      {"duplicate backend", doc(fmt::format("{},{}", kBackend, kBackend), "", ""),
       "a malformed cplane catalog feed: backend 'b1' appears twice"},
      {"upper-case physical name", doc(kBackend, bucket("photos", "p1", "b1", "Photos"), ""),
       "a malformed cplane catalog feed: bucket 'photos' carries a physical name 'Photos' that is not a valid S3 "
       "bucket name"},
      {"underscore in physical name", doc(kBackend, bucket("photos", "p1", "b1", "my_photos"), ""),
       "a malformed cplane catalog feed: bucket 'photos' carries a physical name 'my_photos' that is not a valid S3 "
       "bucket name"},
      {"white space around physical name", doc(kBackend, bucket("photos", "p1", "b1", " photos"), ""),
       "a malformed cplane catalog feed: bucket 'photos' carries a physical name ' photos' that is not a valid S3 "
       "bucket name"},
      {"empty tenant name passes", doc(kBackend, bucket("", "p1", "b1", "phys"), ""), ""},
      // The provider would read an empty one as its list of every bucket.
      {"empty physical name", doc(kBackend, bucket("photos", "p1", "b1", ""), ""),
       "a malformed cplane catalog feed: bucket 'photos' carries a physical name '' that is not a valid S3 "
       "bucket name"},
      {"duplicate tenant name",
       doc(kBackend, bucket("photos", "p1", "b1", "a") + "," + bucket("photos", "p2", "b1", "b"), ""),
       "a malformed cplane catalog feed: bucket 'photos' appears twice \u2014 a tenant must never be shown two "
       "physical buckets"},
      {"tenant names differing in case", doc(kBackend, bucket("photos", "p1", "b1", "a") + "," + bucket("Photos", "p1", "b1", "a"), ""),
       ""},
      {"key without project", doc("", "", R"({"accessKey":"AK1","secret":"TOPSECRET","project":""})"),
       "a malformed cplane catalog feed: key 'AK1' names no project"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.text);
    if (c.expect.starts_with("unreadable: "))
      EXPECT_TRUE(got.starts_with(c.expect)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.expect) << c.name;
    EXPECT_EQ(got.find("TOPSECRET"), std::string::npos) << c.name;
  }
}

TEST(FeedDocument, BuildsRecords) {
  const std::string text = doc(
      std::string(kBackend) +
          R"(,{"id":"b2","endpoint":"http://127.0.0.1:9","region":"r2","accessKey":"K2","secretKey":"S2","addressing":"virtual-host","verifiesPayloadHash":true})",
      bucket("zeta", "p1", "b1", "phys-z") + "," + bucket("alpha", "p2", "b2", "phys-a") + "," +
          bucket("mid", "p1", "b2", "phys-m") + "," + bucket("orphan", "", "b1", "o"),
      R"({"accessKey":"AK","secret":"first","project":"p1"},{"accessKey":"AK2","secret":"s","project":"nobody"},{"accessKey":"AK","secret":"second","project":"p1"})");
  auto feed = parse_feed(text);
  ASSERT_TRUE(feed) << feed.error().display();
  auto catalog = Catalog::from_feed(*feed);
  ASSERT_TRUE(catalog) << to_string(catalog.error());

  EXPECT_EQ(catalog->buckets.size(), 4u);
  const BucketRef* zeta = catalog->bucket("zeta");
  ASSERT_NE(zeta, nullptr);
  EXPECT_EQ(zeta->physical_name, "phys-z");
  EXPECT_EQ(zeta->backend->id, "b1");
  EXPECT_EQ(zeta->backend->addressing, Addressing::PathStyle);
  EXPECT_FALSE(zeta->backend->verifies_payload_hash);
  EXPECT_EQ(zeta->credential, (Credential{"PAK", "PSECRET"}));
  const BucketRef* mid = catalog->bucket("mid");
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(mid->backend->addressing, Addressing::VirtualHost);
  EXPECT_TRUE(mid->backend->verifies_payload_hash);
  EXPECT_EQ(mid->backend, catalog->bucket("alpha")->backend) << "buckets of one backend share it";
  EXPECT_EQ(catalog->bucket("Zeta"), nullptr);

  // The later duplicate key wins; its buckets follow the document's bucket order.
  ASSERT_EQ(catalog->keys.size(), 2u);
  const TenantKey* ak = catalog->key("AK");
  ASSERT_NE(ak, nullptr);
  EXPECT_EQ(ak->secret, "second");
  EXPECT_EQ(ak->buckets, (std::vector<std::string>{"zeta", "mid"}));
  EXPECT_TRUE(catalog->key("AK2")->buckets.empty());
}

TEST(CatalogHandle, SnapshotOutlivesReplacement) {
  auto empty = Catalog::from_feed(CatalogFeed{});
  ASSERT_TRUE(empty);
  CatalogHandle handle(std::move(*empty));
  auto before = handle.snapshot();
  auto next = parse_feed(doc(kBackend, bucket("photos", "p", "b1", "photos"), ""));
  ASSERT_TRUE(next);
  handle.replace(std::make_shared<const Catalog>(*Catalog::from_feed(*next)));
  EXPECT_TRUE(before->buckets.empty());
  EXPECT_NE(handle.snapshot()->bucket("photos"), nullptr);
}

TEST(Model, PhysicalNameNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photos", "photos"},          {"My_Photos", "my-photos"},   {" \t\nphotos\r\v\f", "photos"},
      {"\u00a0photos\u3000", "photos"}, {"\u00c4bc", "\u00c4bc"}, {"", ""},
      {"a..b", "a..b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(physical_name_for(in), out) << in;
}

TEST(Model, OutboundHostAndPath) {
  struct Case {
    std::string endpoint;
    Addressing addressing;
    std::string key;
    std::string host, path;
  };
  const std::vector<Case> cases = {
      {"https://s3.example.test", Addressing::PathStyle, "a/b.txt", "s3.example.test", "/phys/a/b.txt"},
      {"https://s3.example.test//", Addressing::PathStyle, "", "s3.example.test", "/phys"},
      {"http://127.0.0.1:9000/", Addressing::VirtualHost, "k", "phys.127.0.0.1:9000", "/k"},
      {"https://s3.example.test", Addressing::VirtualHost, "", "phys.s3.example.test", "/"},
      {"s3.example.test/", Addressing::PathStyle, "k", "s3.example.test", "/phys/k"},
      {"https://host/base/path//", Addressing::PathStyle, "k", "host/base/path", "/phys/k"},
      {"https://///", Addressing::PathStyle, "k", "", "/phys/k"},
      {"a://b://c", Addressing::PathStyle, "", "b://c", "/phys"},
  };
  for (const Case& c : cases) {
    Backend b{"id", c.endpoint, "r", {}, c.addressing, false};
    EXPECT_EQ(b.host_for("phys"), c.host) << c.endpoint;
    EXPECT_EQ(b.path_for("phys", c.key), c.path) << c.endpoint;
  }
}

TEST(Model, CredentialNeverPrintsItsSecret) {
  const Credential c{"AKIDEXAMPLE", "wJalrXUtnFEMI"};
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str(), R"(Credential { access_key: "AKIDEXAMPLE", secret: "<redacted>" })");
  EXPECT_EQ(debug_string(c), os.str());
}

}  // namespace
}  // namespace quorv::proxy
