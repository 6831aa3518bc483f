/*
 * Checks object listing from the query parameters to the XML answer. list_objects_params turns the
 * query into a limit and a start key, walk_objects reads bounded pages from a source and sorts the
 * rows into contents and common prefixes, and list_objects_answer writes the result. FakeIndex
 * records its calls, so the tests can also pin how many pages are read and from which cursor. A
 * truncated listing gives a marker that the next request sends back, raw in version 1 and as a
 * token in version 2.
 */
#include "gateway/ops/list_objects.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <set>

namespace quorv::gw {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
// Added to a common prefix, this gives a marker that sorts behind the group: a/ followed by the
// bytes F4 8F BF BF lies after a/1 and a/2 but before b.
const std::string kMaxCodePoint(kAfterPrefix);

// The object index's paged range read over a fixed key set, with a call log and a fault switch.
class FakeIndex : public ObjectPageSource {
 public:
  explicit FakeIndex(std::set<std::string> keys) : keys_(std::move(keys)) {}

  struct Call {
    std::optional<std::string> start_after;
    std::size_t limit;
  };
  std::vector<Call> calls;
  std::optional<std::size_t> fail_on_call;  // 0-based

  std::expected<std::vector<ListedObject>, ObjectPageError> page(std::string_view prefix,
                                                                 std::optional<std::string_view> start_after,
                                                                 std::size_t limit) override {
    calls.push_back({start_after ? std::optional<std::string>(*start_after) : std::nullopt, limit});
    // The call has just been recorded, so size() - 1 is its own index and a value of 0 fails the
    // first call.
    if (fail_on_call && *fail_on_call == calls.size() - 1) return std::unexpected(ObjectPageError{"disk on fire"});
    std::vector<ListedObject> out;
    for (const std::string& k : keys_) {
      if (out.size() == limit) break;
      // Rows ahead of the prefix pass too. With prefix m and start_after a, the key k is returned,
      // and the walk must drop it without ending there; without start_after the next condition
      // rules such rows out.
      const bool below_end = k.starts_with(prefix) || k < prefix;
      const bool after_start = start_after ? k > *start_after : k >= prefix;
      if (below_end && after_start) out.push_back(object(k));
    }
    return out;
  }

  static ListedObject object(const std::string& key) {
    // Derived from the key or constant, so that expected documents can be written by hand: b has
    // etag-b, size 1 and the time 2023-11-14T22:13:20.
    return {key, "etag-" + key, static_cast<std::int64_t>(key.size()), 1'700'000'000'000'000'000};
  }

