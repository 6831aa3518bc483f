// The S3 provider's store on its own: listing pages, multipart completion and shared bytes.
#include "s3_provider/store.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

namespace quorv::testing::provider {
namespace {

// Builds an object as an upload would leave it: the collector keeps the bytes and hashes them, and
// the etag is the hex MD5 in quotes. The tests rely on those quotes when they compare or strip
// etags.
Object object_of(std::string_view data) {
  Collector c(true);
  c.add(data);
  auto [bytes, digest] = c.finish();
  Object o;
  o.data = std::move(bytes);
  o.etag = "\"" + hex_lower(digest) + "\"";
  return o;
}

TEST(ProviderStore, ListsPagesAroundCommonPrefixes) {
  // The argument is the smallest size for a part that is not the last; listing does not depend on
  // it.
  Store store(0);
  store.create_bucket("b");
  for (const char* k : {"a/1", "a/2", "b", "c/x/1", "c/y", "d"}) ASSERT_TRUE(store.put("b", k, object_of(k)));
  struct Case {
    std::string name;
    ListParams params;
    std::vector<std::string> keys, prefixes;
    bool truncated;
    std::string next_after;
  };
  // The parameters are prefix, delimiter, the key to start after and the page limit. A folded
  // prefix counts as one entry against the limit, so a limit of 1 returns just "a/". Its
  // next_after is "a/\xff", which sorts after "a/1" and "a/2", and the next page therefore begins
  // at "b" instead of showing "a/" again.
  const Case cases[] = {
      {"everything", {"", "", "", 1000}, {"a/1", "a/2", "b", "c/x/1", "c/y", "d"}, {}, false, "d"},
      {"a delimiter folds keys", {"", "/", "", 1000}, {"b", "d"}, {"a/", "c/"}, false, "d"},
      {"a page ending on a prefix continues past its keys", {"", "/", "", 1}, {}, {"a/"}, true, "a/\xff"},
      {"the next page", {"", "/", "a/\xff", 1}, {"b"}, {}, true, "b"},
      {"prefix and delimiter", {"c/", "/", "", 1000}, {"c/y"}, {"c/x/"}, false, "c/y"},
      {"after a key", {"", "", "a/2", 2}, {"b", "c/x/1"}, {}, true, "c/x/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Listing page = store.list("b", c.params);
    std::vector<std::string> keys;
    for (const auto& e : page.contents) keys.push_back(e.key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(page.prefixes, c.prefixes);
    EXPECT_EQ(page.truncated, c.truncated);
    EXPECT_EQ(page.next_after, c.next_after);
  }
  // An unknown bucket lists as empty.
  EXPECT_TRUE(store.list("missing", {}).contents.empty());
}

TEST(ProviderStore, CompletesUploadsFromTheirParts) {
  // Parts before the last need at least 5 bytes: "hello" just passes, while "ab" can only come
  // last.
  Store store(5);
  store.create_bucket("b");
  // Opens an upload and stores its three parts. The lambda returns a value, so it can use EXPECT
  // but not ASSERT, which needs a void function.
  const auto start = [&] {
    const std::string id = store.create_upload(Upload{"b", "k", "text/plain", {}, 0, {}});
    const char* parts[] = {"hello", "ab", "world!"};
    for (int n = 1; n <= 3; ++n) {
      const Object o = object_of(parts[n - 1]);
      Part p{o.data, o.etag, md5(parts[n - 1]), 0};
      EXPECT_TRUE(store.put_part(id, n, std::move(p)));
    }
    return id;
  };
  const std::string e1 = "\"" + hex_lower(md5("hello")) + "\"", e2 = "\"" + hex_lower(md5("ab")) + "\"",
                    e3 = "\"" + hex_lower(md5("world!")) + "\"";
  struct Case {
    std::string name;
    std::string key;
    std::vector<std::pair<int, std::string>> asked;
    std::string code;
  };
  // All these run against the same upload that is completed afterwards, so a refusal must leave
  // the upload and its parts as they were.
  const Case refused[] = {
      {"out of order", "k", {{3, e3}, {1, e1}}, "InvalidPartOrder"},
      {"a part never uploaded", "k", {{1, e1}, {4, e1}}, "InvalidPart"},
      {"another part's etag", "k", {{1, e2}}, "InvalidPart"},
      {"a small part before the last", "k", {{2, e2}, {3, e3}}, "EntityTooSmall"},
      {"another object's upload", "other", {{1, e1}}, "NoSuchUpload"},
  };
  const std::string id = start();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto done = store.complete(id, "b", c.key, c.asked);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, c.code);
  }

  // An etag without its quotes still names the part; the last part may be small.
  const auto done = store.complete(id, "b", "k", {{1, e1.substr(1, 32)}, {2, e2}});
  ASSERT_TRUE(done.has_value()) << done.error().code;
  const Md5Digest d1 = md5("hello"), d2 = md5("ab");
  // The etag of a multipart object is the MD5 of the parts' raw 16-byte digests joined in order,
  // not of their hex text or of the data, followed by a dash and the number of parts.
  const std::string joined = std::string(reinterpret_cast<const char*>(d1.data()), d1.size()) +
                             std::string(reinterpret_cast<const char*>(d2.data()), d2.size());
  EXPECT_EQ(*done, "\"" + hex_lower(md5(joined)) + "-2\"");
  const auto o = store.object("b", "k");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->data.slice(0, o->data.size), "helloab");
  EXPECT_EQ(o->content_type, "text/plain");
  // Completing uses the upload up, so its id is unknown from then on.
  EXPECT_EQ(store.complete(id, "b", "k", {{1, e1}}).error().code, "NoSuchUpload");
  EXPECT_FALSE(store.upload(id).has_value());
}

TEST(ProviderStore, ReadsAcrossSegmentsAndGeneratedData) {
  const std::string big = pattern((9u << 20) + 7, 3);
  const Object kept = object_of(big);
  EXPECT_GT(kept.data.segments.size(), 2u);
  // The offsets read the start, a stretch across the 4 MiB mark and the tail. The last asks for 10
  // bytes where 5 remain, and must come back short just as substr does.
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{(4u << 20) - 3}, std::uint64_t{big.size() - 5}})
    EXPECT_EQ(kept.data.slice(at, 10), big.substr(at, 10)) << at;

  // A collector told not to keep data still counts and hashes it. Reads are then answered from a
  // fixed block repeated over the object's size, so the content differs from what was put while
  // size and digest are real.
  Collector dropped(false);
  dropped.add(big);
  const auto [generated, digest] = dropped.finish();
  EXPECT_EQ(digest, md5(big));
  EXPECT_TRUE(generated.generated);
  EXPECT_EQ(generated.size, big.size());
  const std::string& block = Data::generated_block();
  // Four bytes from two before the block's end are its last two and then its first two.
  EXPECT_EQ(generated.slice(block.size() - 2, 4), block.substr(block.size() - 2) + block.substr(0, 2));
}

}  // namespace
}  // namespace quorv::testing::provider
