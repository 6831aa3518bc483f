/*
 * Feeds provider XML and headers written out in the test to rewrite_xml, xml_texts and
 * scrub_response_headers and compares the results with literal expected text. Most rewriting tests
 * go through the two small helpers below, which supply one shared set of names and turn a refusal
 * into a readable test failure. The tables first fix which texts change and which bytes survive,
 * and later tests cover refusals, the depth and size limits and empty names. The last test mutates
 * a few seed documents many times and feeds accepted output back in, so it checks properties
 * rather than exact text.
 */
#include "proxy/rewrite.h"

#include <gtest/gtest.h>

#include "proxy/xml_pull.h"
#include "testing/mutator.h"

namespace quorv::proxy {

// GoogleTest finds this by argument-dependent lookup when an assertion on a RewriteError fails.
// That lookup does not reach into the unnamed namespace below, so the function has to stay outside
// it.
void PrintTo(const RewriteError& e, std::ostream* os) { *os << to_string(e); }

namespace {

const RewriteNames kNames{"phys-b", "photos", "s3.provider.test:9000", "gw.example"};

// Hands back the expected value untouched, so tests of refusals can look at the error while others
// use the text.
std::expected<std::string, RewriteError> rewrite(std::string_view doc, const RewriteNames& names = kNames) {
  return rewrite_xml(doc, names);
}

std::string rewritten(std::string_view doc) {
  auto out = rewrite(doc);
  // The condition inside the message matters: error() may only be called when there is no value,
  // and this expression names both outcomes.
  EXPECT_TRUE(out.has_value()) << (out ? "" : to_string(out.error())) << "\n" << doc;
  return out.value_or("<failed>");
}

struct DocCase {
  std::string name, doc, want;
};

void expect_rewrites(const std::vector<DocCase>& cases) {
  for (const DocCase& c : cases) EXPECT_EQ(rewritten(c.doc), c.want) << c.name;
}

TEST(RewriteXml, RenamesProviderNamesByElement) {
  // Each element name has its own rule. Name, Bucket and BucketName change only when the whole
  // text equals the physical name, so phys-b2 stays. Message and Resource replace every
  // occurrence, even inside a word: phys-bucket is phys-b plus ucket and turns into photosucket.
  // Key loses a leading phys-b/ or /phys-b/ instead of being renamed, so phys-b/x gives x,
  // /phys-b/ gives an empty key, and phys-b without a slash stays. Text in other elements, such as
  // RequestId, is left alone.
  const std::vector<DocCase> cases = {
      {"listing names the tenant bucket",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>phys-b</Name><Prefix></Prefix>"
       "<Contents><Key>a/phys-b.txt</Key><Size>3</Size></Contents></ListBucketResult>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>photos</Name><Prefix></Prefix>"
       "<Contents><Key>a/phys-b.txt</Key><Size>3</Size></Contents></ListBucketResult>"},
      {"whole-text rule only", "<R><Name>phys-b2</Name><Bucket>xphys-b</Bucket><BucketName>phys-b</BucketName></R>",
       "<R><Name>phys-b2</Name><Bucket>xphys-b</Bucket><BucketName>photos</BucketName></R>"},
      {"completion: bucket as a subdomain of the endpoint",
       "<CompleteMultipartUploadResult><Location>https://phys-b.s3.provider.test:9000/k</Location>"
       "<Bucket>phys-b</Bucket><Key>k</Key></CompleteMultipartUploadResult>",
       "<CompleteMultipartUploadResult><Location>https://photos.gw.example/k</Location>"
       "<Bucket>photos</Bucket><Key>k</Key></CompleteMultipartUploadResult>"},
      {"completion: bucket as the first path segment",
       "<R><Location>http://s3.provider.test:9000/phys-b/a%2Fb</Location></R>",
       "<R><Location>http://gw.example/photos/a%2Fb</Location></R>"},
      {"error: every occurrence in Message and Resource, inside words too",
       "<Error><Code>NoSuchKey</Code><Message>phys-b has no key; see phys-bucket</Message>"
       "<Resource>/phys-b/k</Resource><RequestId>phys-b</RequestId></Error>",
       "<Error><Code>NoSuchKey</Code><Message>photos has no key; see photosucket</Message>"
       "<Resource>/photos/k</Resource><RequestId>phys-b</RequestId></Error>"},
      {"key prefixes",
       "<L><Key>phys-b/x</Key><Key>/phys-b/y</Key><Key>a/phys-b/z</Key><Key>phys-b</Key><Key>phys-bb/w</Key>"
       "<Key>/phys-b/</Key></L>",
       "<L><Key>x</Key><Key>y</Key><Key>a/phys-b/z</Key><Key>phys-b</Key><Key>phys-bb/w</Key><Key></Key></L>"},
      {"a prefixed element is renamed like the plain one; names are case-sensitive",
       "<s3:R xmlns:s3=\"u\"><s3:Name>phys-b</s3:Name><name>phys-b</name></s3:R>",
       "<s3:R xmlns:s3=\"u\"><s3:Name>photos</s3:Name><name>phys-b</name></s3:R>"},
      {"the innermost element decides, also after a child closes",
       "<Bucket><X>phys-b</X>phys-b</Bucket>", "<Bucket><X>phys-b</X>photos</Bucket>"},
      {"text outside every element is not renamed", "phys-b<Name>phys-b</Name>phys-b",
       "phys-b<Name>photos</Name>phys-b"},
  };
  expect_rewrites(cases);
}

TEST(RewriteXml, CopiesMarkupAndNormalisesText) {
  // Tags, comments, processing instructions, the doctype and CDATA must come out with the same
  // bytes, including odd spacing and quotes; the CDATA inside Name shows that the rename does not
  // reach it. Only ordinary text is decoded and escaped again, which can change its spelling:
  // &#65; comes out as A, &#x1F600; as four UTF-8 bytes, and a bare quote as &quot;. The quoted ]>
  // in the doctype must not be taken for its end.
  const std::vector<DocCase> cases = {
      {"markup of every kind byte for byte",
       "<?xml version='1.0'  standalone=\"yes\" ?>\r\n<!DOCTYPE r [ <!ENTITY e \"]>\"> ]>"
       "<?pi  phys-b & < ?><!-- phys-b & <x> --><r  a = 'phys-b &amp; \"x\"' b=\"&lt;\" >"
       "<Name><![CDATA[phys-b & <]]></Name><Name   b='1'/><e/></r  >\n",
       "<?xml version='1.0'  standalone=\"yes\" ?>\r\n<!DOCTYPE r [ <!ENTITY e \"]>\"> ]>"
       "<?pi  phys-b & < ?><!-- phys-b & <x> --><r  a = 'phys-b &amp; \"x\"' b=\"&lt;\" >"
       "<Name><![CDATA[phys-b & <]]></Name><Name   b='1'/><e/></r  >\n"},
      {"references decoded and re-escaped", "<a>a&amp;b &#65;&#x42;&#x1F600; &quot;'&gt;\"&apos;</a>",
       "<a>a&amp;b AB\xF0\x9F\x98\x80 &quot;&apos;&gt;&quot;&apos;</a>"},
      {"renamed text is escaped", "<Message>phys-b&amp;phys-b</Message>", "<Message>photos&amp;photos</Message>"},
      {"UTF-8 and white space kept", "<a>\n  caf\xC3\xA9\t</a>", "<a>\n  caf\xC3\xA9\t</a>"},
      {"an element whose name ends in DOCTYPE is an element", "<xDOCTYPE><Name>phys-b</Name></xDOCTYPE>",
       "<xDOCTYPE><Name>photos</Name></xDOCTYPE>"},
      {"empty document", "", ""},
  };
  expect_rewrites(cases);
}

TEST(RewriteXml, RefusesMalformedDocuments) {
  // Every row has to fail as a whole; no partly rewritten text comes back. The UTF-8 rows cover a
  // lead byte followed by an ordinary character, a byte that can never occur in UTF-8, and a
  // three-byte sequence cut after two bytes once the root element has already closed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown entity", "<a>&nbsp;</a>"},
      {"unterminated reference", "<a>a & b</a>"},
      {"reference to NUL", "<a>&#0;</a>"},
      {"reference to a surrogate", "<a>&#xD800;</a>"},
      {"reference beyond Unicode", "<a>&#x110000;</a>"},
      {"reference without digits", "<a>&#x;</a>"},
      {"mismatched end tag", "<a><b></a></b>"},
      {"end tag without start", "</a>"},
      {"unclosed element", "<a><b></b>"},
      {"unclosed tag", "<a b='>'"},
      {"unclosed comment", "<a><!-- x</a>"},
      {"unclosed CDATA", "<a><![CDATA[x</a>"},
      {"unclosed PI", "<?xml version='1.0'"},
      {"unclosed doctype", "<!DOCTYPE a [ <!ENTITY x 'y'>"},
      {"tag without a name", "<a>< b></a>"},
      {"lt inside a tag", "<a <b>></a>"},
      {"slash inside a tag", "<a/b></a>"},
      {"unknown bang markup", "<!ELEMENT a><a/>"},
      {"invalid UTF-8 in text", "<a>\xC3(</a>"},
      {"invalid UTF-8 in markup", "<a b='\xFF'></a>"},
      {"truncated UTF-8 at the end", "<a>x</a>\xE2\x82"},
  };
  for (const auto& [name, doc] : cases) {
    auto out = rewrite(doc);
    // Reading *out in the message is sound because the message is evaluated only when the
    // assertion fails, which is when a value exists.
    ASSERT_FALSE(out.has_value()) << name << " gave " << *out;
    EXPECT_EQ(out.error().kind, RewriteError::Kind::Malformed) << name;
    EXPECT_TRUE(to_string(out.error()).starts_with("malformed XML from the provider: ")) << name;
  }
  EXPECT_EQ(to_string(rewrite("<a>&nbsp;</a>").error()), "malformed XML from the provider: unrecognised entity `&nbsp;`");
  // Offsets count from zero and point at the start of the offending tag: <a> and <b> take three
  // bytes each, so </a> begins at byte 6.
  EXPECT_EQ(to_string(rewrite("<a><b></a>").error()),
            "malformed XML from the provider: expected `</b>`, found `</a>` at byte 6");
}

TEST(RewriteXml, BoundsNesting) {
  std::string deep, too_deep;
  // Opens exactly kMaxXmlDepth elements, the deepest nesting that must still be accepted. The
  // closing loop is needed because an unclosed element is itself refused.
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) deep += "</a>";
  EXPECT_TRUE(rewrite(deep).has_value());
  // The <= makes this one element deeper than the document above. The error expected for it is
  // Malformed, not the TooLarge kind that the byte limit uses.
  for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) too_deep += "<a>";
  EXPECT_EQ(rewrite(too_deep).error().kind, RewriteError::Kind::Malformed);
}