 private:
  std::set<std::string> keys_;
};

// The parts of a listing that the case table compares. The defaulted equality and the stream
// operator let one EXPECT_EQ check a whole row and print both sides when they differ.
struct Summary {
  std::vector<std::string> contents;
  std::vector<std::string> prefixes;
  bool truncated;
  std::string marker;
  bool operator==(const Summary&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Summary& s) {
  os << "contents[";
  for (const auto& c : s.contents) os << c << ",";
  os << "] prefixes[";
  for (const auto& p : s.prefixes) os << p << ",";
  return os << "] truncated=" << s.truncated << " marker=" << s.marker;
}

Summary walk(const std::set<std::string>& keys, const QueryMap& query) {
  FakeIndex index(keys);
  auto listing = walk_objects(list_objects_params(query), index);
  // EXPECT, because the fatal ASSERT form cannot be used in a function that returns a value.
  EXPECT_TRUE(listing.has_value());
  Summary s{{}, listing->common_prefixes, listing->truncated, listing->last_marker};
  for (const auto& o : listing->contents) s.contents.push_back(o.key);
  return s;
}

// The marker belongs to the last entry in key order: a key stands as it is, a common prefix gets
// the highest code point added. With grouped and max-keys 2, a/ and b fill the budget, c/x shows
// that there is more, and so the listing is truncated with marker b.
TEST(ListObjectsWalk, CaseTable) {
  const std::set<std::string> grouped = {"a/1", "a/2", "b", "c/x"};
  const std::set<std::string> flat = {"a", "b", "c"};
  // Has keys on both sides of the prefix m, and ma next to the group m/, so a start key before the
  // prefix must neither let k in nor lose m/1.
  const std::set<std::string> spread = {"a", "k", "m/1", "m/2", "ma", "n", "z"};
  struct Case {
    std::string name;
    std::set<std::string> keys;
    QueryMap query;
    Summary want;
  };
  // Token 62 is hex for b, so the listing goes on with c. Token 6 has an odd number of digits and
  // cannot be decoded, so start-after applies, whereas an empty token decodes to an empty string
  // and hides start-after. With max-keys 0 nothing is listed, but truncated still tells whether
  // there is a key.
  const std::vector<Case> cases = {
      {"delimiter groups", grouped, {{"delimiter", "/"}}, {{"b"}, {"a/", "c/"}, false, "c/" + kMaxCodePoint}},
      {"delimiter, max-keys 2", grouped, {{"delimiter", "/"}, {"max-keys", "2"}}, {{"b"}, {"a/"}, true, "b"}},
      {"delimiter, max-keys 1", grouped, {{"delimiter", "/"}, {"max-keys", "1"}}, {{}, {"a/"}, true, "a/" + kMaxCodePoint}},
      {"follow-up after a common prefix", grouped,
       {{"delimiter", "/"}, {"marker", "a/" + kMaxCodePoint}}, {{"b"}, {"c/"}, false, "c/" + kMaxCodePoint}},
      {"no delimiter, max-keys 2", flat, {{"max-keys", "2"}}, {{"a", "b"}, {}, true, "b"}},
      {"v2 token resumes", flat, {{"list-type", "2"}, {"continuation-token", "62"}}, {{"c"}, {}, false, "c"}},
      {"exactly max-keys is not truncated", {"a", "b"}, {{"max-keys", "2"}}, {{"a", "b"}, {}, false, "b"}},
      {"max-keys 0", flat, {{"max-keys", "0"}}, {{}, {}, true, ""}},
      {"max-keys 0, empty bucket", {}, {{"max-keys", "0"}}, {{}, {}, false, ""}},
      {"prefix with marker before it", spread, {{"prefix", "m"}, {"marker", "a"}}, {{"m/1", "m/2", "ma"}, {}, false, "ma"}},
      {"prefix with start-after before it (v2)", spread,
       {{"list-type", "2"}, {"prefix", "m"}, {"start-after", "a"}}, {{"m/1", "m/2", "ma"}, {}, false, "ma"}},
      {"prefix and delimiter", spread, {{"prefix", "m"}, {"delimiter", "/"}}, {{"ma"}, {"m/"}, false, "ma"}},
      {"delimiter nobody has", grouped, {{"delimiter", "|"}}, {{"a/1", "a/2", "b", "c/x"}, {}, false, "c/x"}},
      {"multi-byte delimiter", {"x--1", "x--2", "x-3"}, {{"delimiter", "--"}}, {{"x-3"}, {"x--"}, false, "x-3"}},
      // Further rows that all fall into listed prefixes do not make the listing truncated.
      {"tail inside a listed prefix", {"a/1", "a/2", "a/3"}, {{"delimiter", "/"}, {"max-keys", "1"}},
       {{}, {"a/"}, false, "a/" + kMaxCodePoint}},
      {"marker inside a prefix group", {"a/1", "a/2", "a/3", "b"}, {{"delimiter", "/"}, {"marker", "a/1"}},
       {{"b"}, {"a/"}, false, "b"}},
      {"v1 ignores continuation-token", flat, {{"continuation-token", "62"}}, {{"a", "b", "c"}, {}, false, "c"}},
      {"v2 ignores marker", flat, {{"list-type", "2"}, {"marker", "b"}}, {{"a", "b", "c"}, {}, false, "c"}},
      {"unusable token falls back to start-after", flat,
       {{"list-type", "2"}, {"continuation-token", "6"}, {"start-after", "a"}}, {{"b", "c"}, {}, false, "c"}},
      {"empty usable token skips start-after", flat,
       {{"list-type", "2"}, {"continuation-token", ""}, {"start-after", "a"}}, {{"a", "b", "c"}, {}, false, "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.keys, c.query), c.want) << c.name;
}

TEST(ListObjectsWalk, GroupingAcrossPages) {
  // Page size 2: the group a/ spans three pages and is listed once; e is the third entry.
  FakeIndex index({"a/1", "a/2", "a/3", "a/4", "a/5", "b", "c/1", "c/2", "d", "e"});
  // Each call asks for three rows: a/1 to a/3, then a/4, a/5 and b, then c/1, c/2 and d. The
  // entries a/, b and c/ use up the budget, c/2 folds into c/, and d is the row that makes the
  // listing truncated.
  auto listing = walk_objects(list_objects_params({{"delimiter", "/"}, {"max-keys", "3"}}), index);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->common_prefixes, (std::vector<std::string>{"a/", "c/"}));
  ASSERT_EQ(listing->contents.size(), 1u);
  EXPECT_EQ(listing->contents[0].key, "b");
  EXPECT_TRUE(listing->truncated);  // d exists beyond the three entries
  EXPECT_EQ(listing->last_marker, "c/" + kMaxCodePoint);
  // Fatal, because the first two calls are indexed below.
  ASSERT_GE(index.calls.size(), 3u);
  EXPECT_EQ(index.calls[0].start_after, std::nullopt);
  EXPECT_EQ(index.calls[1].start_after, "a/3");  // the cursor is the last row read, not the marker
  // The limit does not shrink as the budget is used, since rows that fold into a listed group cost
  // nothing.
  for (const auto& call : index.calls) EXPECT_EQ(call.limit, 3u);

  // Resuming from the NextMarker does not repeat c/.
  FakeIndex again({"a/1", "a/2", "a/3", "a/4", "a/5", "b", "c/1", "c/2", "d", "e"});
  // The marker sorts after c/1 and c/2, which leaves d and e.
  auto next = walk_objects(
      list_objects_params({{"delimiter", "/"}, {"max-keys", "3"}, {"marker", listing->last_marker}}), again);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->common_prefixes.empty());
  ASSERT_EQ(next->contents.size(), 2u);
  EXPECT_EQ(next->contents[1].key, "e");
  EXPECT_FALSE(next->truncated);
}

TEST(ListObjectsWalk, PagesAreBounded) {
  std::set<std::string> keys;
  // Counting from 10000 keeps the numbers at five digits, so that string order equals numeric
  // order and the 1000th key is k10999.
  for (int i = 0; i < 2500; ++i) keys.insert("k" + std::to_string(10000 + i));
  FakeIndex index(keys);
  // A max-keys of 5000 is cut to 1000, which also bounds the size of each page.
  auto listing = walk_objects(list_objects_params({{"max-keys", "5000"}}), index);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->contents.size(), 1000u);
  EXPECT_TRUE(listing->truncated);
  EXPECT_EQ(listing->last_marker, "k10999");
  ASSERT_EQ(index.calls.size(), 2u);  // the second page finds the 1001st key
  EXPECT_EQ(index.calls[1].limit, 1000u);

  FakeIndex zero(keys);
  ASSERT_TRUE(walk_objects(list_objects_params({{"max-keys", "0"}}), zero));
  ASSERT_EQ(zero.calls.size(), 1u);
  // One row is still asked for with max-keys 0, since a page of no rows could not show whether the
  // listing is truncated.
  EXPECT_EQ(zero.calls[0].limit, 1u);
}

// A source that breaks its promise and repeats the same full page must not hang the walk.
TEST(ListObjectsWalk, StuckSourceEnds) {
  struct Stuck : ObjectPageSource {
    int calls = 0;
    std::expected<std::vector<ListedObject>, ObjectPageError> page(std::string_view, std::optional<std::string_view>,
                                                                   std::size_t) override {
      ++calls;
      // Ignores the cursor and returns one row, a full page for max-keys 1. That row folds into
      // a/, which is already listed, so without a check that the cursor has moved the walk would
      // find neither a new entry nor an end.
      return std::vector<ListedObject>{{"a/1", "e", 1, 0}};
    }
  } stuck;
  auto listing = walk_objects(list_objects_params({{"delimiter", "/"}, {"max-keys", "1"}}), stuck);
  ASSERT_TRUE(listing);
  // The second page repeats the row that served as its cursor, and the walk has to stop there at
  // the latest.
  EXPECT_LE(stuck.calls, 2);
}

TEST(ListObjectsParams, Values) {
  struct Case {
    QueryMap query;
    bool v2;
    std::uint64_t max_keys;
    bool url;
    std::optional<std::string> start_key;
  };
  // max-keys is capped at 1000, and a negative, non-numeric or overflowing value gives 1000 as
  // well, while +7 is read as 7. list-type must be exactly 2, so 02 means version 1. An empty
  // marker or start-after counts as none. Token 6D is m; 6g is not hex and ff is not UTF-8, so
  // both give way to start-after.
  const std::vector<Case> cases = {
      {{}, false, 1000, false, std::nullopt},
      {{{"list-type", "1"}}, false, 1000, false, std::nullopt},
      {{{"list-type", "02"}}, false, 1000, false, std::nullopt},
      {{{"list-type", "2"}}, true, 1000, false, std::nullopt},
      {{{"max-keys", "5000"}}, false, 1000, false, std::nullopt},
      {{{"max-keys", "-1"}}, false, 1000, false, std::nullopt},
      {{{"max-keys", "+"}}, false, 1000, false, std::nullopt},
      {{{"max-keys", "ten"}}, false, 1000, false, std::nullopt},
      {{{"max-keys", "99999999999999999999"}}, false, 1000, false, std::nullopt},
      {{{"max-keys", "+7"}}, false, 7, false, std::nullopt},
      {{{"encoding-type", "url"}}, false, 1000, true, std::nullopt},
      {{{"encoding-type", "URL"}}, false, 1000, false, std::nullopt},
      {{{"marker", ""}}, false, 1000, false, std::nullopt},
      {{{"marker", "m"}}, false, 1000, false, "m"},
      {{{"list-type", "2"}, {"continuation-token", "6D"}}, true, 1000, false, "m"},
      {{{"list-type", "2"}, {"continuation-token", "6g"}, {"start-after", "s"}}, true, 1000, false, "s"},
      {{{"list-type", "2"}, {"continuation-token", "ff"}, {"start-after", "s"}}, true, 1000, false, "s"},
      {{{"list-type", "2"}, {"start-after", ""}}, true, 1000, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ListObjectsParams p = list_objects_params(c.query);
    EXPECT_EQ(p.v2, c.v2);
    EXPECT_EQ(p.max_keys, c.max_keys);
    EXPECT_EQ(p.url_encoding, c.url);
    EXPECT_EQ(p.start_key, c.start_key);
  }
}

// A token is the marker's bytes in lower-case hex, read back in either case: a/ is 61 2f, followed
// by f4 8f bf bf. Decoding keeps an empty token, which gives an empty string, apart from an
// unusable one, which gives nullopt.
TEST(ListObjectsEncoding, TokensAndUrl) {
  EXPECT_EQ(encode_continuation_token("b"), "62");
  EXPECT_EQ(encode_continuation_token("a/" + kMaxCodePoint), "612ff48fbfbf");
  EXPECT_EQ(decode_continuation_token("612FF48FBFBF"), "a/" + kMaxCodePoint);
  EXPECT_EQ(decode_continuation_token(""), "");
  EXPECT_EQ(decode_continuation_token("6"), std::nullopt);
  EXPECT_EQ(decode_continuation_token("zz"), std::nullopt);
  EXPECT_EQ(decode_continuation_token("c3"), std::nullopt);  // a lone lead byte is not UTF-8

  EXPECT_EQ(listing_url_encode("a b/c"), "a%20b%2Fc");
  // Even - . _ and ~ are escaped, which URL encoders commonly leave alone, and the hex digits are
  // upper case, unlike those of a token.
  EXPECT_EQ(listing_url_encode("x-y.z_w~"), "x%2Dy%2Ez%5Fw%7E");
  EXPECT_EQ(listing_url_encode("\xC3\xA9&"), "%C3%A9%26");
}

TEST(ListObjectsDocument, Version1) {
  FakeIndex index({"a/1", "a/2", "b", "c/x"});
  // The whole body is compared, so the order of elements matters: contents come before common
  // prefixes although a/ sorts before b. The two entries a/ and b fill the budget, and c/x makes
  // the answer truncated.
  const Response r = list_objects_answer("bk", {{"delimiter", "/"}, {"max-keys", "2"}}, index);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/xml");
  EXPECT_EQ(r.body, std::string(kHead) +
                        "<Name>bk</Name><Prefix></Prefix><Delimiter>/</Delimiter><MaxKeys>2</MaxKeys>"
                        "<IsTruncated>true</IsTruncated><Marker></Marker><NextMarker>b</NextMarker>"
                        "<Contents><Key>b</Key><LastModified>2023-11-14T22:13:20.000Z</LastModified>"
                        "<ETag>&quot;etag-b&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>"
                        "<CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes></ListBucketResult>");
}

TEST(ListObjectsDocument, Version2) {
  FakeIndex index({"a", "b", "c"});
  // The token zz< cannot be decoded, so the start key is &, which sorts before a. Both values are
  // still echoed as they were sent, escaped for XML. The next token 62 is hex for b, the last key
  // listed.
  const Response r = list_objects_answer(
      "bk", {{"list-type", "2"}, {"max-keys", "2"}, {"continuation-token", "zz<"}, {"start-after", "&"}}, index);
  EXPECT_EQ(r.body, std::string(kHead) +
                        "<Name>bk</Name><Prefix></Prefix><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>"
                        "<KeyCount>2</KeyCount><NextContinuationToken>62</NextContinuationToken>"
                        "<ContinuationToken>zz&lt;</ContinuationToken><StartAfter>&amp;</StartAfter>"
                        "<Contents><Key>a</Key><LastModified>2023-11-14T22:13:20.000Z</LastModified>"
                        "<ETag>&quot;etag-a&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>"
                        "<Contents><Key>b</Key><LastModified>2023-11-14T22:13:20.000Z</LastModified>"
                        "<ETag>&quot;etag-b&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>"
                        "</ListBucketResult>");
}

TEST(ListObjectsDocument, EmptyAndZero) {
  FakeIndex empty({});
  // Without a marker in the query an empty Marker element is still written, while NextMarker is
  // left out because nothing follows.
  EXPECT_EQ(list_objects_answer("bk", {}, empty).body,
            std::string(kHead) +
                "<Name>bk</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
                "<Marker></Marker></ListBucketResult>");
  FakeIndex some({"a"});
  // Truncated with nothing listed, so there is no key to resume from and the next token is empty;
  // sent back, it starts from the beginning again.
  EXPECT_EQ(list_objects_answer("bk", {{"list-type", "2"}, {"max-keys", "0"}}, some).body,
            std::string(kHead) +
                "<Name>bk</Name><Prefix></Prefix><MaxKeys>0</MaxKeys><IsTruncated>true</IsTruncated>"
                "<KeyCount>0</KeyCount><NextContinuationToken></NextContinuationToken></ListBucketResult>");
}

TEST(ListObjectsDocument, UrlEncodingAndEscaping) {
  FakeIndex index({"a b/c", "p&q/x"});
  // The marker, a followed by a space, sorts before the key a b/c, which folds into a group and
  // fills the budget of 1; p&q/x then makes the answer truncated. Delimiter, markers and prefixes
  // are percent-encoded, but the bucket name is just escaped for XML.
  const Response url = list_objects_answer(
      "b&k", {{"encoding-type", "url"}, {"delimiter", "/"}, {"prefix", ""}, {"marker", "a "}, {"max-keys", "1"}},
      index);
  EXPECT_EQ(url.body, std::string(kHead) +
                          "<Name>b&amp;k</Name><Prefix></Prefix><Delimiter>%2F</Delimiter><MaxKeys>1</MaxKeys>"
                          "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated><Marker>a%20</Marker>"
                          "<NextMarker>a%20b%2F%F4%8F%BF%BF</NextMarker>"
                          "<CommonPrefixes><Prefix>a%20b%2F</Prefix></CommonPrefixes></ListBucketResult>");

  FakeIndex plain({"p&q/x"});
  // The value must be exactly url. With URL the key is escaped for XML alone, and the document has
  // no EncodingType element.
  const Response escaped = list_objects_answer("bk", {{"encoding-type", "URL"}}, plain);
  EXPECT_NE(escaped.body.find("<Key>p&amp;q/x</Key>"), std::string::npos);
  EXPECT_EQ(escaped.body.find("EncodingType"), std::string::npos);
}

TEST(ListObjectsDocument, PageFailureAnywhereFails) {
  // With max-keys 1 the first page returns a, and a second page is read to learn whether more
  // follows. A failure there must also give a 500, not a listing that holds just a and looks
  // complete.
  for (std::size_t failing : {0u, 1u}) {
    FakeIndex index({"a", "b", "c"});
    index.fail_on_call = failing;
    log::Capture cap;
    const Response r = list_objects_answer("bk", {{"max-keys", "1"}, {"delimiter", "x"}, {"prefix", ""}}, index);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("<Code>InternalError</Code><Message>failed to list objects</Message>"), std::string::npos);
    const auto events = cap.find("list_objects_page failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::error);
    EXPECT_EQ(events[0].target, "quorv_s3::handlers");
    EXPECT_EQ(events[0].field("error"), "disk on fire");
  }
}

}  // namespace
}  // namespace quorv::gw
