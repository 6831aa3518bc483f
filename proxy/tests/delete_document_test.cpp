#include "proxy/delete_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::proxy {
namespace {

std::string doc(std::string objects) { return "<Delete><Quiet>true</Quiet>" + objects + "</Delete>"; }

std::string code_of(const std::expected<DeleteDocument, S3Error>& read) {
  return read ? std::string() : read.error().code;
}

// Names as an XML reader decodes them, and the code each document is answered with ("" when read).
TEST(ReadDeleteDocument, ChecksNamesAsTheProviderReadsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doc("<Object><Key>a/b..c</Key></Object><Object><Key>.hidden</Key></Object>"), ""},
      {doc("<Object><Key>%2e%2e/k</Key></Object>"), ""},  // no percent-decoding in a document
      {doc("<Object><Key></Key></Object><Object><Key/></Object>"), ""},
      {doc("<Object><Key>k</Key><VersionId>3HL4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY</VersionId></Object>"), ""},
      {doc("<Object><Key>a . . b</Key><VersionId>v . .</VersionId></Object>"), ""},
      {doc("<Object><Key>%2e%2e%3f/k</Key></Object>"), ""},
      // UTF-8, said by a byte-order mark or by the declaration, or not said at all.
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc("<Object><Key>\xC2\xAE</Key></Object>"), ""},
      {"<?xml version='1.0' encoding = 'utf-8'?>" + doc(""), ""},
      // Read as UTF-8, a document in another encoding would name other objects.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc("<Object><Key>\xC2\xAE</Key></Object>"),
       "MalformedXML"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc(""), "MalformedXML"},
      {doc("<Object><Key>../k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>&#46;&#x2e;/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>.<!-- -->./k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key><![CDATA[..]]>&#92;k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><x:Key xmlns:x=\"u\">..</x:Key></Object>"), "InvalidRequest"},
      // Blanks a trimming reader drops, at the ends or around a segment.
      {doc("<Object><Key> ../k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>\n../k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>\t..\t/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>x/ .. /../k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>&#13;..&#xA0;/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key><![CDATA[ .. ]]>/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>\xe3\x80\x80..\\k</Key></Object>"), "InvalidRequest"},
      // The dot rule's families: blanks between the dots, ignorables, folded dots and cuts.
      {doc("<Object><Key>. ./k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>+..+/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>.&#x200C;.&#x2060;/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>&#xFE30;/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>..&#xFF1B;x/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>..?x/k</Key></Object>"), "InvalidRequest"},
      {doc("<Object><Key>k</Key><VersionId>.&#xAD;.</VersionId></Object>"), "InvalidRequest"},
      // Version ids are ids: no separator, no dot segment in either reading.
      {doc("<Object><Key>k</Key><VersionId>../../other/secret</VersionId></Object>"), "InvalidRequest"},
      {doc("<Object><Key>k</Key><VersionId> .. </VersionId></Object>"), "InvalidRequest"},
      {doc("<Object><Key>k</Key><VersionId>a\\b</VersionId></Object>"), "InvalidRequest"},
      {doc("<Object><Key>ok</Key></Object><Object><Key>k</Key><VersionId>a/b</VersionId></Object>"),
       "InvalidRequest"},
      // Documents that cannot be read one way only.
      {doc("<Object><Key>a&#0;b</Key></Object>"), "MalformedXML"},
      {doc("<Object><Key>a&#1;b</Key></Object>"), "MalformedXML"},
      {doc("<Object><Key>a\x01" "b</Key></Object>"), "MalformedXML"},
      {doc("<Object><Key>a\xef\xbf\xbe</Key></Object>"), "MalformedXML"},
      {doc("<Object><Key>a<b/>..</Key></Object>"), "MalformedXML"},
      {doc("<Object><Key>&unknown;</Key></Object>"), "MalformedXML"},
      {doc("<Object><Key>a\xff</Key></Object>"), "MalformedXML"},
      {"<!DOCTYPE d><Delete/>", "MalformedXML"},
      {doc("<Object><Key>k</Object>"), "MalformedXML"},
      {doc("<Object><Key>k</Key><Key>../x</Key></Object>"), "MalformedXML"},
      {doc("<Object><Key>k</Key><VersionId>a</VersionId><VersionId>b</VersionId></Object>"), "MalformedXML"},
      {doc("<Object><VersionId>v</VersionId></Object>"), "MalformedXML"},
      {doc("<Object/>"), "MalformedXML"},
      {doc("<Object><Key>k</Key><Extra/></Object>"), "MalformedXML"},
      {doc("<Object><Key>k</Key>text</Object>"), "MalformedXML"},
      {doc("<Object><Key>k</Key></Object>stray"), "MalformedXML"},
      {doc("<Object><Key>k</Key></Object><Quiet>true</Quiet>"), "MalformedXML"},
      {"<Delete><Quiet>maybe</Quiet></Delete>", "MalformedXML"},
      {"<Delete/><Delete/>", "MalformedXML"},
      {"<Other/>", "MalformedXML"},
      {"", "MalformedXML"},
  };
  for (const auto& [document, code] : cases) {
    const auto read = read_delete_document(document, "/photos");
    EXPECT_EQ(code_of(read), code) << document;
    if (!read) {
      EXPECT_EQ(read.error().status, 400) << document;
      EXPECT_EQ(read.error().resource, "/photos") << document;
    }
  }
}

