/*
 * Checks how a stored object's metadata, an optional range and the query string turn into a read
 * plan, and how that plan turns into a response. plan_object_read settles the status, the byte
 * span, the headers and whether a body is to be streamed; bodiless_response then carries the
 * plan's headers into a Response, where the tests look them up by name. Access decisions and the
 * ready-made error responses are checked apart from any plan. The inputs are literals, so no
 * server, index or blob store takes part.
 */
#include "ops/object_read.h"

#include <gtest/gtest.h>

namespace quorv::gw {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kCreated = 1'709'622'489'123'456'789;  // 2024-03-05T07:08:09.123456789Z
// HTTP dates stop at whole seconds, so the nanosecond fraction of kCreated has to vanish here.
constexpr std::string_view kDate = "Tue, 05 Mar 2024 07:08:09 GMT";

ObjectHead ten_bytes() { return {"0123abcd", "text/plain", 10, kCreated}; }

// The last argument says whether the body is wanted: true plans a GET, false a HEAD. Headers are
// compared as a vector, so their order is checked along with their content.
TEST(ObjectRead, HeadersInOrder) {
  const ReadPlan whole = plan_object_read(ten_bytes(), std::nullopt, "", true);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.stream);
  // Both ends are inclusive: ten bytes run from 0 to 9, and the length is end - start + 1.
  EXPECT_EQ(whole.start, 0u);
  EXPECT_EQ(whole.end, 9u);
  EXPECT_EQ(whole.headers, (Headers{{"etag", "\"0123abcd\""},
                                    {"content-type", "text/plain"},
                                    {"accept-ranges", "bytes"},
                                    {"last-modified", std::string(kDate)},
                                    {"content-length", "10"}}));

  const ReadPlan partial =
      plan_object_read(ten_bytes(), "bytes=-3", "response-content-disposition=attachment%3B%20filename%3Da.txt", true);
  EXPECT_EQ(partial.status, 206);
  // A suffix range counts from the end: the last 3 of 10 bytes start at 10 - 3 = 7.
  EXPECT_EQ(partial.start, 7u);
  EXPECT_EQ(partial.end, 9u);
  EXPECT_EQ(partial.content_length, 3u);
  EXPECT_EQ(partial.headers, (Headers{{"etag", "\"0123abcd\""},
                                      {"content-type", "text/plain"},
                                      {"accept-ranges", "bytes"},
                                      {"last-modified", std::string(kDate)},
                                      {"content-length", "3"},
                                      {"content-range", "bytes 7-9/10"},
                                      {"content-disposition", "attachment; filename=a.txt"}}));
}

