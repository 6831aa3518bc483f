/*
 * Pins how a request's Host header and target become a bucket, an object key and query parameters.
 * view_request takes the host, the raw target and a shared snapshot of object domains, and the
 * view it returns is checked for its bucket and key, its query and the snapshot it carries.
 * Calling object() on that view then gives either a usable bucket and key or a ready S3 error
 * response. The two query helpers are also tested directly, because the decoded map and the single
 * lookup follow different rules.
 */
#include "gateway/s3/target.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

DomainSnapshot snapshot(std::vector<std::string> domains) {
  return std::make_shared<const DomainList>(std::move(domains));
}

// A host names a bucket only as one non-empty label before a configured domain:
// photos.s3.example.test gives photos, and s3.example.test is itself bucket s3 under example.test.
// Two labels, capitals, a trailing dot or an empty label fall back to path style, where the first
// path segment is the bucket.
TEST(Target, ViewReadsBucketAndKey) {
  const DomainSnapshot domains = snapshot({"s3.example.test", "example.test"});
  struct Case {
    std::optional<std::string> host;
    std::string target;
    std::optional<BucketKey> want;
    bool host_named = false;
  };
  // Path-style buckets stay undecoded (b%2Fc) while keys are percent-decoded: %41 becomes A, the
  // malformed %zz is kept, and the invalid UTF-8 byte %FF becomes U+FFFD. An extra slash before
  // the bucket is dropped, but one after it belongs to the key.
  const std::vector<Case> cases = {
      {"photos.s3.example.test:9000", "/2024/a%20b.jpg", BucketKey{"photos", "2024/a b.jpg"}, true},
      {"photos.example.test", "/", BucketKey{"photos", ""}, true},
      {"s3.example.test", "/photos/x", BucketKey{"s3", "photos/x"}, true},
      {"example.test", "/photos/x", BucketKey{"photos", "x"}},
      {"a.b.example.test", "/k", BucketKey{"k", ""}},
      {"Photos.S3.Example.Test", "/b/k", BucketKey{"b", "k"}},
      {"photos.s3.example.test.", "/b/k", BucketKey{"b", "k"}},
      {".example.test", "/b/k", BucketKey{"b", "k"}},
      {"photos.s3.example.test\x01", "/b/k", BucketKey{"b", "k"}},  // unreadable Host: path style
      {std::nullopt, "/b/k", BucketKey{"b", "k"}},
      {std::nullopt, "/bucket//key", BucketKey{"bucket", "/key"}},
      {std::nullopt, "//bucket/key", BucketKey{"bucket", "key"}},
      {std::nullopt, "/b%2Fc/k", BucketKey{"b%2Fc", "k"}},
      {std::nullopt, "/b/a%zz%41", BucketKey{"b", "a%zzA"}},
      {std::nullopt, "/b/k%FF?x=1", BucketKey{"b", "k\xEF\xBF\xBD"}},
      {std::nullopt, "/b/a+b", BucketKey{"b", "a+b"}},
      {std::nullopt, "/b?list-type=2", BucketKey{"b", ""}},
      {std::nullopt, "/", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "?x", std::nullopt},
      {std::nullopt, "http://host.example/b/k?x", BucketKey{"b", "k"}},
      {"photos.example.test", "/dir/", BucketKey{"photos", "dir/"}, true},
  };
  for (const Case& c : cases) {
    const auto host = c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    const RequestView view = view_request(host, c.target, domains);
    EXPECT_EQ(view.target, c.want) << c.host.value_or("-") << " " << c.target;
    EXPECT_EQ(view.host_named_bucket, c.host_named) << c.host.value_or("-") << " " << c.target;
    // Shared pointers compare by address, so the view must hold the very snapshot it was given,
    // not an equal copy.
    EXPECT_EQ(view.domains, domains);
  }
  // Without object domains the Host header is not read.
  for (const DomainSnapshot& none : {DomainSnapshot{}, snapshot({})}) {
    const RequestView view = view_request("photos.example.test", "/x/y", none);
    EXPECT_EQ(view.target, (BucketKey{"x", "y"}));
    EXPECT_FALSE(view.host_named_bucket);
    // A null snapshot comes back as an empty list, so users of the view can dereference domains
    // without a null check.
    ASSERT_NE(view.domains, nullptr);
    EXPECT_TRUE(view.domains->empty());
  }
}

TEST(Target, ViewCarriesTheQuery) {
  const RequestView view = view_request(std::nullopt, "http://h/b/k?a=1&&b=&a=2&d=x+y%2B", nullptr);
  EXPECT_EQ(view.raw_query, "a=1&&b=&a=2&d=x+y%2B");
  EXPECT_EQ(view.query, query_params("/b/k?a=1&&b=&a=2&d=x+y%2B"));
  for (std::string_view target : {"/b/k", "/b/k?"}) {
    const RequestView bare = view_request(std::nullopt, target, nullptr);
    EXPECT_TRUE(bare.raw_query.empty()) << target;
    EXPECT_TRUE(bare.query.empty()) << target;
  }
}

TEST(Target, ObjectNeedsAKey) {
  const DomainSnapshot domains = snapshot({"example.test"});
  EXPECT_EQ(view_request("b.example.test", "/k", domains).object().value(), (BucketKey{"b", "k"}));
  // The bare domain names no bucket, so these are path style: "/" lacks a bucket, the other two
  // have one with an empty key, and all get the same 400.
  for (std::string_view target : {"/", "/bucket", "/bucket/"}) {
    const auto r = view_request("example.test", target, domains).object();
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidRequest</Code><Message>could not "
              "determine bucket and key</Message></Error>");
  }
  const auto nul = view_request(std::nullopt, "/b/a%00b", nullptr).object();
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().status, 400);
  EXPECT_NE(nul.error().body.find("<Code>InvalidArgument</Code><Message>object key must not contain a NUL byte"),
            std::string::npos);
}

TEST(Target, QueryParameters) {
  const auto params = query_params("/b?a=1&&b=&c&a=2&d=x+y%2B");
  // For a repeated name the map keeps the last value, so a is 2, and a plus sign decodes to a
  // space.
  const std::unordered_map<std::string, std::string> want = {{"a", "2"}, {"b", ""}, {"c", ""}, {"d", "x y+"}};
  EXPECT_EQ(params, want);
  EXPECT_TRUE(query_params("/b").empty());
  EXPECT_TRUE(query_params("/b?").empty());
  EXPECT_EQ(query_params("/?n%FF=%C3%A9=x").at("n\xEF\xBF\xBD"), "\xC3\xA9=x");

  const std::string_view q = "a=1&&b=&c&a=2&d=x+y%2B";
  // query_value differs from the map: the first a wins, c without "=" counts as absent, and a plus
  // sign stays, so x+y%2B gives x+y+.
  const std::pair<std::string_view, std::optional<std::string>> values[] = {
      {"a", "1"}, {"b", ""}, {"c", std::nullopt}, {"d", "x+y+"}, {"e", std::nullopt}};
  for (const auto& [name, v] : values) EXPECT_EQ(query_value(q, name), v) << name;
  // Names are matched in their raw, still encoded form; only the value is decoded.
  EXPECT_EQ(query_value("k%3D=v", "k="), std::nullopt);
  EXPECT_EQ(query_value("k%3D=v", "k%3D"), "v");
  EXPECT_EQ(query_value("", "a"), std::nullopt);
}

}  // namespace
}  // namespace quorv::gw
