/*
 * Checks which operation the query of a POST or DELETE selects and what the fixed replies contain.
 * Targets run through query_params and then a classifier, with no server or store involved. The
 * reply builders are called directly, and the lookup failure is checked both in the response and
 * in the captured log.
 */
#include "gateway/ops/dispatch.h"

#include "base/log.h"
#include "gateway/s3/target.h"
#include "ops/delete_object.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

TEST(WriteDispatch, Post) {
  // "uploads" and "delete" each win over "uploadId" when both are present. Names are
  // case-sensitive and a value does not count as a name, so "x=uploads" selects nothing.
  const std::pair<std::string_view, PostOperation> cases[] = {
      {"/b/k?uploads", PostOperation::CreateUpload},
      {"/b/k?uploads&uploadId=u", PostOperation::CreateUpload},
      {"/b?delete", PostOperation::DeleteObjects},
      {"/b/k?delete&uploadId=u", PostOperation::DeleteObjects},
      {"/b/k?uploadId=u", PostOperation::CompleteUpload},
      {"/b/k?uploadId", PostOperation::CompleteUpload},
      {"/b/k?upload%49d=u", PostOperation::CompleteUpload},  // names are decoded first
      {"/b/k", PostOperation::Unsupported},
      {"/b/k?", PostOperation::Unsupported},
      {"/b/k?Uploads&DELETE&uploadid=u", PostOperation::Unsupported},
      {"/b/k?x=uploads", PostOperation::Unsupported},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(classify_post(query_params(target)), want) << target;
  const Response r = unsupported_post();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<Code>InvalidRequest</Code><Message>unsupported POST</Message>"), std::string::npos);
}

TEST(WriteDispatch, Delete) {
  // The presence of "uploadId" decides, even with an empty value; the other targets fall back to
  // deleting the object.
  const std::pair<std::string_view, DeleteOperation> cases[] = {
      {"/b/k?uploadId=u", DeleteOperation::AbortUpload},
      {"/b/k?uploadId=", DeleteOperation::AbortUpload},
      {"/b/k", DeleteOperation::DeleteObject},
      {"/b/k?uploadid=u", DeleteOperation::DeleteObject},
      {"/b/k?versionId=1", DeleteOperation::DeleteObject},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(classify_delete(query_params(target)), want) << target;
}

TEST(DeleteObject, LookupFailureIsNotReportedAsSuccess) {
  // Must exist before the call whose event it is to hold.
  log::Capture cap;
  const Response r = object_lookup_failed("store read failed", BucketKey{"b", "dir/k"});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<Code>InternalError</Code><Message>object lookup failed</Message>"), std::string::npos);
  const auto events = cap.find("object lookup failed");
  // ASSERT rather than EXPECT, because events[0] would be out of range on an empty result.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::error);
  EXPECT_EQ(events[0].field("error"), "store read failed");
  EXPECT_EQ(events[0].field("bucket"), "b");
  EXPECT_EQ(events[0].field("key"), "dir/k");

  // The success reply, for contrast: a failed lookup must not look like this 204.
  const Response gone = no_content();
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.headers.empty());
  EXPECT_TRUE(gone.body.empty());
}

}  // namespace
}  // namespace quorv::gw
