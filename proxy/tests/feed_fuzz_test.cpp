// Seeded random mutations of catalog documents through the feed reader and the catalog build. A
// failing case prints its round and input; the run is deterministic.
#include "proxy/catalog.h"

#include "testing/mutator.h"

#include <gtest/gtest.h>

namespace quorv::proxy {
namespace {

constexpr int kRounds = 100'000;

TEST(ProxyFuzz, FeedDocument) {
  // The seeds are an empty catalog, a full one in which the access key "AK" occurs twice with
  // different secrets, and one with reordered fields, unknown fields and string escapes. Mutations
  // thus start from documents close to the accepted shape.
  const std::vector<std::string> seeds = {
      R"({"backends":[],"buckets":[],"keys":[]})",
      R"({"backends":[{"id":"b1","endpoint":"https://s3.example.test/","region":"eu-1","accessKey":"PAK","secretKey":"PS","addressing":"virtual-host","verifiesPayloadHash":true}],)"
      R"("buckets":[{"name":"photos","project":"p1","backend":"b1","physicalName":"photos"},{"name":"docs","project":"p1","backend":"b1","physicalName":"d-1"}],)"
      R"("keys":[{"accessKey":"AK","secret":"S","project":"p1"},{"accessKey":"AK","secret":"T","project":"p1"}]})",
      R"({"keys":[{"project":"p","secret":"\u00e9\"","accessKey":"A","extra":[1,2,{"x":null}]}],"buckets":[],"backends":[],"more":{"a":1e9}})",
  };
  // The fixed seed makes every run repeat the same inputs. The fragments are JSON punctuation,
  // lone surrogates, extreme numbers, bytes that are not UTF-8 and whole fields, which can produce
  // duplicates or conflicting values.
  testing::Mutator m(0x5eed0f1d, {"{", "}", "[", "]", ",", ":", "\"", "\\u0000", "\\ud800", "null", "true", "1e999",
                                  "-0", "\"id\":\"b1\"", "\"addressing\":\"path-style\"", "\"name\":\"x\"", "[[[[[[[[",
                                  "\"physicalName\":\"X_\"", "\"keys\":[]", "\xc3", "\xff", " \t\r\n"});
  int readable = 0, built = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The bound passed is size() - 1, the last valid index.
    const std::string text = m.mutate(seeds[static_cast<std::size_t>(m.pick(0, static_cast<int>(seeds.size()) - 1))]);
    const auto feed = parse_feed(text);
    if (!feed) {
      // A refusal is a normal outcome here, but it must say why.
      ASSERT_FALSE(feed.error().message.empty()) << "round " << i << ": " << text;
      continue;
    }
    ++readable;
    // Every record came from at least a few bytes of the text.
    ASSERT_LE(feed->backends.size() + feed->buckets.size() + feed->keys.size(), text.size()) << "round " << i;
    const auto catalog = Catalog::from_feed(*feed);
    if (!catalog) {
      ASSERT_FALSE(to_string(catalog.error()).empty()) << "round " << i;
      continue;
    }
    ++built;
    // The build may merge or drop bucket records but must not invent them; the same bound holds
    // for the buckets listed under a key.
    ASSERT_LE(catalog->buckets.size(), feed->buckets.size()) << "round " << i;
    for (const auto& [name, key] : catalog->keys) ASSERT_LE(key.buckets.size(), feed->buckets.size()) << "round " << i;
  }
  // Without these two checks the test would also pass if each input were refused at the first step
  // and the later assertions were never reached.
  EXPECT_GT(readable, 0);
  EXPECT_GT(built, 0);
}

}  // namespace
}  // namespace quorv::proxy
