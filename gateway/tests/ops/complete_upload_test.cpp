/*
 * Checks the steps that turn the body of a multipart completion into one object, by calling them
 * directly with rows made up here. The body is parsed into part numbers, the plan resolves those
 * to positions in the uploaded rows and derives size and ETag, and the join follows the same
 * positions to string the manifests together. Those positions tie the steps to each other, so plan
 * and join must be given the parts in the same order. The last tests pin the error answers, the
 * log events of failed index calls and the size at its upper limit.
 */
#include "ops/complete_upload.h"

#include "base/crypto.h"
#include "base/log.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

using Parsed = std::expected<std::vector<std::int64_t>, CompleteError>;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CompleteUpload, ParsePartList) {
  struct Case {
    std::string body;
    Parsed want;
  };
  // The parser looks for the exact tag text and needs no enclosing element, so another case or a
  // namespace prefix does not match. An entry that is not a number within 64 bits is dropped
  // without an error and the others are kept, in body order and with repeats. In the last case the
  // text after the tag is ">1", which is no number, so the list is empty.
  const std::vector<Case> cases = {
      {"", std::vector<std::int64_t>{}},
      {"<CompleteMultipartUpload></CompleteMultipartUpload>", std::vector<std::int64_t>{}},
      {"<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<Part><ETag>\"a\"</ETag><PartNumber>2</PartNumber></Part>"
       "<Part><PartNumber>1</PartNumber><ETag>b</ETag></Part></CompleteMultipartUpload>",
       std::vector<std::int64_t>{2, 1}},
      {"<PartNumber>1</PartNumber><PartNumber>1</PartNumber>", std::vector<std::int64_t>{1, 1}},
      {"<PartNumber> 3\n</PartNumber>", std::vector<std::int64_t>{3}},
      {"<PartNumber>\xC2\x85+4\xC2\xA0</PartNumber>", std::vector<std::int64_t>{4}},  // Unicode white space
      {"<PartNumber>-2</PartNumber>", std::vector<std::int64_t>{-2}},
      {"<PartNumber>1a</PartNumber><PartNumber>5</PartNumber>", std::vector<std::int64_t>{5}},
      {"<PartNumber></PartNumber><PartNumber>+</PartNumber>", std::vector<std::int64_t>{}},
      {"<PartNumber>99999999999999999999</PartNumber>", std::vector<std::int64_t>{}},
      {"<PartNumber>\xFF" "1</PartNumber>", std::vector<std::int64_t>{}},
      {"<PartNumber>7", std::vector<std::int64_t>{}},  // unterminated: the parse ends
      {"<PartNumber>7</PartNumber><PartNumber>8", std::vector<std::int64_t>{7}},
      {"<partnumber>7</partnumber>", std::vector<std::int64_t>{}},
      {"<x:PartNumber>7</x:PartNumber>", std::vector<std::int64_t>{}},
      {"<PartNumber><PartNumber>7</PartNumber>", std::vector<std::int64_t>{}},  // "<PartNumber>7" is not a number
      {"\xFF<PartNumber>6</PartNumber>\xC3", std::vector<std::int64_t>{6}},
      {"<<<PartNumber>>1</PartNumber>", std::vector<std::int64_t>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_complete_parts(c.body), c.want) << c.body;
}

TEST(CompleteUpload, PartListIsBounded) {
  const std::string at_limit = repeat("<PartNumber>1</PartNumber>", kMaxCompletionEntries);
  const auto ok = parse_complete_parts(at_limit);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), kMaxCompletionEntries);
  // Entries that do not parse do not count towards the bound.
  EXPECT_TRUE(parse_complete_parts(at_limit + repeat("<PartNumber>x</PartNumber>", 100)).has_value());
  // One more entry that does parse is refused as a whole; the list is not cut down to the limit.
  EXPECT_EQ(parse_complete_parts(at_limit + "<PartNumber>1</PartNumber>"), Parsed(std::unexpected(CompleteError::TooManyParts)));
  // The plan holds the bound by itself, for lists that did not come through the parser. Each entry
  // names part 1, which exists, so only the length can cause the refusal.
  const std::vector<std::int64_t> too_long(kMaxCompletionEntries + 1, 1);
  const UploadedPart part{1, 5, "d41d8cd98f00b204e9800998ecf8427e"};
  EXPECT_EQ(plan_completion(too_long, std::span(&part, 1)).error(), CompleteError::TooManyParts);
}