TEST(RewriteXml, SixteenMebibyteLimit) {
  // A listing padded with one long text to the size under test.
  const auto doc_of = [](std::size_t size) {
    // The padding is whatever the requested size leaves after head and tail, so the document has
    // exactly that many bytes. The size must be at least the length of both together, or the
    // unsigned subtraction would wrap around.
    const std::string head = "<R><Name>phys-b</Name><P>", tail = "</P></R>";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The limit is inclusive: a document of exactly kRewriteLimit bytes is still rewritten, and the
  // prefix check below shows that it was not merely copied through.
  const std::string at_limit = doc_of(kRewriteLimit);
  auto out = rewrite(at_limit);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), at_limit.size() - 6 + 6);  // "phys-b" and "photos" have one length
  EXPECT_TRUE(out->starts_with("<R><Name>photos</Name>"));

  // One byte more is refused. The error carries the size of the document, 16777217, rather than
  // the limit, and its detail text stays empty.
  auto over = rewrite(doc_of(kRewriteLimit + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (RewriteError{RewriteError::Kind::TooLarge, kRewriteLimit + 1, {}}));
  EXPECT_EQ(to_string(over.error()), "provider response of 16777217 bytes exceeds the 16777216-byte rewrite limit");
}

// An empty physical name or endpoint host would match at every position.
TEST(RewriteXml, EmptyNamesAreNeverSearchedFor) {
  // Holds a candidate for each kind of rule: a whole-text name, a message, two keys and a
  // location. None of its text needs escaping, so when nothing is renamed the output must equal
  // this string byte for byte, which the last row uses.
  const std::string doc =
      "<R><Name>b</Name><Message>at s3.provider.test:9000 in phys-b</Message><Key>/x/k</Key><Key>x/k</Key>"
      "<Location>https://phys-b.s3.provider.test:9000/</Location></R>";
  struct Case {
    std::string name;
    RewriteNames names;
    std::string want;
  };
  // The two names are switched off separately. Without a physical name the host in Message and
  // Location is still replaced while phys-b stays; without a host the bucket is still replaced,
  // also where it is a subdomain of the unchanged host.
  const std::vector<Case> cases = {
      {"empty physical name",
       {"", "photos", "s3.provider.test:9000", "gw.example"},
       "<R><Name>b</Name><Message>at gw.example in phys-b</Message><Key>/x/k</Key><Key>x/k</Key>"
       "<Location>https://phys-b.gw.example/</Location></R>"},
      {"empty endpoint host",
       {"phys-b", "photos", "", "gw.example"},
       "<R><Name>b</Name><Message>at s3.provider.test:9000 in photos</Message><Key>/x/k</Key><Key>x/k</Key>"
       "<Location>https://photos.s3.provider.test:9000/</Location></R>"},
      {"both empty", {"", "photos", "", "gw.example"}, doc},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite(doc, c.names).value_or("<failed>"), c.want) << c.name;
  // An empty physical name must not turn the Key rule's "/{}/" into "/".
  EXPECT_EQ(rewrite("<Key>/k</Key><Key>//k</Key>", {"", "t", "h", "p"}).value_or(""), "<Key>/k</Key><Key>//k</Key>");
}

