#include "proxy/bodyhash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "base/crypto.h"
#include "test_streams.h"
#include "testing/body.h"

namespace quorv::proxy {
namespace {

std::string digest_of(std::string_view body) { return hex_lower(sha256(body)); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What reached the consumer, item by item, and how the stream ended.
TEST(Verifying, HoldsBackTheLast1024Bytes) {
  const std::string b1500 = testing::pattern(1500);
  const std::string b3000 = testing::pattern(3000);
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::string expected;
    std::vector<std::size_t> want_items;  // sizes of the items yielded
    std::optional<BodyHashError> want_error;
  };
  const std::vector<Case> cases = {
      {"1500 bytes in one item", {b1500}, digest_of(b1500), {476, 1024}, {}},
      {"1000 bytes: nothing until the end", {b1500.substr(0, 1000)}, digest_of(b1500.substr(0, 1000)), {1000}, {}},
      {"exactly 1024 bytes", {b1500.substr(0, 1024)}, digest_of(b1500.substr(0, 1024)), {1024}, {}},
      {"1025 bytes", {b1500.substr(0, 1025)}, digest_of(b1500.substr(0, 1025)), {1, 1024}, {}},
      {"declared in capitals", {b1500}, upper(digest_of(b1500)), {476, 1024}, {}},
      {"mismatch after 476 bytes", {b1500}, digest_of("other"), {476}, BodyHashError{BodyHashErrorKind::Mismatch, {}}},
      {"empty body", {}, digest_of(""), {}, {}},
      {"empty body, wrong digest", {}, digest_of("x"), {}, BodyHashError{BodyHashErrorKind::Mismatch, {}}},
      {"small items gather before any goes on",
       test::pieces(b3000, 100),
       digest_of(b3000),
       [] {
         std::vector<std::size_t> sizes = {76};  // the eleventh item passes the hold-back
         sizes.insert(sizes.end(), 19, 100);
         sizes.push_back(1024);
         return sizes;
       }(),
       {}},
      {"large items after a small one",
       {b3000.substr(0, 10), b3000.substr(10, 1990), b3000.substr(2000)},
       digest_of(b3000),
       {976, 1000, 1024},
       {}},
      {"digest of other length",
       {b1500},
       digest_of(b1500).substr(1),
       {476},
       BodyHashError{BodyHashErrorKind::Mismatch, {}}},
  };
  for (const Case& c : cases) {
    auto stream = verifying(test::scripted(c.input), c.expected);
    const test::Drained d = test::drain(*stream);
    std::vector<std::size_t> sizes;
    for (const std::string& item : d.items) sizes.push_back(item.size());
    EXPECT_EQ(sizes, c.want_items) << c.name;
    EXPECT_EQ(stream->error(), c.want_error) << c.name;
    if (!c.want_error) {
      std::string all;
      for (const std::string& i : c.input) all += i;
      EXPECT_EQ(d.bytes(), all) << c.name;
    } else {
      EXPECT_EQ(d.error, to_string(*c.want_error)) << c.name;
    }
  }
}

TEST(Verifying, UpstreamErrorEndsTheBody) {
  const std::string body = testing::pattern(2000);
  auto stream = verifying(test::scripted({body}, "connection reset"), digest_of(body));
  const test::Drained d = test::drain(*stream);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0], body.substr(0, 976));
  EXPECT_EQ(d.error, "reading the request body failed: connection reset");
  EXPECT_EQ(stream->error(), (BodyHashError{BodyHashErrorKind::Upstream, "connection reset"}));
  const test::Drained again = test::drain(*stream);
  EXPECT_TRUE(again.items.empty());
  EXPECT_EQ(again.error, std::nullopt);
}

TEST(Verifying, ErrorTexts) {
  EXPECT_EQ(to_string(BodyHashError{BodyHashErrorKind::Mismatch, {}}),
            "the request body does not match the signed x-amz-content-sha256");
  std::ostringstream debug;
  debug << BodyHashError{BodyHashErrorKind::Upstream, "eof"} << ' ' << BodyHashError{BodyHashErrorKind::Mismatch, {}};
  EXPECT_EQ(debug.str(), "Upstream(\"eof\") Mismatch");
}

}  // namespace
}  // namespace quorv::proxy