TEST(ObjectRead, RangeTable) {
  struct Case {
    std::string_view range;
    std::uint16_t status;
    std::optional<std::string_view> content_range;
    std::string_view content_length;
  };
  // Three outcomes are possible. A satisfiable range gives 206, with its end cut to the last byte
  // and an oversized suffix widened to the whole object; of a list, the first range alone is
  // served. A well-formed range that selects nothing gives 416. One that does not parse, or has
  // another unit, is ignored and the whole object is served with 200.
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-9/10", "10"},
      {"bytes=-3", 206, "bytes 7-9/10", "3"},
      {"bytes=-20", 206, "bytes 0-9/10", "10"},
      {"bytes=5-100", 206, "bytes 5-9/10", "5"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=5-3", 416, "bytes */10", ""},
      {"bytes=0-1,5-6", 206, "bytes 0-1/10", "2"},
      {"bytes=a-", 200, std::nullopt, "10"},
      {"bytes=1 -2", 200, std::nullopt, "10"},
      {"items=0-1", 200, std::nullopt, "10"},
  };
  for (const auto& c : cases) {
    const ReadPlan p = plan_object_read(ten_bytes(), c.range, "", true);
    const Response r = bodiless_response(p);
    EXPECT_EQ(p.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    if (c.status == 416) {
      // Nothing but the range headers, and no body to stream.
      EXPECT_EQ(p.headers, (Headers{{"content-range", "bytes */10"}, {"accept-ranges", "bytes"}})) << c.range;
      EXPECT_FALSE(p.stream);
    } else {
      EXPECT_EQ(r.header("content-length"), c.content_length) << c.range;
      EXPECT_TRUE(p.stream);
    }
  }
}

TEST(ObjectRead, HeadIgnoresRange) {
  // On a GET these ranges would give 206, 416 and 416; a HEAD answers 200 with the full length for
  // all three.
  for (std::string_view range : {"bytes=0-1", "bytes=10-", "bytes=-0"}) {
    const ReadPlan p = plan_object_read(ten_bytes(), range, "", false);
    const Response r = bodiless_response(p);
    EXPECT_EQ(p.status, 200) << range;
    EXPECT_FALSE(p.stream);
    EXPECT_EQ(r.header("content-length"), "10");
    EXPECT_EQ(r.header("content-range"), std::nullopt);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(ObjectRead, EmptyObject) {
  const ObjectHead empty{"d41d8cd98f00b204e9800998ecf8427e", "text/plain", 0, kCreated};
  const ReadPlan p = plan_object_read(empty, std::nullopt, "", true);
  EXPECT_EQ(p.status, 200);
  EXPECT_FALSE(p.stream);  // no blob is read
  EXPECT_EQ(bodiless_response(p).header("content-length"), "0");
  // Zero bytes leave nothing for a range to select, so even the open range and the suffix that
  // succeed on ten bytes give 416 here.
  for (std::string_view range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    const ReadPlan r = plan_object_read(empty, range, "", true);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(bodiless_response(r).header("content-range"), "bytes */0");
  }
}

TEST(ObjectRead, NegativeStoredValuesCountAsZero) {
  // The size of -5 is planned as 0, which also turns streaming off, and the time of -1 becomes the
  // epoch.
  const ReadPlan p = plan_object_read({"e", "text/plain", -5, -1}, std::nullopt, "", true);
  const Response r = bodiless_response(p);
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(r.header("last-modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_FALSE(p.stream);
}

TEST(ObjectRead, HeaderValueRules) {
  struct Case {
    std::string_view stored_type, query;
    std::string_view content_type;
    std::optional<std::string_view> disposition;
  };
  // In a stored type, control bytes and DEL replace the whole value with the generic type, while a
  // tab and bytes from 0x80 up pass unchanged. An empty type stays an empty header and does not
  // fall back.
  const Case cases[] = {
      {"text/plain\x01", "", "application/octet-stream", std::nullopt},
      {"text/plain\x7F", "", "application/octet-stream", std::nullopt},
      {"a\nb", "", "application/octet-stream", std::nullopt},
      {"text/plain;\tcharset=\xC3\xA9", "", "text/plain;\tcharset=\xC3\xA9", std::nullopt},
      {"", "", "", std::nullopt},
      // A decoded line break would split the header: skipped silently.
      {"x", "response-content-disposition=a%0D%0Aset-cookie:%20x", "x", std::nullopt},
      {"x", "response-content-disposition=inline", "x", "inline"},
      {"x", "response-content-disposition=", "x", ""},
      {"x", "response-content-disposition", "x", std::nullopt},  // no value at all
      // The only override honoured.
      {"x", "response-content-type=a%2Fb&response-cache-control=no-cache", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    const Response r = bodiless_response(plan_object_read({"e", c.stored_type, 1, 0}, std::nullopt, c.query, true));
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.stored_type << " " << c.query;
    EXPECT_EQ(r.header("content-disposition"), c.disposition) << c.query;
    EXPECT_EQ(r.header("cache-control"), std::nullopt);
  }
}

TEST(ObjectRead, Access) {
  struct Case {
    std::string_view query;
    bool authorization, internal;
    ReadAccess want;
  };
  // A signed query, the authorization flag or the internal flag is enough on its own to count as
  // authenticated. An unrelated query parameter such as acl is not.
  const Case cases[] = {
      {"", false, false, ReadAccess::Anonymous},
      {"acl", false, false, ReadAccess::Anonymous},
      {"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=00", false, false, ReadAccess::Authenticated},
      {"", true, false, ReadAccess::Authenticated},
      {"", false, true, ReadAccess::Authenticated},
  };
  for (const auto& c : cases) EXPECT_EQ(read_access(c.query, c.authorization, c.internal), c.want) << c.query;

  EXPECT_EQ(anonymous_read_denied().status, 403);
  EXPECT_NE(anonymous_read_denied().body.find("<Code>AccessDenied</Code><Message>authentication required</Message>"),
            std::string::npos);
  EXPECT_EQ(no_such_key().status, 404);
  EXPECT_EQ(object_lookup_failed().status, 500);
}

}  // namespace
}  // namespace quorv::gw