TEST(CompleteUpload, MultipartEtag) {
  const std::string a = hex_lower(md5("part one"));
  const std::string b = hex_lower(md5("part two"));
  // The digest is taken over the parts' raw 16-byte MD5 values joined together, not over their hex
  // text; the number of parts follows after a dash.
  const auto expect = [](std::string_view digest_input, std::size_t n) {
    return hex_lower(md5(digest_input)) + "-" + std::to_string(n);
  };
  const std::string raw_a = *hex_decode(a);
  const std::string raw_b = *hex_decode(b);
  const std::vector<std::string_view> ab = {a, b};
  EXPECT_EQ(multipart_etag(ab), expect(raw_a + raw_b, 2));
  const std::vector<std::string_view> ba = {b, a};
  EXPECT_EQ(multipart_etag(ba), expect(raw_b + raw_a, 2));
  // Hex digits in upper case decode to the same bytes, so the ETag comes out the same.
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string_view> upper_a = {upper};
  EXPECT_EQ(multipart_etag(upper_a), expect(raw_a, 1));
  // A damaged ETag adds nothing to the digest but still counts as a part.
  const std::string quoted = "\"" + b + "\"";
  // Quotes are not stripped, so the good digest inside them is lost too. Only `a` reaches the MD5,
  // while the suffix counts all four.
  const std::vector<std::string_view> damaged = {a, "not-hex", quoted, "abc"};
  EXPECT_EQ(multipart_etag(damaged), expect(raw_a, 4));
  EXPECT_EQ(multipart_etag({}), "d41d8cd98f00b204e9800998ecf8427e-0");
}

TEST(CompleteUpload, PlanChoosesParts) {
  const std::string e1 = hex_lower(md5("1")), e2 = hex_lower(md5("2")), e10 = hex_lower(md5("10"));
  // Rows in an order other than part-number order, to show the default list sorts them.
  const std::vector<UploadedPart> uploaded = {{10, 7, e10}, {1, 100, e1}, {2, 20, e2}};
  struct Case {
    const char* name;
    std::vector<std::int64_t> listed;
    // Positions in `uploaded`, not part numbers: part 10 is row 0, so listing {10} gives {0}. With
    // no list the rows are sorted by number, parts 1, 2, 10, which gives {1, 2, 0}.
    std::expected<std::vector<std::size_t>, CompleteError> want;
  };
  const std::vector<Case> cases = {
      {"no list: all, ascending", {}, std::vector<std::size_t>{1, 2, 0}},
      {"listed order kept", {2, 1}, std::vector<std::size_t>{2, 1}},
      {"repeat", {1, 1}, std::vector<std::size_t>{1, 1}},
      {"subset", {10}, std::vector<std::size_t>{0}},
      {"never uploaded", {1, 3}, std::unexpected(CompleteError::InvalidPart)},
      {"negative", {-1}, std::unexpected(CompleteError::InvalidPart)},
  };
  for (const Case& c : cases) {
    const auto plan = plan_completion(c.listed, uploaded);
    // Has to stop the test on a mismatch: the lines below read the error or the value of both
    // sides, which is valid only when both hold the same kind.
    ASSERT_EQ(plan.has_value(), c.want.has_value()) << c.name;
    if (!plan) {
      EXPECT_EQ(plan.error(), c.want.error()) << c.name;
      continue;
    }
    EXPECT_EQ(plan->chosen, *c.want) << c.name;
    // Size and ETag are worked out again from the chosen rows, so a repeated part counts each
    // time: {1, 1} gives 200 bytes and an ETag ending in "-2".
    std::int64_t size = 0;
    std::vector<std::string_view> etags;
    for (std::size_t i : plan->chosen) {
      size += uploaded[i].size;
      etags.push_back(uploaded[i].etag);
    }
    EXPECT_EQ(plan->size, size) << c.name;
    EXPECT_EQ(plan->etag, multipart_etag(etags)) << c.name;
  }
  // With no rows the answer depends on the list: an empty one leaves nothing to complete, while
  // one that names a part names a missing one.
  EXPECT_EQ(plan_completion({}, {}).error(), CompleteError::NoParts);
  const std::vector<std::int64_t> one = {1};
  EXPECT_EQ(plan_completion(one, {}).error(), CompleteError::InvalidPart);
}

