#include "gateway/index/index_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/index_fixture.h"

namespace quorv::gw {
namespace {

using IndexStoreTest = testing::IndexFixture;

S3Object object(std::string bucket, std::string key, std::int64_t size = 1) {
  S3Object o;
  o.id = S3Object::oid(bucket, key);
  o.bucket = std::move(bucket);
  o.key = std::move(key);
  o.size = size;
  o.etag = "e";
  o.content_type = "text/plain";
  o.created_at = 5;
  return o;
}

S3MultipartPart part(std::string upload, std::int64_t n) {
  S3MultipartPart p;
  p.id = S3MultipartPart::pid(upload, n);
  p.upload_id = std::move(upload);
  p.part_number = n;
  p.etag = "pe";
  return p;
}

S3MultipartUpload upload(std::string id, std::string bucket, std::string key) {
  S3MultipartUpload u;
  u.id = std::move(id);
  u.bucket = std::move(bucket);
  u.key = std::move(key);
  u.content_type = "x";
  return u;
}

std::vector<std::string> keys_of(const std::vector<S3Object>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o.key);
  return out;
}

TEST_F(IndexStoreTest, TablesAreCreatedOnceInOrder) {
  EXPECT_TRUE(node_->store().has_table("s3object"));
  EXPECT_TRUE(node_->store().has_table("s3delman"));
  auto again = run(ensure_index_tables(*node_));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST_F(IndexStoreTest, PutGetReplaceAndRemove) {
  EXPECT_EQ(index_->get("b", "k").value(), std::nullopt);
  ASSERT_TRUE(run(index_->put(object("b", "k", 1))));
  S3Object newer = object("b", "k", 2);
  newer.set_manifest({{3, Uuid::random_v4(), 2}});
  ASSERT_TRUE(run(index_->put(newer)));
  EXPECT_EQ(index_->get("b", "k").value(), newer);
  EXPECT_EQ(index_->list_objects_page("b", "", std::nullopt, 10)->size(), 1u);

  const auto applied = node_->applied_index();
  EXPECT_EQ(run(index_->remove("b", "missing")).value(), false);
  EXPECT_EQ(node_->applied_index(), applied) << "removing nothing proposes nothing";
  EXPECT_EQ(run(index_->remove("b", "k")).value(), true);
  EXPECT_EQ(index_->get("b", "k").value(), std::nullopt);
}

TEST_F(IndexStoreTest, ListingOrders) {
  for (const char* key : {"b", "a/2", "a", "a/10", "c"}) ASSERT_TRUE(run(index_->put(object("a", key))));
  ASSERT_TRUE(run(index_->put(object("ab", "zz"))));
  EXPECT_EQ(keys_of(*index_->list_objects_page("a", "", std::nullopt, 100)),
            (std::vector<std::string>{"a", "a/10", "a/2", "b", "c"}));
  EXPECT_EQ(keys_of(*index_->list_objects_page("ab", "", std::nullopt, 100)), (std::vector<std::string>{"zz"}));

  for (std::int64_t n : {10, 2, 1}) ASSERT_TRUE(run(index_->put_part(part("u1", n))));
  ASSERT_TRUE(run(index_->put_part(part("u2", 1))));
  std::vector<std::int64_t> numbers;
  const auto parts = index_->list_parts("u1");
  for (const auto& p : *parts) numbers.push_back(p.part_number);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 10}));

  ASSERT_TRUE(run(index_->put_upload(upload("u9", "a", "k"))));
  ASSERT_TRUE(run(index_->put_upload(upload("u3", "a", "k"))));
  ASSERT_TRUE(run(index_->put_upload(upload("u5", "a", "j"))));
  ASSERT_TRUE(run(index_->put_upload(upload("u4", "ab", "a"))));
  std::vector<std::string> ids;
  const auto uploads = index_->list_uploads("a");
  for (const auto& u : *uploads) ids.push_back(u.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"u5", "u3", "u9"}));
  EXPECT_EQ(index_->get_upload("u4")->value().bucket, "ab");
}