TEST(ReadDeleteDocument, ReadsEveryField) {
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<!-- c --><s:Delete xmlns:s=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
      "  <s:Object><s:Key>a&amp;b&#13;\r\nc<![CDATA[<x>\r]]></s:Key><s:VersionId>v1</s:VersionId>"
      "<s:ETag>&quot;e&quot;</s:ETag><s:LastModifiedTime>2024-01-01T00:00:00Z</s:LastModifiedTime>"
      "<s:Size>5</s:Size></s:Object>\n"
      "  <s:Object><s:Key/></s:Object>\n"
      "  <s:Quiet> 1 </s:Quiet>\n"
      "</s:Delete>\n";
  const auto read = read_delete_document(document, "/photos");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  DeleteDocument want;
  want.quiet = true;
  want.objects = {{"a&b\r\nc<x>\n", "v1", "\"e\"", "2024-01-01T00:00:00Z", "5"}, {}};
  EXPECT_EQ(*read, want);

  const std::vector<std::pair<std::string, bool>> quiet = {
      {"<Delete><Quiet>false</Quiet></Delete>", false}, {"<Delete><Quiet>0</Quiet></Delete>", false},
      {"<Delete><Quiet>true</Quiet></Delete>", true},   {"<Delete></Delete>", false}};
  for (const auto& [document, q] : quiet) {
    const auto r = read_delete_document(document, "/photos");
    ASSERT_TRUE(r.has_value()) << document;
    EXPECT_EQ(r->quiet, q) << document;
  }
}

TEST(ReadDeleteDocument, HoldsAtMostAThousandObjects) {
  std::string objects;
  for (std::size_t i = 0; i < kMaxDeleteObjects; ++i) objects += "<Object><Key>k</Key></Object>";
  EXPECT_TRUE(read_delete_document(doc(objects), "/photos").has_value());
  EXPECT_EQ(code_of(read_delete_document(doc(objects + "<Object><Key>k</Key></Object>"), "/photos")),
            "MalformedXML");
}

// What the provider reads back of the written document is what was checked, byte for byte.
TEST(WriteDeleteDocument, ReadsBackAsWritten) {
  std::vector<DeleteDocument> documents = {
      {false, {}},
      {true, {{"k", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      {false,
       {{"a&b<c>d\"e'f", "v&1", "\"etag\"", "2024-01-01T00:00:00Z", "12"},
        {"line\r\nfeed\rcr\ttab ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"]]>&amp;\xc3\xa9\xf0\x9f\x98\x80", "", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
  };
  documents.push_back({false, {{" lead", " v ", std::nullopt, std::nullopt, std::nullopt}, {"\n\ttrail \r", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}});
  for (const DeleteDocument& d : documents) {
    const std::string written = write_delete_document(d);
    EXPECT_TRUE(written.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=")) << written;
    const auto read = read_delete_document(written, "/photos");
    ASSERT_TRUE(read.has_value()) << written;
    EXPECT_EQ(*read, d) << written;
  }
  // A provider that trims texts before it decodes references keeps blanks at the ends of a key.
  const std::string written = write_delete_document(documents.back());
  EXPECT_NE(written.find("<Key>&#32;lead</Key><VersionId>&#32;v&#32;</VersionId>"), std::string::npos) << written;
  EXPECT_NE(written.find("<Key>&#10;&#9;trail&#32;&#13;</Key>"), std::string::npos) << written;
}

}  // namespace
}  // namespace quorv::proxy
