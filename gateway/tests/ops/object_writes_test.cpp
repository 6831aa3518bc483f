// Copy, part uploads, multipart create/complete/abort and deletes through the S3 entry points.
#include "support/stack_fixture.h"

#include "base/log.h"
#include "s3/time_forms.h"
#include "gateway/ops/put_plan.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "testing/eventually.h"
#include "testing/run.h"

namespace quorv::gw {
namespace {

using quorv::testing::BlobOp;
using quorv::testing::pattern;
using testing::StackTest;
using testing::xml_text;

constexpr std::size_t kMiB = 1024 * 1024;

class ObjectWritesTest : public StackTest {
 protected:
  // Returns the new upload's id. It checks the status with EXPECT because ASSERT needs a function
  // returning void, so after a failure the test goes on with whatever id the body yields.
  std::string create_upload(std::string key, HeaderList extra = {}) {
    const Response r = send("POST", "/b1/" + key + "?uploads", {}, std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    return xml_text(r.body, "UploadId");
  }
  // The key goes into the target as it stands, so callers must pass one that needs no URL
  // encoding.
  Response put_part(const std::string& key, const std::string& upload, int n, std::string data) {
    return send("PUT", "/b1/" + key + "?partNumber=" + std::to_string(n) + "&uploadId=" + upload, std::move(data));
  }
  // Reads the part rows straight from the index, not through the S3 entry points. The tests index
  // into the result by position and rely on its ascending part numbers.
  std::vector<S3MultipartPart> parts(const std::string& upload) {
    return stack_->state()->index_store->list_parts(upload).value();
  }
  std::vector<BlobRef> all_blobs(const S3Object& o) { return o.manifest(); }
  // True for an empty manifest too, so it proves something only when the object has blobs.
  bool holds_all(const std::vector<BlobRef>& manifest) const {
    for (const auto& ref : manifest) {
      if (!stack_->blob_server().holds(ref.pg, ref.blob)) return false;
    }
    return true;
  }
  // Not the negation of holds_all: if some blobs remain and others are gone, both return false. A
  // delete must be checked with this one, so that a partial removal fails.
  bool holds_none(const std::vector<BlobRef>& manifest) const {
    for (const auto& ref : manifest) {
      if (stack_->blob_server().holds(ref.pg, ref.blob)) return false;
    }
    return true;
  }
  // Gives the 16 digest bytes, not their hex form, because a multipart ETag is the MD5 of the
  // parts' raw digests joined together.
  static std::string md5_raw(std::string_view data) {
    const auto d = md5(data);
    return std::string(d.begin(), d.end());
  }
};

// ---- CopyObject ----

TEST_F(ObjectWritesTest, CopyOfALargeObjectWritesNewBlobsWithTheSameData) {
  const std::string data = pattern(40 * kMiB, 1);
  const S3Object source = seed("b1", "src", data);
  const Response r = send("PUT", "/b1/dst", {}, {{"x-amz-copy-source", "/b1/src"}, {"content-type", "image/png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/xml");
  // xml_text returns the text still escaped, so the quotes around the ETag appear as entities.
  EXPECT_EQ(xml_text(r.body, "ETag"), "&quot;" + md5_hex(data) + "&quot;");

  const auto copy = object("b1", "dst");
  ASSERT_TRUE(copy);
  const auto manifest = copy->manifest();
  // 40 MiB splits into stripes of 16, 16 and 8 MiB.
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[0].len, 16 * kMiB);
  EXPECT_EQ(manifest[1].len, 16 * kMiB);
  EXPECT_EQ(manifest[2].len, 8 * kMiB);
  for (const auto& ref : manifest) {
    // No blob may be shared between the two objects, since deleting an object also removes its
    // blobs and would take the other's data along.
    for (const auto& old : source.manifest()) EXPECT_NE(ref.blob, old.blob);
  }
  // Comparing to a bool keeps a failure from printing 40 MiB of data.
  EXPECT_EQ(data_of(manifest) == data, true);
  EXPECT_EQ(copy->etag, source.etag);
  // The image/png sent with the copy request has no effect; the new row keeps the source's type.
  EXPECT_EQ(copy->content_type, "text/plain");
  EXPECT_EQ(copy->size, source.size);
  EXPECT_EQ(xml_text(r.body, "LastModified"), s3_timestamp(copy->created_at));

  EXPECT_EQ(object("b1", "src"), source);
  EXPECT_TRUE(holds_all(source.manifest()));
  // After a successful copy no blob may stay registered as in flight, either active or lingering.
  EXPECT_EQ(stack_->state()->inflight->active_count(), 0u);
  EXPECT_EQ(stack_->state()->inflight->lingering_count(), 0u);
}

// A copy's large source blobs take their turn at their server as downloads' reads do: while other
// clients' reads hold every slot there, the copy waits, and it goes on once they are done.
TEST_F(ObjectWritesTest, CopiesTakeTheirTurnAtTheBlobServer) {
  const S3Object source = seed("b1", "src", pattern(20 * kMiB, 2));
  const std::string upload = create_upload("k");
  const std::pair<const char*, std::string> cases[] = {
      {"object copy", "/b1/dst"},
      {"part copy", "/b1/k?partNumber=1&uploadId=" + upload},
  };
  const auto& blobs = *stack_->state()->blob_store;
  // Slots are counted per server, so the ones to occupy are those of the server holding the first
  // source blob.
  const std::string server = blobs.first_replica(source.manifest()[0].pg);
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    std::vector<BlobSlots::Slot> others;
    // Takes every slot of that server for another client's address, so the copy's first read has
    // to queue.
    for (std::size_t i = 0; i < BlobSlots::kDefaultPerServer; ++i) {
      others.push_back(*quorv::testing::run_sync(blobs.read_slots().take(server, "10.0.0.9")));
    }
    // The request blocks while it waits for a slot, so it needs its own thread. The init capture
    // of target is there because C++17 lambdas cannot capture a structured binding by name.
    auto copying = std::async(std::launch::async, [&, target = target] {
      return send("PUT", target, {}, {{"x-amz-copy-source", "b1/src"}});
    });
    // This must stay an EXPECT. An ASSERT would return with the slots still held, and the future,
    // destroyed before them, would block forever waiting for a copy that cannot go on.
    EXPECT_TRUE(quorv::testing::eventually([&] { return blobs.read_slots().waiting(server) == 1; }));
    // Destroying the slots hands them back, which lets the waiting copy proceed; get() would hang
    // if it came first.
    others.clear();
    const Response r = copying.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST_F(ObjectWritesTest, CopyRefusalsAndSmallCases) {
  seed("b1", "k", "hello");
  seed("b1", "empty", "");
  seed("b2", "k", "from b2");
  struct Case {
    std::string name, target, source;
    int status;
    std::string code;  // error code, or the expected copy data when 200
  };
  // The source may start with several slashes, and its query part is dropped. A bucket that is not
  // the caller's is reported as missing, both as source and as destination.
  const std::vector<Case> cases = {
      {"no key in the source", "/b1/d", "b1", 400, "InvalidArgument"},
      {"empty key", "/b1/d", "b1/", 400, "InvalidArgument"},
      {"empty value", "/b1/d", "", 400, "InvalidArgument"},
      {"absent source", "/b1/d", "b1/nothing", 404, "NoSuchKey"},
      {"another project's bucket", "/b1/d", "other/k", 404, "NoSuchBucket"},
      {"destination bucket not ours", "/other/d", "b1/k", 404, "NoSuchBucket"},
      {"across buckets, version id ignored", "/b1/d1", "///b2/k?versionId=3", 200, "from b2"},
      {"onto itself", "/b1/k", "b1/k", 200, "hello"},
      {"empty object", "/b1/d2", "b1/empty", 200, ""},
  };
  for (const auto& c : cases) {
    const Response r = send("PUT", c.target, {}, {{"x-amz-copy-source", c.source}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(xml_text(r.body, "Code"), c.code) << c.name;
      continue;
    }
    // Cuts off the leading "/b1/", four characters; the cases that succeed all write to b1.
    const auto key = c.target.substr(4);
    const auto row = object("b1", key);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(data_of(row->manifest()), c.code) << c.name;
    EXPECT_EQ(row->etag, md5_hex(c.code)) << c.name;
    // An empty object has no blobs at all, not a single blob of length zero.
    EXPECT_EQ(row->manifest().empty(), c.code.empty()) << c.name;
  }
}

TEST_F(ObjectWritesTest, CopyWithASourceBlobGone) {
  // Stripes of 2 bytes give the blobs ab, cd and ef. Removing the middle one makes the copy fail
  // after its source row was found, and no destination row may appear.
  const S3Object source = seed("b1", "k", "abcdef", 2);
  stack_->blob_server().erase(source.manifest()[1].pg, source.manifest()[1].blob);
  const Response r = send("PUT", "/b1/d", {}, {{"x-amz-copy-source", "b1/k"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(xml_text(r.body, "Message"), "copy source data is missing");
  EXPECT_FALSE(object("b1", "d"));
}

// ---- multipart ----

TEST_F(ObjectWritesTest, MultipartUploadOutOfOrderWithAndWithoutAPartList) {
  const std::vector<std::string> data = {pattern(17 * kMiB + 5, 11), pattern(3 * kMiB, 12), pattern(1000, 13)};
  const std::string whole = data[0] + data[1] + data[2];
  // Builds the expected ETag by hand: the three raw digests joined in part order, hashed again,
  // then a dash and the number of parts.
  std::string digests;
  for (const auto& d : data) digests += md5_raw(d);
  const std::string expected_etag = md5_hex(digests) + "-3";

  for (const bool listed : {true, false}) {
    const std::string key = listed ? "listed" : "unlisted";
    const std::string upload = create_upload(key, {{"content-type", "text/csv"}});
    ASSERT_EQ(upload.size(), 36u);
    // The id is a UUID in text form: 36 characters, with the version digit at index 14.
    EXPECT_EQ(upload[14], '4');
    // The order of arrival must not matter; the object is put together by part number.
    for (int n : {3, 1, 2}) {
      const Response r = put_part(key, upload, n, data[n - 1]);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.header("etag"), "\"" + md5_hex(data[n - 1]) + "\"");
    }
    EXPECT_EQ(parts(upload)[0].manifest().size(), 2u);  // 17 MiB: two stripes
    // The listed body puts spaces around the 2 to show that numbers are trimmed, and leaves out
    // ETags to show they are optional. The empty body stands for every stored part in ascending
    // order, so both runs must give the same object.
    const std::string body =
        listed ? "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
                 "<Part><PartNumber> 2 </PartNumber></Part><Part><PartNumber>3</PartNumber></Part>"
                 "</CompleteMultipartUpload>"
               : "";
    const Response done = send("POST", "/b1/" + key + "?uploadId=" + upload, body);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(xml_text(done.body, "ETag"), "&quot;" + expected_etag + "&quot;");
    EXPECT_EQ(xml_text(done.body, "Location"), "/b1/" + key);

    const auto row = object("b1", key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->etag, expected_etag);
    EXPECT_EQ(row->size, static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(row->content_type, "text/csv");
    EXPECT_TRUE(data_of(row->manifest()) == whole);
    EXPECT_TRUE(parts(upload).empty());
    EXPECT_FALSE(stack_->state()->index_store->get_upload(upload).value());

    // Completion removes the upload and its part rows, so completing again finds nothing and gives
    // 404. Aborting an id that no longer exists still succeeds with 204.
    EXPECT_EQ(send("POST", "/b1/" + key + "?uploadId=" + upload, body).status, 404);
    EXPECT_EQ(send("DELETE", "/b1/" + key + "?uploadId=" + upload).status, 204);
  }
  EXPECT_EQ(stack_->state()->inflight->active_count(), 0u);
}

TEST_F(ObjectWritesTest, CompleteOrderRepeatsAndRefusals) {
  const std::string upload = create_upload("k");
  ASSERT_EQ(put_part("k", upload, 1, "one").status, 200);
  ASSERT_EQ(put_part("k", upload, 2, "two").status, 200);

  // Part 7 was never uploaded. One unknown number refuses the whole completion, and both stored
  // parts must survive so that the client can try again.
  Response r = send("POST", "/b1/k?uploadId=" + upload, "<PartNumber>1</PartNumber><PartNumber>7</PartNumber>");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(xml_text(r.body, "Code"), "InvalidPart");
  EXPECT_FALSE(object("b1", "k"));
  EXPECT_EQ(parts(upload).size(), 2u);

  // The id exists but belongs to key k, so under another key it counts as unknown.
  r = send("POST", "/b1/other?uploadId=" + upload, "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(xml_text(r.body, "Code"), "NoSuchUpload");

  // Parts are joined in the order listed, not sorted, and a repeated number adds its data again:
  // 2, 1, 1 gives "twooneone". The ETag counts entries, so it ends in -3 although only two parts
  // were stored.
  r = send("POST", "/b1/k?uploadId=" + upload, "<PartNumber>2</PartNumber><PartNumber>1</PartNumber>"
                                              "<PartNumber>1</PartNumber>");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto row = object("b1", "k");
  ASSERT_TRUE(row);
  EXPECT_EQ(data_of(row->manifest()), "twooneone");
  EXPECT_EQ(row->etag, md5_hex(md5_raw("two") + md5_raw("one") + md5_raw("one")) + "-3");
  // The upload was created without a content type, so the object gets the generic one.
  EXPECT_EQ(row->content_type, "application/octet-stream");

  // With no part list every stored part is used, and here there are none, so the completion is
  // refused and no empty object is made.
  const std::string empty = create_upload("e");
  r = send("POST", "/b1/e?uploadId=" + empty, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(xml_text(r.body, "Code"), "InvalidRequest");
  EXPECT_EQ(xml_text(r.body, "Message"), "the upload has no parts to complete");
}

TEST_F(ObjectWritesTest, UploadPartChecks) {
  const std::string upload = create_upload("k");
  // A raw plus sign in a query stands for a space in form encoding, so "+7" is refused like the
  // "1%20" beside it.
  for (const std::string n : {"0", "10001", "-1", "abc", "", "1%20", "+7"}) {
    const Response r = send("PUT", "/b1/k?partNumber=" + n + "&uploadId=" + upload, "x");
    EXPECT_EQ(r.status, 400) << n;
    EXPECT_EQ(xml_text(r.body, "Message"), "partNumber must be 1..=10000") << n;
  }
  // Encoded as %2B the plus sign reaches the number parser as a sign and is accepted, which stores
  // part 7.
  EXPECT_EQ(send("PUT", "/b1/k?partNumber=%2B7&uploadId=" + upload, "x").status, 200);
  EXPECT_EQ(send("PUT", "/b1/k?partNumber=10000&uploadId=" + upload, "x").status, 200);
  EXPECT_EQ(send("PUT", "/b1/other?partNumber=1&uploadId=" + upload, "x").status, 404);
  EXPECT_EQ(send("PUT", "/b1/k?partNumber=1&uploadId=nope", "x").status, 404);

  const std::string big(20 * kMiB, 'z');
  ASSERT_EQ(put_part("k", upload, 2, "first").status, 200);
  // Uploading a number again replaces its row, size and manifest included.
  ASSERT_EQ(put_part("k", upload, 2, big).status, 200);
  const auto rows = parts(upload);
  // Parts 2, 7 and 10000; the refused requests left no rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].part_number, 2);
  EXPECT_EQ(rows[0].size, 20971520);
  EXPECT_EQ(rows[0].etag, md5_hex(big));
  ASSERT_EQ(rows[0].manifest().size(), 2u);
  EXPECT_EQ(rows[0].manifest()[0].len, 16 * kMiB);
  EXPECT_EQ(rows[0].manifest()[1].len, 4 * kMiB);
  EXPECT_EQ(rows[1].part_number, 7);

  // The internal token signs no payload, so a digest header on its part is never compared with the
  // body (a header-signed part is: streamed_writes_test). Either way the part streams.
  const std::string streamed(17 * kMiB + 3, 's');
  const std::string target = "/b1/k?partNumber=3&uploadId=" + upload;
  for (const std::string& digest : {std::string(64, '0'), hex_lower(sha256(streamed))}) {
    const Response r = send("PUT", target, streamed, {{"x-amz-content-sha256", digest}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const auto after = parts(upload);
  // Part 3 was sent twice but adds a single row, which sorts between 2 and 7.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1].part_number, 3);
  EXPECT_EQ(after[1].etag, md5_hex(streamed));
  EXPECT_EQ(data_of(after[1].manifest()), streamed);
}

TEST_F(ObjectWritesTest, UploadPartCopyRanges) {
  const std::string data = pattern(100, 5);
  seed("b1", "src", data, 40);  // stripes of 40, 40 and 20 bytes
  seed("b1", "empty", "");
  const std::string upload = create_upload("k");
  // gets is the number of blob reads the copy may make: one for each source stripe the range
  // touches. With stripes 0-39, 40-79 and 80-99, the range 39-80 touches all three, though it
  // needs just one byte from the first and one from the last.
  struct Case {
    std::string name;
    std::string source;
    std::optional<std::string> range;
    std::optional<std::string> copied;  // none: 400
    std::uint64_t gets = 0;
  };
  // Unlike a range on a download, this one needs both ends, and a malformed value is refused, not
  // ignored. Its end may lie past the object and is cut, but its start may not: 100 is one past
  // the last byte. An empty source can be copied whole, but no range fits it.
  const std::vector<Case> cases = {
      {"one byte", "b1/src", "bytes=0-0", data.substr(0, 1), 1},
      {"past the end is cut", "b1/src", "bytes=0-999999", data, 3},
      {"inside the second stripe", "b1/src", "bytes=45-50", data.substr(45, 6), 1},
      {"across stripes", "b1/src", "bytes=39-80", data.substr(39, 42), 3},
      {"spaces", "b1/src", " bytes= 1 - 2 ", data.substr(1, 2), 1},
      {"no range", "b1/src", std::nullopt, data, 3},
      {"non-ASCII range is ignored", "b1/src", "bytes=0-1\xff", data, 3},
      {"first at the end", "b1/src", "bytes=100-100", std::nullopt},
      {"backwards", "b1/src", "bytes=5-2", std::nullopt},
      {"open", "b1/src", "bytes=5-", std::nullopt},
      {"suffix", "b1/src", "bytes=-5", std::nullopt},
      {"no equals sign", "b1/src", "bytes 0-1", std::nullopt},
      {"empty source", "b1/empty", std::nullopt, std::string()},
      {"empty source with a range", "b1/empty", "bytes=0-0", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderList headers = {{"x-amz-copy-source", c.source}};
    if (c.range) headers.emplace_back("x-amz-copy-source-range", *c.range);
    // Clears the request log just before the copy, so that reads from seeding and from earlier
    // cases are not counted.
    stack_->blob_server().clear_requests();
    const Response r = send("PUT", "/b1/k?partNumber=3&uploadId=" + upload, {}, headers);
    if (!c.copied) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(xml_text(r.body, "Message"), "malformed x-amz-copy-source-range") << c.name;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(xml_text(r.body, "ETag"), "&quot;" + md5_hex(*c.copied) + "&quot;") << c.name;
    const auto seen = stack_->blob_server().requests();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& q) { return q.op == BlobOp::Get; }),
              static_cast<std::ptrdiff_t>(c.gets))
        << c.name;
    const auto rows = parts(upload);
    // Each case writes part 3 again, so one row remains and shows the latest copy.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(data_of(rows[0].manifest()), *c.copied) << c.name;
    EXPECT_EQ(rows[0].size, static_cast<std::int64_t>(c.copied->size())) << c.name;
    EXPECT_EQ(rows[0].etag, md5_hex(*c.copied)) << c.name;
  }
}

// Streaming the range through the striper must lay it out as buffering it whole would.
TEST_F(ObjectWritesTest, UploadPartCopyOfALargeRangeHasTheStripesOfABufferedPart) {
  const std::string data = pattern(40 * kMiB, 3);
  seed("b1", "src", data, 5 * kMiB + 3);  // source stripes that do not line up with 16 MiB
  const std::string upload = create_upload("k");
  const Response r = send("PUT", "/b1/k?partNumber=1&uploadId=" + upload, {},
                          {{"x-amz-copy-source", "b1/src"}, {"x-amz-copy-source-range", "bytes=7-41943000"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto rows = parts(upload);
  ASSERT_EQ(rows.size(), 1u);
  // The range is inclusive, hence the + 1: 41,942,994 bytes, which is 46 short of 40 MiB. That
  // gives two full stripes and a slightly shorter third.
  const std::string expected = data.substr(7, 41943000 - 7 + 1);
  const auto manifest = rows[0].manifest();
  const auto plan = stripe_plan(expected.size());
  ASSERT_EQ(manifest.size(), plan.size());
  // Comparing with stripe_plan for the same length shows that the source's odd stripe boundaries
  // do not carry over into the part.
  for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(manifest[i].len, plan[i].len);
  EXPECT_TRUE(data_of(manifest) == expected);
  EXPECT_EQ(rows[0].etag, md5_hex(expected));
  EXPECT_EQ(stack_->state()->inflight->active_count(), 0u);
}

TEST_F(ObjectWritesTest, UploadPartCopySourceReadFailure) {
  const std::string data = pattern(100, 9);
  const S3Object source = seed("b1", "src", data, 40);
  // Of the stripes of 40, 40 and 20 bytes the last one is removed, so the failure comes when
  // earlier data could already be read. No part row may be left behind.
  stack_->blob_server().erase(source.manifest()[2].pg, source.manifest()[2].blob);
  const std::string upload = create_upload("k");
  // Must exist before the request is sent, as it collects the events logged while it is alive.
  log::Capture events;
  const Response r = send("PUT", "/b1/k?partNumber=1&uploadId=" + upload, {}, {{"x-amz-copy-source", "b1/src"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(xml_text(r.body, "Message"), "failed to read copy source");
  const auto logged = events.find("copy source read failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), "source blob missing");
  EXPECT_TRUE(parts(upload).empty());
}

// ---- abort ----

TEST_F(ObjectWritesTest, AbortChecksTheUploadBelongsToTheAddressedKey) {
  const std::string upload = create_upload("mine");
  ASSERT_EQ(put_part("mine", upload, 1, "data").status, 200);

  // First the key is wrong, then the bucket. Both must match the upload, and a refused abort must
  // leave the upload and its part in place.
  Response r = send("DELETE", "/b1/theirs?uploadId=" + upload);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(xml_text(r.body, "Code"), "NoSuchUpload");
  r = send("DELETE", "/b2/mine?uploadId=" + upload);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(stack_->state()->index_store->get_upload(upload).value());
  EXPECT_EQ(parts(upload).size(), 1u);

  r = send("DELETE", "/b1/mine?uploadId=" + upload);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(stack_->state()->index_store->get_upload(upload).value());
  EXPECT_TRUE(parts(upload).empty());
}
// An object whose row would not fit one index log entry (one manifest entry per piece of its
// parts) is refused as the client's to mend, not as a fault, and the upload stays to be completed
// from fewer pieces.
TEST_F(ObjectWritesTest, ACompletionTooLargeForItsIndexEntryIsRefusedAndKeepsTheParts) {
  const std::string upload = create_upload("big");
  // Writes the part row directly into the index, since a manifest of this size would take about 24
  // GiB of uploads. No blob stands behind the entries; completion joins manifests and does not
  // read the data.
  S3MultipartPart part;
  part.upload_id = upload;
  part.part_number = 1;
  part.id = S3MultipartPart::pid(upload, 1);
  part.etag = md5_hex("piece");
  // About 1.7 MB of manifest: the part's row fits an entry, the part listed twice does not.
  std::vector<BlobRef> pieces(25'000);
  for (auto& ref : pieces) {
    ref.blob = Uuid::random_v4();
    ref.len = kMiB;
  }
  part.size = static_cast<std::int64_t>(pieces.size() * kMiB);
  part.set_manifest(pieces);
  ASSERT_TRUE(run(stack_->state()->index_store->put_part(part)).has_value());

  // Listing the part twice doubles the manifest to 50,000 entries, which is over the limit.
  Response r = send("POST", "/b1/big?uploadId=" + upload, "<PartNumber>1</PartNumber><PartNumber>1</PartNumber>");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(xml_text(r.body, "Code"), "InvalidRequest");
  EXPECT_NE(xml_text(r.body, "Message").find("too many pieces for its index entry"), std::string::npos) << r.body;
  EXPECT_FALSE(object("b1", "big"));
  EXPECT_EQ(parts(upload).size(), 1u);

  // The same upload completes once the part is listed a single time, so the refusal changed
  // nothing.
  r = send("POST", "/b1/big?uploadId=" + upload, "<PartNumber>1</PartNumber>");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto row = object("b1", "big");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->manifest().size(), pieces.size());
}

TEST_F(ObjectWritesTest, AbortOfAnUnknownIdRemovesItsStrayParts) {
  // A part row with no upload row to go with it. There is no key to compare with, so an abort
  // under any key may clear it away.
  S3MultipartPart stray;
  stray.upload_id = "gone";
  stray.part_number = 4;
  stray.id = S3MultipartPart::pid(stray.upload_id, stray.part_number);
  ASSERT_TRUE(run(stack_->state()->index_store->put_part(stray)).has_value());
  const Response r = send("DELETE", "/b1/any?uploadId=gone");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(parts("gone").empty());
  // An id with neither upload nor parts also gives 204, which makes an abort repeatable.
  EXPECT_EQ(send("DELETE", "/b1/any?uploadId=never").status, 204);
}

// ---- DeleteObject ----

TEST_F(ObjectWritesTest, DeleteObjectPresentAndMissing) {
  // 100 bytes in stripes of 30 make four blobs, so the check below covers more than the first one.
  const S3Object row = seed("b1", "k", pattern(100, 2), 30);
  Response r = send("DELETE", "/b1/k");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(object("b1", "k"));
  EXPECT_TRUE(holds_none(row.manifest()));
  // Deleting a missing key succeeds, so clients can repeat a delete. An empty key or a bucket that
  // is not theirs is still an error.
  EXPECT_EQ(send("DELETE", "/b1/k").status, 204);
  EXPECT_EQ(send("DELETE", "/b1/").status, 400);
  EXPECT_EQ(send("DELETE", "/other/k").status, 404);
}

// The row is the commit point: when it cannot be removed the object must keep its data.
TEST_F(ObjectWritesTest, DeleteObjectKeepsTheBlobsWhenTheRowRemovalFails) {
  const S3Object row = seed("b1", "k", "some data", 4);
  seed("b1", "k2", "more", 4);
  // After shutdown the index accepts no writes but can still be read, so the delete finds the row
  // and then fails to remove it. Seeding has to come before this.
  run(stack_->node()->shutdown());
  ASSERT_TRUE(object("b1", "k")) << "reads stay possible after the node stops";
  Response r = send("DELETE", "/b1/k");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(holds_all(row.manifest()));

  const std::string body = "<Delete><Object><Key>k</Key></Object></Delete>";
  r = send("POST", "/b1?delete", body);
  // A batch delete reports failures per key inside the body, so the status stays 200 even when the
  // only key fails.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(xml_text(r.body, "Code"), "InternalError");
  EXPECT_TRUE(holds_all(row.manifest()));
}

// A write whose row cannot be recorded keeps its new blobs registered for a while: the row may
// still land, and maintenance must not reclaim them meanwhile.
TEST_F(ObjectWritesTest, CopiesAndPartsRegisterTheirBlobsWhileWriting) {
  seed("b1", "src", "0123456789", 4);
  // The upload must be created before the node stops, because creating it writes a row.
  const std::string upload = create_upload("k");
  run(stack_->node()->shutdown());
  EXPECT_EQ(send("PUT", "/b1/dst", {}, {{"x-amz-copy-source", "b1/src"}}).status, 500);
  // The source of 10 bytes has stripes of 4, 4 and 2, and the object copy writes one new blob for
  // each, which makes three.
  EXPECT_EQ(stack_->state()->inflight->lingering_count(), 3u);
  EXPECT_EQ(send("PUT", "/b1/k?partNumber=1&uploadId=" + upload, {}, {{"x-amz-copy-source", "b1/src"}}).status,
            500);
  // The part copy runs the same 10 bytes through the striper, which puts them in one blob, so the
  // count rises by one and not by three.
  EXPECT_EQ(stack_->state()->inflight->lingering_count(), 4u);
  EXPECT_EQ(put_part("k", upload, 2, "abc").status, 500);
  EXPECT_EQ(stack_->state()->inflight->lingering_count(), 5u);
  // The failed writes have moved their blobs from active to lingering; none may still count as
  // being written.
  EXPECT_EQ(stack_->state()->inflight->active_count(), 0u);
}

// ---- DeleteObjects ----

TEST_F(ObjectWritesTest, BatchDeleteQuietAndLoud) {
  // Each round seeds all the keys again, since the one before deleted two of them.
  for (const bool quiet : {false, true}) {
    seed("b1", "a", "1");
    seed("b1", "x&y<z", "2");
    seed("b1", "c", "3");
    const std::string body = std::string("<Delete>") + (quiet ? "<Quiet>true</Quiet>" : "") +
                             "<Object><Key>a</Key></Object><Object><Key>missing</Key></Object>"
                             "<Object><Key> x&amp;y&lt;z </Key></Object></Delete>";
    // The key in the path plays no part; only the keys in the body are deleted.
    const Response r = send("POST", "/b1/ignored/key?delete", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/xml");
    const std::string root =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // A key that did not exist is reported as deleted like the others. The third key is trimmed
    // and unescaped on the way in and escaped again on the way out. Quiet mode leaves out the
    // successes, and here there is nothing else to report.
    EXPECT_EQ(r.body, quiet ? root + "</DeleteResult>"
                            : root + "<Deleted><Key>a</Key></Deleted><Deleted><Key>missing</Key></Deleted>"
                                     "<Deleted><Key>x&amp;y&lt;z</Key></Deleted></DeleteResult>");
    EXPECT_FALSE(object("b1", "a"));
    EXPECT_FALSE(object("b1", "x&y<z"));
    EXPECT_TRUE(object("b1", "c"));
  }
  EXPECT_EQ(send("POST", "/other?delete", "<Key>a</Key>").status, 404);
}

TEST_F(ObjectWritesTest, PostWithoutAKnownSubresourceIsRefusedBeforeAuthentication) {
  // The request keeps only a pointer to the reader, so the reader must outlive it.
  StringBodyReader reader("");
  Request req;
  req.method = "POST";
  req.target = "/b1/k?foo=1";
  req.body = &reader;
  const RequestView view = view_request(req, nullptr);
  // Calls the entry point directly with a request that carries no credentials. The answer is 400
  // and not an access error, which shows that the subresource is checked first.
  const Response r = run(stack_->entry().post(req, view));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(xml_text(r.body, "Message"), "unsupported POST");
}

// ---- a failing index read ----

class UnreadableIndexTest : public StackTest {
 protected:
  // Starts the stack in a state where index reads fail, which the test below depends on.
  UnreadableIndexTest() : StackTest(false) {}
};

TEST_F(UnreadableIndexTest, ReadFailuresAreNeverAnsweredAsSuccess) {
  log::Capture events;
  // A missing key would give 204, so a failed lookup must not be taken for an absent row: the
  // client would believe the object was gone.
  Response r = send("DELETE", "/b1/k");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(xml_text(r.body, "Message"), "object lookup failed");
  ASSERT_EQ(events.find("object lookup failed").size(), 1u);
  EXPECT_EQ(events.find("object lookup failed")[0].level, log::Level::error);

  r = send("DELETE", "/b1/k?uploadId=u");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(xml_text(r.body, "Message"), "upload lookup failed");
  EXPECT_EQ(events.find("get_upload failed").size(), 1u);

  // Quiet mode hides successes, not failures: both keys must still be reported and logged, one
  // event each.
  r = send("POST", "/b1?delete", "<Quiet>true</Quiet><Key>a</Key><Key>b</Key>");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<Deleted>"), std::string::npos);
  // xml_text gives the first match, so this sees key a; the event count below covers b as well.
  EXPECT_EQ(xml_text(r.body, "Key"), "a");
  EXPECT_EQ(events.find("batch delete of a key failed").size(), 2u);
}

}  // namespace
}  // namespace quorv::gw
