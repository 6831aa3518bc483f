#include "proxy/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::proxy {
namespace {

// Keys as tenants send them, still percent-encoded: what a provider that resolves dot segments
// would take out of the bucket, and ordinary keys that merely hold dots.
TEST(HasDotSegment, DotSegmentsRawEncodedOrMadeByAnEncodedSlash) {
  const std::vector<std::string_view> climbing = {
      ".", "..", "../phys-other/secret", "./k", "a/..", "a/../b", "a/./b", "a/.", "/../k", "a//../b", "a/../",
      "%2e%2e/k", "%2E%2E/k", "%2e%2E", ".%2e/k", "%2E./k", "%2e", "a/%2E/b",
      "..%2Fk", "..%2fk", "a%2F..%2Fb", "a%2f..%2fb", "%2F..", "k%2F.", "%2e%2e%2fphys-other%2fsecret", "a%2F%2e%2E",
      // A backslash separates on some file systems; ";" starts a path parameter for some servers.
      "%2e%2e%5ck", "..\\k", "a\\..\\b", "..;/k", "..;x/k", "a/.;/b", "..%3B/k",
      // Read by a provider that trims each segment: blanks of any kind around the dots.
      "%2e%2e%20", "%20../k", "..%20/k", "%09..%0A/k", "a/%0D%0A..%0D%0A/b", "%C2%A0..%E3%80%80/k", "%E2%80%8B../k",
      "%EF%BB%BF../k", "%00../k", "..%20;x/k", "%20.%20/k",
      // Read by a careless decoder (an overlong form) or one that folds Unicode compatibility forms.
      "%C0%AE%C0%AE/k", "..%C0%AFk", "%EF%BC%8E%EF%BC%8E/k", "..%EF%BC%8Fk", "..%EF%BC%BCk", "%E2%80%A5/k",
      "%E2%80%A4./k",
  };
  for (std::string_view key : climbing) EXPECT_TRUE(has_dot_segment(key)) << key;
  const std::vector<std::string_view> ordinary = {
      "", "k", "a..b", ".hidden", "x/.../y", "...", "a./b", "..a", "a/.b/c", "b../c", "%2e%2e%2e", "a%2F...%2Fb",
      "%2ehidden", "a//b", "/k", "..%2", "..%zz", "a\\b", "a;b/..x", "...;/k",
      // Decoded once, as a provider decodes a path: this is a key named "%2e%2e/k".
      "%252e%252e/k",
      // Blanks inside a segment, or nothing but blanks, are names.
      ". ./k", "%20/k", "a/%20%20/b", ".%20.", "x%20../k", "..%20x/k", "%E2%80%A5./k", "%E2%80%A4%E2%80%A5/k",
  };
  for (std::string_view key : ordinary) EXPECT_FALSE(has_dot_segment(key)) << key;
}

// Every name of a request that a provider may read as a path: the code each refusal answers with,
// or "" for a name that passes.
TEST(CheckNames, KeysAndQueryValuesThatNamePaths) {
  struct Case {
    std::string key;    // as the path carries it
    std::string query;  // raw
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "", ""},
      {"a%20b%2Fc", "x-id=PutObject", ""},
      {"k", "uploadId=2~abc.def-_&partNumber=1", ""},
      {"k", "prefix=a/b/&delimiter=/&marker=a/b.c", ""},
      {"k", "uploadId=..%252F..%252Fx", ""},  // decoded once it names no path
      {"a\\b", "", "InvalidURI"},
      {"a%zzb", "", "InvalidURI"},
      {"a%2", "", "InvalidURI"},
      {"a b", "", "InvalidURI"},
      {"a\xc3\xa9", "", "InvalidURI"},
      {"k", "prefix=a\\b", "InvalidURI"},
      {"k", "prefix=a#b", "InvalidURI"},
      {"a%00b", "", "InvalidArgument"},
      {"k", "uploadId=a%00", "InvalidArgument"},
      {"..%2Fx", "", "InvalidRequest"},
      {"k", "uploadId=..%2F..%2Fother", "InvalidRequest"},
      {"k", "uploadId=a/b", "InvalidRequest"},
      {"k", "uploadId=a%5Cb", "InvalidRequest"},
      {"k", "uploadId=..", "InvalidRequest"},
      {"k", "UPLOADID=a%2Fb", "InvalidRequest"},
      {"k", "upload%49d=a%2Fb", "InvalidRequest"},
      {"k", "uploadId=u1&uploadId=../x", "InvalidRequest"},
      {"k", "versionId=..%2Fx", "InvalidRequest"},
      {"k", "upload-id-marker=a/b", "InvalidRequest"},
      {"k", "prefix=../other/", "InvalidRequest"},
      {"k", "marker=a/../../other", "InvalidRequest"},
      {"k", "start-after=..%5Cother", "InvalidRequest"},
      {"k", "key-marker=..;/other", "InvalidRequest"},
      // Blanks around a name or a segment, as a trimming provider reads them.
      {"%20../x", "", "InvalidRequest"},
      {"k", "prefix=%20../other/", "InvalidRequest"},
      {"k", "prefix=%0A..%09/other/", "InvalidRequest"},
      {"k", "uploadId=%20..%20", "InvalidRequest"},
      {"k", "versionId=%EF%BC%8Fx", "InvalidRequest"},
      {"k", "prefix%20=../other/", "InvalidRequest"},
      {"k", "%20marker=../other", "InvalidRequest"},
      // "+" as a blank, as form decoding reads it.
      {"k", "prefix=+../other/", "InvalidRequest"},
      {"k", "marker=..+/other", "InvalidRequest"},
      {"k", "prefix+=../other/", "InvalidRequest"},
      {"k", "prefix=a+b/c+d&marker=a+", ""},
      // ";" as a separator of pairs, as some servers read it.
      {"k", "prefix=a;prefix=../other/", "InvalidRequest"},
      {"k", "marker=a;marker=..%2Fother", "InvalidRequest"},
      {"k", "list-type=2&start-after=a;start-after=../other", "InvalidRequest"},
      {"k", "key-marker=a;key-marker=../other", "InvalidRequest"},
      {"k", "uploadId=x;uploadId=..", "InvalidRequest"},
      {"k", "delimiter=/;prefix=../other/", "InvalidRequest"},
      {"k", "continuation-token=abc;prefix=../other/", "InvalidRequest"},
      {"k", "x;uploadId=../other=1", "InvalidRequest"},
      {"k", "uploadId=u;1&prefix=a;b;c=d", ""},
      {"k", "continuation-token=..%2F..;x&list-type=2", ""},  // the provider's own, opaque value
      {"k", "prefix=a%3Bprefix%3D../other/", ""},            // an encoded ";" separates nothing
  };
  for (const Case& c : cases) {
    const auto checked = check_names(c.key, c.query, "/photos/k");
    EXPECT_EQ(checked ? std::string() : checked.error().code, c.code) << c.key << " ? " << c.query;
    if (!checked) {
      EXPECT_EQ(checked.error().status, 400) << c.key << " ? " << c.query;
      EXPECT_EQ(checked.error().resource, "/photos/k") << c.key << " ? " << c.query;
    }
  }
}

TEST(CheckNames, RefusalsNameTheParameterAsS3SpellsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UPLOADID=a%2Fb", "a uploadId with '/', '\\' or a '.' or '..' path segment is not supported by this endpoint"},
      {"a;%20Prefix+=..", "a prefix with '/', '\\' or a '.' or '..' path segment is not supported by this endpoint"},
      {"version-id-marker=%00", "version-id-marker must not contain a NUL byte"},
  };
  for (const auto& [query, message] : cases) {
    const auto checked = check_names("k", query, "/photos/k");
    ASSERT_FALSE(checked.has_value()) << query;
    EXPECT_EQ(checked.error().message, message) << query;
  }
}

}  // namespace
}  // namespace quorv::proxy
