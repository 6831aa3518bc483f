/*
 * Table-driven checks of query parsing, of how a request is classified as an operation or a
 * refusal, and of the S3 error a refusal becomes. The classification table feeds its raw query
 * text through the parser first, so a change in parsing can show up in both tables. Results are
 * compared as whole values, and the printers at the top make a mismatch readable. The tests share
 * no state and may run in any order.
 */
#include "proxy/ops.h"

#include <gtest/gtest.h>

namespace quorv::proxy {

// Readable failures for the tables below.
void PrintTo(const Refusal& r, std::ostream* os) { *os << "Refusal(" << static_cast<int>(r.kind) << ", " << r.name << ")"; }
// Both printers stand outside the unnamed namespace because GoogleTest finds them by
// argument-dependent lookup, which searches the namespace of the printed type but not an unnamed
// one nested in it.
void PrintTo(Operation op, std::ostream* os) { *os << "Operation " << static_cast<int>(op); }

namespace {

using Params = std::vector<QueryParam>;

// Each expected parameter is a name, a value cut at a ";" that starts a new parameter, and the
// same value running on to the next "&". "prefix=x;acl" thus gives prefix with "x" and "x;acl",
// then acl with two empty texts.
TEST(Query, ParsesWithoutDecoding) {
  // A piece that names no parameter stays with whatever precedes it, even a bare name: in
  // "partNumber=1;uploads;x" the last piece joins "uploads" to make the name "uploads;x".
  const std::vector<std::pair<std::string_view, Params>> cases = {
      {"", {}},
      {"&&&", {}},
      {"uploads", {{"uploads", "", ""}}},
      {"uploads=", {{"uploads", "", ""}}},
      {"&a=1&&b=2=3&", {{"a", "1", "1"}, {"b", "2=3", "2=3"}}},
      {"prefix=a%2Fb+c&prefix=x", {{"prefix", "a%2Fb+c", "a%2Fb+c"}, {"prefix", "x", "x"}}},
      {"=v", {{"", "v", "v"}}},
      // A ";" piece that names a parameter is one, as servers that split there read it.
      {"prefix=x;acl", {{"prefix", "x", "x;acl"}, {"acl", "", ""}}},
      {"prefix=;versionId=V", {{"prefix", "", ";versionId=V"}, {"versionId", "V", "V"}}},
      {"partNumber=1;uploads;x", {{"partNumber", "1", "1;uploads;x"}, {"uploads;x", "", ""}}},
      {"x;uploadId=../o=1", {{"x", "", ""}, {"uploadId", "../o=1", "../o=1"}}},
      {";acl", {{"acl", "", ""}}},
      // Any other ";" piece belongs to the value before it.
      {"prefix=a;b;c", {{"prefix", "a;b;c", "a;b;c"}}},
      {"prefix=a%3Bacl", {{"prefix", "a%3Bacl", "a%3Bacl"}}},
  };
  // Comparing the whole list also pins query order and keeps repeated names apart.
  for (const auto& [text, params] : cases) EXPECT_EQ(Query::parse(text).params, params) << text;
  EXPECT_TRUE(Query::parse("a=1&uploads=").has("uploads"));
  // Names are matched by exact case.
  EXPECT_FALSE(Query::parse("Uploads").has("uploads"));
}

// A parameter that is not accepted is refused before the method is looked at: PATCH with "policy"
// answers SubResource, not Unsupported. With two bad parameters the first in the query decides.
TEST(Classify, Table) {
  using Kind = Refusal::Kind;
  using Result = std::variant<Operation, Refusal>;
  // The copy flag matters only for PUT with a key; GET gives the same operation with or without
  // it. An upload part needs both partNumber and uploadId, so PUT with one of them alone falls
  // back to PutObject or CopyObject.
  struct Case {
    std::string method, key, query;
    bool copy;
    Result expect;
  };
  // Unsupported refusals carry no name, hence the empty default.
  const auto refused = [](Kind k, std::string name = {}) { return Result(Refusal{k, std::move(name)}); };
  const std::vector<Case> cases = {
      {"GET", "", "", false, Operation::ListObjects},
      {"GET", "", "list-type=2&prefix=a&delimiter=%2F", false, Operation::ListObjects},
      {"GET", "", "uploads", false, Operation::ListMultipartUploads},
      {"GET", "k", "", false, Operation::GetObject},
      {"GET", "k", "", true, Operation::GetObject},
      {"GET", "", "", true, Operation::ListObjects},
      {"GET", "k", "uploadId=u", false, Operation::ListParts},
      {"HEAD", "", "", false, Operation::HeadBucket},
      {"HEAD", "", "uploads", false, Operation::ListMultipartUploads},
      {"HEAD", "k", "uploadId=u", false, Operation::HeadObject},
      {"PUT", "", "", false, Operation::CreateBucket},
      {"PUT", "k", "", false, Operation::PutObject},
      {"PUT", "k", "", true, Operation::CopyObject},
      {"PUT", "k", "uploadId=u&partNumber=1", false, Operation::UploadPart},
      {"PUT", "k", "partNumber=1&uploadId=u", true, Operation::UploadPartCopy},
      {"PUT", "k", "uploadId=u", false, Operation::PutObject},
      {"PUT", "k", "partNumber=1", true, Operation::CopyObject},
      {"POST", "", "delete", false, Operation::DeleteObjects},
      {"POST", "", "", false, refused(Kind::Unsupported)},
      {"POST", "k", "uploads", false, Operation::CreateMultipartUpload},
      {"POST", "k", "uploads&uploadId=u", false, Operation::CreateMultipartUpload},
      {"POST", "k", "uploadId=u", false, Operation::CompleteMultipartUpload},
      {"POST", "k", "", false, refused(Kind::Unsupported)},
      {"DELETE", "", "uploadId=u", false, Operation::DeleteBucket},
      {"DELETE", "k", "uploadId=u", false, Operation::AbortMultipartUpload},
      {"DELETE", "k", "", false, Operation::DeleteObject},
      {"OPTIONS", "k", "", false, refused(Kind::Unsupported)},
      {"PATCH", "", "", false, refused(Kind::Unsupported)},
      {"get", "k", "", false, refused(Kind::Unsupported)},
      // Parameter screening comes first, in query order.
      {"GET", "k", "versionId=3", false, refused(Kind::SubResource, "versionId")},
      {"GET", "", "x-id=GetObject", false, refused(Kind::UnknownParameter, "x-id")},
      {"GET", "", "x-id=1&acl", false, refused(Kind::UnknownParameter, "x-id")},
      {"GET", "", "acl&x-id=1", false, refused(Kind::SubResource, "acl")},
      {"GET", "", "Uploads", false, refused(Kind::UnknownParameter, "Uploads")},
      {"GET", "", "list%2Dtype=2", false, refused(Kind::UnknownParameter, "list%2Dtype")},
      {"PATCH", "", "policy", false, refused(Kind::SubResource, "policy")},
      {"GET", "", "&&", false, Operation::ListObjects},
      {"GET", "k", "response-content-disposition=x&partNumber=2", false, Operation::GetObject},
      // A ";" piece counts as the parameter it names.
      {"PUT", "k", "prefix=x;acl", false, refused(Kind::SubResource, "acl")},
      {"DELETE", "k", "prefix=;versionId=V", false, refused(Kind::SubResource, "versionId")},
      {"GET", "k", "prefix=x;tagging", false, refused(Kind::SubResource, "tagging")},
      {"GET", "", "prefix=x;x-id=1", false, refused(Kind::UnknownParameter, "x-id")},
      {"POST", "k", "prefix=x;uploads", false, Operation::CreateMultipartUpload},
      {"GET", "", "prefix=a;b", false, Operation::ListObjects},
  };
  for (const Case& c : cases) {
    const Result got = classify(c.method, c.key, Query::parse(c.query), c.copy);
    EXPECT_EQ(got, c.expect) << c.method << " key=" << c.key << " ?" << c.query << " copy=" << c.copy;
  }
}

// Only the sub-resource refusal names the bucket as its resource; the other two kinds leave it
// empty.
TEST(Classify, RefusalAnswers) {
  const S3Error sub = refusal_to_s3({Refusal::Kind::SubResource, "versionId"}, "photos");
  EXPECT_EQ(sub.status, 501);
  EXPECT_EQ(sub.code, "NotImplemented");
  EXPECT_EQ(sub.message, "the 'versionId' bucket sub-resource is not available through this endpoint");
  EXPECT_EQ(sub.resource, "/photos");

  const S3Error unknown = refusal_to_s3({Refusal::Kind::UnknownParameter, "x<id>"}, "photos");
  EXPECT_EQ(unknown.message, "the 'x<id>' parameter is not supported by this endpoint");
  EXPECT_EQ(unknown.resource, "");
  // The message field keeps the tenant's name raw, and escaping happens when the XML is written:
  // x<id> turns into x&lt;id&gt; there, so the name cannot add markup to the answer.
  EXPECT_NE(unknown.to_xml().find("the &apos;x&lt;id&gt;&apos; parameter"), std::string::npos);

  const S3Error unsupported = refusal_to_s3({Refusal::Kind::Unsupported, {}}, "photos");
  EXPECT_EQ(unsupported.status, 501);
  EXPECT_EQ(unsupported.message, "this operation is not supported by this endpoint");
  EXPECT_EQ(unsupported.resource, "");
}

}  // namespace
}  // namespace quorv::proxy

