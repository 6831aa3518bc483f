/*
 * Checks how S3 part listings are paged and how the XML answers for part and upload listings are
 * written. The paging test feeds raw query values through list_parts_params and hands the result
 * to page_parts, so parsing and slicing are checked as one path. The document tests compare whole
 * strings, which pins element order, escaping and the absence of whitespace between elements. No
 * gateway or store runs here: the inputs are small arrays built in place.
 */
#include "ops/list_uploads.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

// Ends just after the root's opening tag, so each expected string must add the children and the
// closing tag itself.
std::string head(std::string_view root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(root) +
         " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
}

// Part numbers start at 1 and indexes at 0: index 1 is part 2.
const PartSummary kParts[] = {{1, "e1", 10}, {2, "e2", 20}, {3, "e3", 30}};

TEST(ListParts, Paging) {
  struct Case {
    std::string name;
    QueryMap query;
    std::int64_t marker;
    std::uint64_t max;
    // Indexes into kParts, whereas next is a part number: that of the last part shown, or 0 when
    // none is.
    std::vector<std::size_t> shown;
    bool truncated;
    std::int64_t next;
  };
  // With marker 1 and max 1, the page starts after part 1 and shows index 1; part 3 remains, so it
  // is truncated and next is 2. A max of 0 is kept, 5000 is lowered to 1000, and -1 or a word
  // gives the default of 1000. A marker of -5 is kept, but a word or an overflowing number becomes
  // 0.
  const std::vector<Case> cases = {
      {"defaults", {}, 0, 1000, {0, 1, 2}, false, 3},
      {"marker 1, max 1", {{"part-number-marker", "1"}, {"max-parts", "1"}}, 1, 1, {1}, true, 2},
      {"max 0", {{"max-parts", "0"}}, 0, 0, {}, true, 0},
      {"max 5000", {{"max-parts", "5000"}}, 0, 1000, {0, 1, 2}, false, 3},
      {"max -1", {{"max-parts", "-1"}}, 0, 1000, {0, 1, 2}, false, 3},
      {"max word", {{"max-parts", "many"}}, 0, 1000, {0, 1, 2}, false, 3},
      {"marker -5", {{"part-number-marker", "-5"}}, -5, 1000, {0, 1, 2}, false, 3},
      {"marker word", {{"part-number-marker", "two"}}, 0, 1000, {0, 1, 2}, false, 3},
      {"marker past the end", {{"part-number-marker", "3"}}, 3, 1000, {}, false, 0},
      {"exactly max", {{"max-parts", "3"}}, 0, 3, {0, 1, 2}, false, 3},
      {"marker overflow", {{"part-number-marker", "99999999999999999999"}}, 0, 1000, {0, 1, 2}, false, 3},
  };
  for (const auto& c : cases) {
    const ListPartsParams p = list_parts_params(c.query);
    EXPECT_EQ(p.marker, c.marker) << c.name;
    EXPECT_EQ(p.max_parts, c.max) << c.name;
    const PartsPage page = page_parts(p, kParts);
    EXPECT_EQ(page.shown, c.shown) << c.name;
    EXPECT_EQ(page.truncated, c.truncated) << c.name;
    EXPECT_EQ(page.next_marker, c.next) << c.name;
  }
}

TEST(ListParts, Document) {
  // The quote inside the first ETag must be escaped just like the pair the document puts around
  // it.
  const PartSummary parts[] = {{1, "e\"1", 10}, {2, "e2", 20}, {3, "e3", 30}};
  EXPECT_EQ(list_parts_document("b", "k&", "u<", list_parts_params({{"part-number-marker", "x"}, {"max-parts", "1"}}),
                                parts),
            head("ListPartsResult") +
                "<Bucket>b</Bucket><Key>k&amp;</Key><UploadId>u&lt;</UploadId><PartNumberMarker>0</PartNumberMarker>"
                "<NextPartNumberMarker>1</NextPartNumberMarker><MaxParts>1</MaxParts><IsTruncated>true</IsTruncated>"
                "<Part><PartNumber>1</PartNumber><ETag>&quot;e&quot;1&quot;</ETag><Size>10</Size></Part>"
                "</ListPartsResult>");
}

TEST(ListUploads, Document) {
  // Times are nanoseconds since 1970, and -3 prints as the epoch itself. Both uploads of key "a/1"
  // are listed, while "b" falls outside the prefix "a".
  const UploadSummary uploads[] = {
      {"a/1", "u1", 1'700'000'000'000'000'000}, {"a/1", "u2", -3}, {"b", "u3", 0}, {"ab&", "u4", 0}};
  EXPECT_EQ(list_uploads_document("bk", "a", uploads),
            head("ListMultipartUploadsResult") +
                "<Bucket>bk</Bucket><Prefix>a</Prefix><MaxUploads>1000</MaxUploads><IsTruncated>false</IsTruncated>"
                "<Upload><Key>a/1</Key><UploadId>u1</UploadId><Initiated>2023-11-14T22:13:20.000Z</Initiated></Upload>"
                "<Upload><Key>a/1</Key><UploadId>u2</UploadId><Initiated>1970-01-01T00:00:00.000Z</Initiated></Upload>"
                "<Upload><Key>ab&amp;</Key><UploadId>u4</UploadId><Initiated>1970-01-01T00:00:00.000Z</Initiated>"
                "</Upload></ListMultipartUploadsResult>");
  EXPECT_EQ(list_uploads_document("bk", "", {}),
            head("ListMultipartUploadsResult") +
                "<Bucket>bk</Bucket><Prefix></Prefix><MaxUploads>1000</MaxUploads><IsTruncated>false</IsTruncated>"
                "</ListMultipartUploadsResult>");
}

TEST(ListUploads, NoCapBeyondAThousand) {
  std::vector<std::string> keys;
  // Starting at 10000 keeps every number five digits long, so the keys ascend as strings too.
  for (int i = 0; i < 1500; ++i) keys.push_back("k" + std::to_string(10000 + i));
  std::vector<UploadSummary> uploads;
  for (const auto& k : keys) uploads.push_back({k, "id", 0});
  const std::string doc = list_uploads_document("bk", "k", uploads);
  std::size_t n = 0;
  // The closing bracket in the pattern keeps <UploadId> from being counted.
  for (std::size_t at = doc.find("<Upload>"); at != std::string::npos; at = doc.find("<Upload>", at + 1)) ++n;
  EXPECT_EQ(n, 1500u);
  EXPECT_NE(doc.find("<MaxUploads>1000</MaxUploads><IsTruncated>false</IsTruncated>"), std::string::npos);
}

}  // namespace
}  // namespace quorv::gw
