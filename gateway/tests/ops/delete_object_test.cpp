/*
 * Checks that a failed lookup before a delete is answered with 500 and one logged error naming
 * bucket and key, and that the success answer is a 204 without headers or body.
 */
#include "ops/delete_object.h"

#include "base/log.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

TEST(DeleteObject, LookupFailureIsNotReportedAsSuccess) {
  log::Capture cap;
  const Response r = object_lookup_failed("store read failed", BucketKey{"b", "dir/k"});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<Code>InternalError</Code><Message>object lookup failed</Message>"), std::string::npos);
  const auto events = cap.find("object lookup failed");
  // Fatal on a wrong count, because events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::error);
  EXPECT_EQ(events[0].field("error"), "store read failed");
  EXPECT_EQ(events[0].field("bucket"), "b");
  EXPECT_EQ(events[0].field("key"), "dir/k");

  const Response gone = no_content();
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.headers.empty());
  EXPECT_TRUE(gone.body.empty());
}

}  // namespace
}  // namespace quorv::gw
