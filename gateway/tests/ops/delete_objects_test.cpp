/*
 * Checks the batch delete: taking the keys and the quiet flag from the request body, and writing
 * the result document. The reader hands out one key per call and the writer takes one outcome per
 * call. Tags are found by plain text search rather than by parsing XML, and several rows pin what
 * follows from that.
 */
#include "ops/delete_objects.h"

#include "base/log.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";

// A key runs from its opening tag to the next closing tag, so a second opening tag in between
// becomes part of the key. White space is trimmed at both ends, U+00A0 and U+2003 included.
TEST(DeleteObjects, ParseKeys) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  // Order and duplicates survive: a, b/c, a stays three keys.
  const std::vector<Case> cases = {
      {"", {}},
      {"<Delete><Quiet>true</Quiet></Delete>", {}},
      {"<Delete><Object><Key>a</Key></Object><Object><Key>b/c</Key><VersionId>1</VersionId></Object>"
       "<Object><Key>a</Key></Object></Delete>",
       {"a", "b/c", "a"}},
      {"<Key>  spaced\t\n</Key>", {"spaced"}},
      {"<Key>\xC2\xA0nbsp\xE2\x80\x83</Key>", {"nbsp"}},
      {"<Key>a&amp;b</Key>", {"a&b"}},
      {"<Key>&lt;x&gt;&quot;&apos;</Key>", {"<x>\"'"}},
      {"<Key>&amp;lt;</Key>", {"&lt;"}},       // decoded once, not twice
      {"<Key>&amp;amp;</Key>", {"&amp;"}},
      {"<Key>&#65;&#x42;&nbsp;</Key>", {"&#65;&#x42;&nbsp;"}},  // no other references
      {"<Key>&AMP;</Key>", {"&AMP;"}},
      {"<Key></Key><Key> </Key>", {"", ""}},  // empty keys are kept
      {"<Key>\xFFz\xC3</Key>", {"\xEF\xBF\xBDz\xEF\xBF\xBD"}},
      {"<Key>a</Key><Key>b", {"a"}},            // unterminated: the parse ends
      {"<Key>a<Key>b</Key>", {"a<Key>b"}},
      {"<VersionId><Key>k</Key></VersionId>", {"k"}},  // found anywhere
      {"<key>k</key><Keys>x</Keys>", {}},
      {"<Key><![CDATA[x]]></Key>", {"<![CDATA[x]]>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_delete_keys(c.body), c.want) << c.body;
}

TEST(DeleteObjects, ReaderWalksManyKeysOneAtATime) {
  std::string body = "<Delete>";
  for (int i = 0; i < 2500; ++i) body += "<Object><Key>k" + std::to_string(i) + "</Key></Object>";
  body += "</Delete>";
  DeleteKeyReader reader(body);
  int n = 0;
  // The loop tests the optional, not the text, so an empty key would not end it.
  while (auto key = reader.next()) {
    EXPECT_EQ(*key, "k" + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, 2500);  // no cap on the number of keys
  // A reader that has run out stays at nullopt and does not start over.
  EXPECT_FALSE(reader.next().has_value());
}

// The flag's text is compared without trimming, unlike a key, and of the spellings here just true
// and TRUE switch quiet on.
TEST(DeleteObjects, QuietFlag) {
  const std::pair<std::string_view, bool> cases[] = {
      {"<Delete><Quiet>true</Quiet></Delete>", true},
      {"<Quiet>TRUE</Quiet>", true},
      {"\xFF<Quiet>true</Quiet>", true},
      {"<Quiet>True</Quiet>", false},
      {"<Quiet> true </Quiet>", false},
      {"<Quiet>1</Quiet>", false},
      {"<Quiet>false</Quiet>", false},
      {"<quiet>true</quiet>", false},
      {"", false},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(quiet_requested(body), want) << body;
}

// Quiet drops the entries of deleted keys but keeps the failed ones, and the status is 200 even
// when keys failed.
TEST(DeleteObjects, ResultDocument) {
  struct Entry {
    std::string key;
    std::optional<std::string> error;  // set: the key failed
  };
  struct Case {
    const char* name;
    bool quiet;
    std::vector<Entry> entries;
    std::string want_entries;
  };
  // The document carries a fixed message; the cause given to failed() goes to the log instead.
  const std::string fail_a = "<Error><Key>a&amp;b</Key><Code>InternalError</Code><Message>failed to delete</Message></Error>";
  const std::vector<Case> cases = {
      {"empty", false, {}, ""},
      {"empty quiet", true, {}, ""},
      {"loud", false, {{"x", {}}, {"a&b", "row removal failed"}, {"<k>", {}}},
       "<Deleted><Key>x</Key></Deleted>" + fail_a + "<Deleted><Key>&lt;k&gt;</Key></Deleted>"},
      {"quiet keeps errors", true, {{"x", {}}, {"a&b", "row removal failed"}, {"y", {}}}, fail_a},
      {"quiet, all deleted", true, {{"x", {}}, {"y", {}}}, ""},
      {"quotes", false, {{"it's \"q\"", {}}}, "<Deleted><Key>it&apos;s &quot;q&quot;</Key></Deleted>"},
  };
  for (const Case& c : cases) {
    log::Capture cap;
    DeleteResultWriter doc(c.quiet);
    std::size_t failures = 0;
    for (const Entry& e : c.entries) {
      if (e.error) {
        doc.failed(e.key, *e.error);
        ++failures;
      } else {
        doc.deleted(e.key);
      }
    }
    // finish() is called on an rvalue, so the writer is used up and takes no more entries.
    const Response r = std::move(doc).finish();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("content-type"), "application/xml") << c.name;
    EXPECT_EQ(r.body, std::string(kHead) + c.want_entries + "</DeleteResult>") << c.name;
    const auto events = cap.find("batch delete of a key failed");
    ASSERT_EQ(events.size(), failures) << c.name;
    for (const auto& ev : events) {
      EXPECT_EQ(ev.level, log::Level::error);
      // The failing entries in the table all use the key a&b, so one constant is enough here; a
      // row with another failing key needs this check changed. The log holds the raw key, not its
      // escaped form.
      EXPECT_EQ(ev.field("key"), "a&b");
      EXPECT_EQ(ev.field("error"), "row removal failed");
    }
  }
}

TEST(DeleteObjects, NoBucket) {
  const Response r = batch_delete_without_bucket();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<Code>InvalidRequest</Code><Message>could not determine bucket</Message>"),
            std::string::npos);
}

}  // namespace
}  // namespace quorv::gw
