/*
 * Compares the complete XML answers for copying, starting and completing uploads with literal
 * documents. Each table row calls a builder at once and stores its response, and one loop then
 * checks status, headers and body against the expected text.
 */
#include "ops/result_documents.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(ResultDocuments, Documents) {
  // Nanoseconds since the epoch; the part before the separator is 2024-03-05T07:08:09Z in seconds.
  const std::int64_t t = 1709622489'000000000;
  struct Case {
    const char* name;
    Response got;
    std::string want;
  };
  // Builders take raw text and escape it themselves; they also add the quotes around an ETag,
  // which appear as &quot;. A time of -5 prints as the epoch itself. Location is escaped for XML
  // but not percent-encoded.
  const std::vector<Case> cases = {
      {"copy object", copy_object_result(t, "d41d8cd98f00b204e9800998ecf8427e-2"),
       "<CopyObjectResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LastModified>2024-03-05T07:08:09.000Z"
       "</LastModified><ETag>&quot;d41d8cd98f00b204e9800998ecf8427e-2&quot;</ETag></CopyObjectResult>"},
      {"copy object before 1970", copy_object_result(-5, "a<b"),
       "<CopyObjectResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LastModified>1970-01-01T00:00:00.000Z"
       "</LastModified><ETag>&quot;a&lt;b&quot;</ETag></CopyObjectResult>"},
      {"copy part", copy_part_result(t, "abc"),
       "<CopyPartResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LastModified>2024-03-05T07:08:09.000Z"
       "</LastModified><ETag>&quot;abc&quot;</ETag></CopyPartResult>"},
      {"initiate", initiate_upload_result("b", "dir/a&b <c>.txt", "0c5d-'id'"),
       "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
       "<Key>dir/a&amp;b &lt;c&gt;.txt</Key><UploadId>0c5d-&apos;id&apos;</UploadId>"
       "</InitiateMultipartUploadResult>"},
      {"complete", complete_upload_result("b", "x&\"y\"", "0123-3"),
       "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<Location>/b/x&amp;&quot;y&quot;</Location><Bucket>b</Bucket><Key>x&amp;&quot;y&quot;</Key>"
       "<ETag>&quot;0123-3&quot;</ETag></CompleteMultipartUploadResult>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, 200) << c.name;
    EXPECT_EQ(c.got.header("content-type"), "application/xml") << c.name;
    // Content-type must be the only header, so a builder that adds another fails here.
    EXPECT_EQ(c.got.headers.size(), 1u) << c.name;
    EXPECT_EQ(c.got.body, std::string(kDecl) + c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorv::gw