TEST(XmlTexts, CollectsTheTextsOfOneElement) {
  struct Case {
    std::string name, doc;
    std::vector<std::string> want;
  };
  // Unlike rewrite_xml, this reader keeps what it found before a fault: a document cut off after
  // the code still yields SlowDown, and a stray end tag ends the search but not the result. A text
  // that cannot be decoded is passed over and reading goes on. A child element ends the capture
  // for good, so in the fourth row the c after </i> is not collected.
  const std::vector<Case> cases = {
      {"error code", "<?xml version=\"1.0\"?>\n<Error><Code>NoSuchKey</Code><Message>m</Message></Error>",
       {"NoSuchKey"}},
      {"no such element", "<Error><Message>m</Message></Error>", {}},
      {"cut off after the code", "<Error><Code>SlowDown</Code><Mess", {"SlowDown"}},
      {"inner element ends the capture", "<Code>a&amp;b<i>x</i>c</Code>", {"a&b"}},
      {"prefixed and repeated", "<e:Code>A</e:Code><Code>B</Code><Codes>C</Codes>", {"A", "B"}},
      {"undecodable text is skipped", "<Code>&bogus;</Code><Code>ok</Code>", {"ok"}},
      {"CDATA is not a text", "<Code><![CDATA[x]]></Code>", {}},
      {"stops at the first syntax error", "<Code>a</Code></x><Code>b</Code>", {"a"}},
      {"not XML at all", "\xFF\xFE", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(xml_texts(c.doc, "Code"), c.want) << c.name;
}

TEST(ScrubResponseHeaders, KeepsTheListedHeaders) {
  // Mixes headers to keep with ones that must not reach the tenant, such as the provider's own
  // request id, server name and location. The color header appears twice with different case to
  // show how repeats are handled.
  const HeaderPairs provider = {
      {"Server", "provider/1.0"},
      {"ETag", "\"abc\""},
      {"x-amz-request-id", "PROVIDER"},
      {"Location", "https://phys-b.s3.provider.test/"},
      {"x-amz-meta-color", "red"},
      {"X-Amz-Meta-Color", "blue"},
      {"x-amz-checksum-crc32", "AAAAAA=="},
      {"x-amz-meta-", "bare prefix"},
      {"x-amz-id-2", "secret-ish"},
      {"Content-Length", "3"},
      {"x-amz-mp-parts-count", "2"},
  };
  // Names come out in lower case. The two spellings of the color header therefore become one, and
  // the later value, blue, wins. The request id and server name are the gateway's own values, not
  // the provider's.
  const HeaderPairs want = {
      {"etag", "\"abc\""},         {"x-amz-meta-color", "blue"},    {"x-amz-checksum-crc32", "AAAAAA=="},
      {"x-amz-meta-", "bare prefix"}, {"content-length", "3"},      {"x-amz-mp-parts-count", "2"},
      {"x-amz-request-id", "0123456789ABCDEF"}, {"server", "quorv-s3"},
  };
  EXPECT_EQ(scrub_response_headers(provider, "0123456789ABCDEF"), want);
  // A request id that is no valid header value is left out rather than sent broken.
  EXPECT_EQ(scrub_response_headers({}, "bad\r\nid"), (HeaderPairs{{"server", "quorv-s3"}}));
  // A tab is allowed within a header value, unlike the line break above, so this id is sent as it
  // is.
  EXPECT_EQ(scrub_response_headers({}, "with\ttab"),
            (HeaderPairs{{"x-amz-request-id", "with\ttab"}, {"server", "quorv-s3"}}));
}

// Mutated provider documents never crash the reader, and whatever rewrites is well-formed and
// a fixed point when no names change.
TEST(RewriteXml, MutatedDocumentsNeverCrash) {
  const std::vector<std::string> seeds = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"u\"><Name>phys-b</Name>"
      "<Contents><Key>phys-b/a&amp;b</Key><ETag>&quot;e&quot;</ETag></Contents></ListBucketResult>",
      "<Error><Code>NoSuchKey</Code><Message>phys-b &#65; s3.provider.test:9000</Message><Resource>/phys-b/k"
      "</Resource></Error>",
      "<!DOCTYPE r [<!ENTITY e 'x'>]><!-- c --><?pi x?><r a='1'><![CDATA[<x>]]><e/></r>",
  };
  // The tokens are pieces of XML syntax, so mutations tend to hit tag, reference, comment and
  // CDATA boundaries. Two of them are incomplete UTF-8 sequences.
  testing::Mutator mutator(20, {"<", ">", "</", "/>", "&", ";", "&amp;", "&#x", "<![CDATA[", "]]>", "<!--", "-->",
                                "<?", "?>", "<!DOCTYPE", "'", "\"", "\xC3", "\xF0\x9F", ":"});
  // Both pairs map a name to itself, so the rename rules have nothing new to put in and later
  // passes can be compared with each other.
  const RewriteNames same{"phys-b", "phys-b", "s3.provider.test:9000", "s3.provider.test:9000"};
  int rewritten_docs = 0;
  for (int i = 0; i < 20000; ++i) {
    // The index cycles through the seeds, so each gets about a third of the 20000 rounds.
    const std::string doc = mutator.mutate(seeds[static_cast<std::size_t>(i) % seeds.size()]);
    (void)xml_texts(doc, "Key");
    auto out = rewrite(doc);
    // Being refused is a valid outcome for a mutated document; only accepted ones go on to the
    // checks below.
    if (!out) continue;
    ++rewritten_docs;
    // Reading the output back shows that it is well-formed, since malformed input would be
    // refused. The comparison is between this pass and the next, not with the first output, so a
    // change made here is still allowed; the pass after it must change nothing.
    auto again = rewrite(*out, same);
    ASSERT_TRUE(again.has_value()) << doc;
    auto fixed = rewrite(*again, same);
    ASSERT_TRUE(fixed.has_value()) << doc;
    EXPECT_EQ(*fixed, *again) << doc;
  }
  // Mutations that keep a document well-formed must be common enough to test the second half.
  EXPECT_GT(rewritten_docs, 1000);
}

}  // namespace
}  // namespace quorv::proxy