// The usage is read from the rows once per bucket and then follows every write, whether the write
// came before or after that first read.
TEST_F(IndexStoreTest, BucketUsageFollowsEveryWrite) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto usage = [&](std::string_view bucket) { return index_->bucket_usage(bucket).value(); };
  ASSERT_TRUE(run(index_->put(object("early", "a", 7))));
  ASSERT_TRUE(run(index_->put(object("early", "b", 5))));
  EXPECT_EQ(usage("early"), 12);
  EXPECT_EQ(usage("late"), 0);
  EXPECT_EQ(usage("lat"), 0) << "a bucket whose name begins another's";

  struct Step {
    std::string_view what;
    std::function<bool()> write;
    std::int64_t early, late;
  };
  const Step steps[] = {
      {"new key", [&] { return run(index_->put(object("late", "x", 100))).has_value(); }, 12, 100},
      {"replaced larger", [&] { return run(index_->put(object("early", "a", 70))).has_value(); }, 75, 100},
      {"replaced smaller", [&] { return run(index_->put(object("late", "x", 1))).has_value(); }, 75, 1},
      {"other bucket", [&] { return run(index_->put(object("lat", "x", 9))).has_value(); }, 75, 1},
      {"removed", [&] { return run(index_->remove("early", "b")).value_or(false); }, 70, 1},
      {"removed last", [&] { return run(index_->remove("late", "x")).value_or(false); }, 70, 0},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(s.write()) << s.what;
    EXPECT_EQ(usage("early"), s.early) << s.what;
    EXPECT_EQ(usage("late"), s.late) << s.what;
  }
  EXPECT_EQ(usage("lat"), 9);

  // A sum beyond the signed 64-bit range is no number, and becomes one again when it fits.
  ASSERT_TRUE(run(index_->put(object("huge", "a", kMax))));
  EXPECT_EQ(usage("huge"), kMax);
  ASSERT_TRUE(run(index_->put(object("huge", "b", 1))));
  EXPECT_EQ(usage("huge"), std::nullopt);
  ASSERT_TRUE(run(index_->remove("huge", "b")));
  EXPECT_EQ(usage("huge"), kMax);
}

TEST_F(IndexStoreTest, UploadListingFollowsEveryWrite) {
  const auto ids = [&](std::string_view bucket) {
    std::vector<std::string> out;
    const auto uploads = index_->list_uploads(bucket);  // held: the loop would outlive a temporary
    for (const auto& u : uploads.value()) out.push_back(u.id);
    return out;
  };
  ASSERT_TRUE(run(index_->put_upload(upload("u1", "a", "k"))));
  EXPECT_EQ(ids("a"), (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(ids("b").empty());
  ASSERT_TRUE(run(index_->put_upload(upload("u2", "b", "k"))));
  ASSERT_TRUE(run(index_->put_upload(upload("u0", "a", "k"))));
  EXPECT_EQ(ids("a"), (std::vector<std::string>{"u0", "u1"}));
  EXPECT_EQ(ids("b"), (std::vector<std::string>{"u2"}));
  ASSERT_TRUE(run(index_->put_part(part("u1", 1))));
  ASSERT_TRUE(run(index_->drop_upload("u1")));
  EXPECT_EQ(ids("a"), (std::vector<std::string>{"u0"}));
  EXPECT_EQ(ids("b"), (std::vector<std::string>{"u2"}));
}

TEST_F(IndexStoreTest, PagesOfObjects) {
  for (const char* key : {"a", "b", "m1", "m2", "n", "z"}) ASSERT_TRUE(run(index_->put(object("bk", key))));
  ASSERT_TRUE(run(index_->put(object("bk2", "a"))));
  struct Case {
    std::string prefix;
    std::optional<std::string> start;
    std::size_t limit;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"", std::nullopt, 3, {"a", "b", "m1"}},
      {"", std::nullopt, 100, {"a", "b", "m1", "m2", "n", "z"}},
      {"", "b", 2, {"m1", "m2"}},
      {"m", std::nullopt, 10, {"m1", "m2"}},
      {"m", "m1", 10, {"m2"}},
      // A start key before the prefix also returns what lies between it and the prefix.
      {"m", "a", 10, {"b", "m1", "m2"}},
      {"q", std::nullopt, 10, {}},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> start;
    if (c.start) start = *c.start;
    auto page = index_->list_objects_page("bk", c.prefix, start, c.limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(keys_of(*page), c.keys) << c.prefix << " " << c.start.value_or("-");
  }
}

TEST_F(IndexStoreTest, DropUploadRemovesPartsThenTheUpload) {
  const auto before = node_->applied_index();
  EXPECT_TRUE(run(index_->drop_upload("nothing")));
  EXPECT_EQ(node_->applied_index(), before);

  for (std::int64_t n : {1, 2}) ASSERT_TRUE(run(index_->put_part(part("orphan-parts", n))));
  EXPECT_TRUE(run(index_->drop_upload("orphan-parts")));
  EXPECT_TRUE(index_->list_parts("orphan-parts")->empty());

  ASSERT_TRUE(run(index_->put_upload(upload("u", "b", "k"))));
  ASSERT_TRUE(run(index_->put_part(part("u", 1))));
  EXPECT_TRUE(run(index_->drop_upload("u")));
  EXPECT_TRUE(index_->list_parts("u")->empty());
  EXPECT_EQ(index_->get_upload("u").value(), std::nullopt);
}

TEST_F(IndexStoreTest, DeleteManifestsAreWrittenAndDropped) {
  S3DeleteManifest m{Uuid::random_v4().to_string(), "[]", 1};
  ASSERT_TRUE(run(index_->commit_delete_manifest(m)));
  EXPECT_EQ(node_->list<S3DeleteManifest>()->size(), 1u);
  ASSERT_TRUE(run(index_->drop_delete_manifest(m.id)));
  // Committed; the local apply follows.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!node_->list<S3DeleteManifest>()->empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(node_->list<S3DeleteManifest>()->empty());
}

}  // namespace
}  // namespace quorv::gw