TEST(CompleteUpload, PlanEtagOfTwoPartsEndsInTwo) {
  const std::string e1 = hex_lower(md5("aaa")), e2 = hex_lower(md5("bbb"));
  const std::vector<UploadedPart> uploaded = {{1, 3, e1}, {2, 3, e2}};
  const std::vector<std::int64_t> listed = {2, 1};
  const auto plan = plan_completion(listed, uploaded).value();
  EXPECT_EQ(plan.size, 6);
  // Spelled out without multipart_etag, so a fault there cannot hide on both sides. The digest of
  // part 2 comes first, as listed.
  EXPECT_EQ(plan.etag, hex_lower(md5(*hex_decode(e2) + *hex_decode(e1))) + "-2");
}

TEST(CompleteUpload, JoinedManifest) {
  // Types local to the test: the join needs nothing of a part but what the getter returns.
  struct Ref {
    int blob;
    bool operator==(const Ref&) const = default;
  };
  struct Part {
    std::vector<Ref> manifest;
  };
  const std::vector<Part> parts = {{{{1}, {2}}}, {{}}, {{{3}}}};
  CompletionPlan plan;
  // Row 2 is taken twice and row 1 has an empty manifest, so the refs come out as 3, then 1 and 2,
  // then nothing, then 3 again.
  plan.chosen = {2, 0, 1, 2};
  const auto joined = joined_manifest(plan, std::span<const Part>(parts), [](const Part& p) { return p.manifest; });
  EXPECT_EQ(joined, (std::vector<Ref>{{3}, {1}, {2}, {3}}));
  // A getter that returns a reference works too.
  const auto by_ref =
      joined_manifest(plan, std::span<const Part>(parts), [](const Part& p) -> const std::vector<Ref>& { return p.manifest; });
  EXPECT_EQ(by_ref, joined);
}

TEST(CompleteUpload, Refusals) {
  // Matched as substrings of the body. The last one stops before the limit is named, so the
  // wording after it is not pinned.
  const std::pair<CompleteError, std::string_view> cases[] = {
      {CompleteError::InvalidPart, "<Code>InvalidPart</Code><Message>a requested part was never uploaded</Message>"},
      {CompleteError::NoParts, "<Code>InvalidRequest</Code><Message>the upload has no parts to complete</Message>"},
      {CompleteError::TooManyParts, "<Code>InvalidRequest</Code><Message>the completion list names more than"},
  };
  for (const auto& [error, want] : cases) {
    const Response r = complete_refusal(error);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
  }
}

TEST(CompleteUpload, ListAndDropFailures) {
  log::Capture cap;
  const Response r = list_parts_failed("index gone");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<Code>InternalError</Code><Message>failed to list parts</Message>"), std::string::npos);
  // The cause is looked for in the log event; the message to the client is a fixed one.
  const auto listed = cap.find("list_parts failed");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].level, log::Level::error);
  EXPECT_EQ(listed[0].field("error"), "index gone");

  // A failed drop is logged as a warning, not an error: it comes after the completion, and what it
  // leaves behind is garbage to collect.
  note_drop_upload_failed("not leader");
  const auto dropped = cap.find("dropping upload rows after complete failed (parts become GC orphans)");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::warn);
  EXPECT_EQ(dropped[0].field("error"), "not leader");
}

TEST(CompleteUpload, SizeSumSaturates) {
  // Adding 5 to INT64_MAX would overflow a signed integer, which is undefined, so the sum must
  // stop at the maximum. The empty list selects both rows.
  const std::vector<UploadedPart> uploaded = {{1, INT64_MAX, ""}, {2, 5, ""}};
  EXPECT_EQ(plan_completion({}, uploaded).value().size, INT64_MAX);
}

}  // namespace
}  // namespace quorv::gw
