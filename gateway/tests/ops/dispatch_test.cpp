/*
 * Checks which operation a request is mapped to from its query names, its target and, for PUT, a
 * copy flag. POST and DELETE rows pass a raw target through view_request and so cover its decoding
 * too, while the PUT, HEAD and GET rows set the parts of the view directly. In these rows the
 * presence of a query name decides, even when its value is empty.
 */
#include "gateway/ops/dispatch.h"

#include "gateway/s3/target.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

// A view with these parts, as the router would hand it over.
RequestView view_of(std::optional<BucketKey> target, QueryMap query = {}) {
  // Just target and query are set here; the other fields keep their defaults, so operations tested
  // through this helper must not depend on them.
  RequestView view;
  view.target = std::move(target);
  view.query = std::move(query);
  return view;
}

// A view of a path-style target.
RequestView view_of(std::string_view target) { return view_request(std::nullopt, target, nullptr); }

// Shows which name wins when two are present: uploads and delete both go before uploadId. Names
// are case-sensitive, and uploads as the value of another name has no effect.
TEST(Dispatch, Post) {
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
  for (const auto& [target, want] : cases) EXPECT_EQ(classify_post(view_of(target)), want) << target;
  const Response r = unsupported_post();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<Code>InvalidRequest</Code><Message>unsupported POST</Message>"), std::string::npos);
}

// An uploadId turns the delete into an abort, even when it is empty; a versionId changes nothing.
TEST(Dispatch, Delete) {
  const std::pair<std::string_view, DeleteOperation> cases[] = {
      {"/b/k?uploadId=u", DeleteOperation::AbortUpload},
      {"/b/k?uploadId=", DeleteOperation::AbortUpload},
      {"/b/k", DeleteOperation::DeleteObject},
      {"/b/k?uploadid=u", DeleteOperation::DeleteObject},
      {"/b/k?versionId=1", DeleteOperation::DeleteObject},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(classify_delete(view_of(target)), want) << target;
}

// A part needs both uploadId and partNumber. With one of them missing the request counts as a
// whole-object put or copy, and the copy flag picks between the two forms in either case.
TEST(Dispatch, PutOperations) {
  struct Case {
    QueryMap query;
    bool copy;
    PutOperation want;
  };
  const Case cases[] = {
      {{}, false, PutOperation::PutObject},
      {{}, true, PutOperation::CopyObject},
      {{{"uploadId", "u"}, {"partNumber", "1"}}, false, PutOperation::UploadPart},
      {{{"uploadId", "u"}, {"partNumber", "1"}}, true, PutOperation::UploadPartCopy},
      {{{"partNumber", "1"}}, false, PutOperation::PutObject},
      {{{"uploadId", "u"}}, false, PutOperation::PutObject},
      {{{"uploadId", "u"}}, true, PutOperation::CopyObject},
      {{{"uploadid", "u"}, {"partnumber", "1"}}, false, PutOperation::PutObject},  // names are case-sensitive
      {{{"uploadId", ""}, {"partNumber", ""}}, false, PutOperation::UploadPart},
  };
  for (const auto& c : cases) EXPECT_EQ(put_operation(view_of(std::nullopt, c.query), c.copy), c.want);
}

// An empty key stands for the bucket itself. A view without a target is not a bucket request and
// gives HeadObject.
TEST(Dispatch, HeadOperations) {
  EXPECT_EQ(head_operation(view_of(BucketKey{"b", ""})), HeadOperation::HeadBucket);
  EXPECT_EQ(head_operation(view_of(BucketKey{"b", "k"})), HeadOperation::HeadObject);
  EXPECT_EQ(head_operation(view_of(std::nullopt)), HeadOperation::HeadObject);
}

// The target is looked at first: none lists the buckets, an empty key lists within the bucket, and
// a non-empty key reads the object or its parts. Names that belong to another level are ignored,
// so uploads on a key gives GetObject and uploadId on a bucket gives ListObjects. Names such as
// acl fall through to the default of the level.
TEST(Dispatch, GetOperations) {
  struct Case {
    std::optional<BucketKey> target;
    QueryMap query;
    GetOperation want;
  };
  const Case cases[] = {
      {std::nullopt, {}, GetOperation::ListBuckets},
      {std::nullopt, {{"uploads", ""}}, GetOperation::ListBuckets},
      {BucketKey{"b", ""}, {}, GetOperation::ListObjects},
      {BucketKey{"b", ""}, {{"uploads", ""}}, GetOperation::ListMultipartUploads},
      {BucketKey{"b", ""}, {{"uploads", ""}, {"list-type", "2"}}, GetOperation::ListMultipartUploads},
      {BucketKey{"b", ""}, {{"acl", ""}}, GetOperation::ListObjects},
      {BucketKey{"b", ""}, {{"location", ""}}, GetOperation::ListObjects},
      {BucketKey{"b", ""}, {{"uploadId", "u"}}, GetOperation::ListObjects},
      {BucketKey{"b", "k"}, {{"uploadId", "u"}}, GetOperation::ListParts},
      {BucketKey{"b", "k"}, {{"acl", ""}}, GetOperation::GetObject},
      {BucketKey{"b", "k"}, {{"uploads", ""}}, GetOperation::GetObject},
  };
  for (const auto& c : cases) EXPECT_EQ(get_operation(view_of(c.target, c.query)), c.want);
}

}  // namespace
}  // namespace quorv::gw
