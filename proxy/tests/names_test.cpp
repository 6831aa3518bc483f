#include "proxy/names.h"
#include "proxy/ops.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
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
      // One family of readings a line: blanks between the dots; "+" around them; zero-width and
      // default-ignorable characters; forms that fold to "..", or to ";" after the dots; a byte
      // that is not UTF-8; "?" and "#" where a reader cuts the name.
      ". ./k", "%2E%09%2E/k", ".%20.",
      "+..+/k", "a/.+./b",
      "%E2%80%8C..%E2%80%8D/k", "%E2%81%A0.%C2%AD./k", ".%CD%8F./k", "%F3%A0%80%81../k",
      "%EF%B8%B0/k", "..%EF%BC%9Bx/k", "..%EF%B9%94x/k", "..%EF%B8%94x/k", "..%CD%BEx/k",
      "..%FF/k", "%80.%C3./k", "%ED%A0%80../k",
      "..%3Fx/k", "..%23x", "..%EF%BC%9F", "..%E2%81%87x/k",
  };
  for (std::string_view key : climbing) EXPECT_TRUE(has_dot_segment(key)) << key;
  const std::vector<std::string_view> ordinary = {
      "", "k", "a..b", ".hidden", "x/.../y", "...", "a./b", "..a", "a/.b/c", "b../c", "%2e%2e%2e", "a%2F...%2Fb",
      "%2ehidden", "a//b", "/k", "..%2", "..%zz", "a\\b", "a;b/..x", "...;/k",
      // Decoded once, as a provider decodes a path: this is a key named "%2e%2e/k".
      "%252e%252e/k",
      // Nothing but what a reader drops, or dots with other text, or three dots, are names.
      "%20/k", "a/%20%20/b", "x%20../k", "..%20x/k", "%E2%80%A5./k", "%E2%80%A4%E2%80%A5/k", "+/k", "a+b/c",
      "%E2%80%A6/k", "..%E2%81%89/k", "%3F../k", "a%23b/k",
  };
  for (std::string_view key : ordinary) EXPECT_FALSE(has_dot_segment(key)) << key;
}

// What a request's path and query get from the whole screen, in the order the pipeline runs it:
// the names and values (check_names), then the classification; "" when the request would go on.
std::string screened(std::string_view method, std::string_view key, std::string_view query) {
  const Query parsed = Query::parse(query);
  if (auto checked = check_names(key, query, parsed, "/photos/k"); !checked) {
    EXPECT_EQ(checked.error().status, 400) << key << " ? " << query;
    EXPECT_EQ(checked.error().resource, "/photos/k") << key << " ? " << query;
    return checked.error().code;
  }
  const auto classified = classify(method, key, parsed, false);
  return std::holds_alternative<Refusal>(classified) ? "NotImplemented" : "";
}

// Every name of a request that a provider may read as a path, and every value held to the kind
// of its parameter: the code each refusal answers with, or "" for a request that goes on.
TEST(CheckNames, KeysAndQueryValues) {
  struct Case {
    std::string method;
    std::string key;    // as the path carries it
    std::string query;  // raw
    std::string code;
  };
  const std::vector<Case> cases = {
      {"GET", "a/b.txt", "", ""},
      {"GET", "a%20b%2Fc", "x-id=PutObject", "NotImplemented"},
      {"PUT", "k", "uploadId=2~abc.def-_&partNumber=1", ""},
      {"GET", "", "prefix=a/b/&delimiter=/&marker=a/b.c", ""},
      {"GET", "k", "uploadId=..%252F..%252Fx", ""},  // decoded once it names no path
      {"GET", "a\\b", "", "InvalidURI"},
      {"GET", "a%zzb", "", "InvalidURI"},
      {"GET", "a%2", "", "InvalidURI"},
      {"GET", "a b", "", "InvalidURI"},
      {"GET", "a\xc3\xa9", "", "InvalidURI"},
      {"GET", "", "prefix=a\\b", "InvalidURI"},
      {"GET", "", "prefix=a#b", "InvalidURI"},
      {"GET", "a%00b", "", "InvalidArgument"},
      {"GET", "k", "uploadId=a%00", "InvalidArgument"},
      {"GET", "..%2Fx", "", "InvalidRequest"},
      {"GET", "k", "uploadId=..%2F..%2Fother", "InvalidRequest"},
      {"GET", "k", "uploadId=a/b", "InvalidRequest"},
      {"GET", "k", "uploadId=a%5Cb", "InvalidRequest"},
      {"GET", "k", "uploadId=..", "InvalidRequest"},
      {"GET", "k", "uploadId=u1&uploadId=../x", "InvalidRequest"},
      {"GET", "", "uploads&upload-id-marker=a/b", "InvalidRequest"},
      {"GET", "", "prefix=../other/", "InvalidRequest"},
      {"GET", "", "marker=a/../../other", "InvalidRequest"},
      {"GET", "", "list-type=2&start-after=..%5Cother", "InvalidRequest"},
      {"GET", "", "uploads&key-marker=..;/other", "InvalidRequest"},
      // A name only nearly in the table is not forwarded at all.
      {"GET", "k", "UPLOADID=a%2Fb", "NotImplemented"},
      {"GET", "k", "upload%49d=a%2Fb", "NotImplemented"},
      {"GET", "k", "versionId=..%2Fx", "NotImplemented"},
      {"GET", "", "prefix%20=../other/", "NotImplemented"},
      {"GET", "", "prefix+=../other/", "NotImplemented"},
      // Blanks around a name or a segment, and "+", as a trimming or form-decoding reader reads them.
      {"GET", "%20../x", "", "InvalidRequest"},
      {"GET", "", "prefix=%20../other/", "InvalidRequest"},
      {"GET", "", "prefix=%0A..%09/other/", "InvalidRequest"},
      {"GET", "k", "uploadId=%20..%20", "InvalidRequest"},
      {"GET", "", "prefix=+../other/", "InvalidRequest"},
      {"GET", "", "marker=..+/other", "InvalidRequest"},
      {"GET", "", "prefix=a+b/c+d&marker=a+", ""},
      // The dot rule's families, in a key and in a listing name.
      {"GET", "%2E%09%2E/x", "", "InvalidRequest"},
      {"GET", "+..+/x", "", "InvalidRequest"},
      {"GET", "%E2%80%8C..%E2%80%8D/x", "", "InvalidRequest"},
      {"GET", "", "prefix=%EF%B8%B0/other/", "InvalidRequest"},
      {"GET", "", "prefix=..%EF%BC%9Bx/other/", "InvalidRequest"},
      {"GET", "..%FF/x", "", "InvalidRequest"},
      {"GET", "..%3F/x", "", "InvalidRequest"},
      {"GET", "", "prefix=..%23/other/", "InvalidRequest"},
      {"GET", "%252e%252e/x", "", ""},
      // ";" pieces: a parameter each, checked by its kind or refused, as servers that split there
      // read them; any other piece belongs to the value before it.
      {"GET", "", "prefix=a;prefix=../other/", "InvalidRequest"},
      {"GET", "", "marker=a;marker=..%2Fother", "InvalidRequest"},
      {"GET", "", "list-type=2&start-after=a;start-after=../other", "InvalidRequest"},
      {"GET", "", "uploads&key-marker=a;key-marker=../other", "InvalidRequest"},
      {"GET", "k", "uploadId=x;uploadId=..", "InvalidRequest"},
      {"GET", "", "delimiter=/;prefix=../other/", "InvalidRequest"},
      {"GET", "", "continuation-token=abc;prefix=../other/", "InvalidRequest"},
      {"GET", "k", "x;uploadId=../other=1", "InvalidRequest"},
      {"PUT", "k", "prefix=x;acl", "NotImplemented"},
      {"DELETE", "k", "prefix=;versionId=V", "NotImplemented"},
      {"GET", "k", "prefix=x;tagging", "NotImplemented"},
      {"GET", "", "prefix=a;b;c=d", "NotImplemented"},
      {"GET", "k", "uploadId=u;1", ""},
      {"GET", "", "prefix=a;b", ""},
      {"GET", "", "list-type=2&continuation-token=..%2F..;x", ""},  // the provider's own, opaque value
      {"GET", "", "prefix=a%3Bprefix%3D../other/", ""},            // an encoded ";" separates nothing
      // Every value held to its parameter's kind. Part numbers first: a file-backed provider
      // builds a path from them.
      {"PUT", "k", "uploadId=u&partNumber=..%2F..%2F..%2Fother%2Fsecret", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=key", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=1%00", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=1;delimiter=/../../other/secret", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=%31", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=+1", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=0", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=10001", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=99999999999999999999999", "InvalidArgument"},
      {"PUT", "k", "uploadId=u&partNumber=10000", ""},
      {"GET", "", "max-keys=-1", "InvalidArgument"},
      {"GET", "", "max-keys=1000", ""},
      {"GET", "k", "uploadId=u&max-parts=2147483648", "InvalidArgument"},
      {"GET", "k", "uploadId=u&part-number-marker=7", ""},
      {"GET", "", "list-type=1", "InvalidArgument"},
      {"GET", "", "list-type=2&fetch-owner=yes", "InvalidArgument"},
      {"GET", "", "list-type=2&fetch-owner=true", ""},
      {"GET", "", "encoding-type=base64", "InvalidArgument"},
      {"GET", "", "encoding-type=url", ""},
      {"POST", "", "delete=x", "InvalidArgument"},
      {"GET", "", "uploads=1", "InvalidArgument"},
      {"GET", "", "uploads=", ""},
      {"GET", "k", "response-content-type=a%0D%0Ab", "InvalidArgument"},
      {"GET", "k", "response-content-type=text%2Fplain%3B%20charset%3Dutf-8", ""},
      {"GET", "", "list-type=2&continuation-token=a%01", "InvalidArgument"},
      {"GET", "", "delimiter=%00", "InvalidArgument"},
      // Control characters are code points: UTF-8 continuation bytes in 0x80-0x9F are not ones,
      // while U+0085 (NEL) and a lone byte a Latin-1 reader takes for one are.
      {"GET", "", "delimiter=%D1%80", ""},
      {"GET", "k", "response-content-disposition=attachment%3B%20filename%3D%E2%82%AC.txt", ""},
      {"GET", "k", "response-content-type=a%C2%85b", "InvalidArgument"},
      {"GET", "", "delimiter=%85", "InvalidArgument"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screened(c.method, c.key, c.query), c.code) << c.method << " " << c.key << " ? " << c.query;
}

TEST(CheckNames, RefusalsNameTheParameterAsS3SpellsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uploadId=a%2Fb", "a uploadId with '/', '\\' or a '.' or '..' path segment is not supported by this endpoint"},
      {"a;prefix=+..", "a prefix with '/', '\\' or a '.' or '..' path segment is not supported by this endpoint"},
      {"upload-id-marker=%00", "upload-id-marker must not contain a NUL byte"},
      {"partNumber=0", "Part number must be an integer between 1 and 10000, inclusive"},
      {"max-uploads=x", "max-uploads must be a whole number from 0 to 2147483647"},
      {"response-expires=%0A", "response-expires must be free of control characters"},
  };
  for (const auto& [query, message] : cases) {
    const auto checked = check_names("k", query, Query::parse(query), "/photos/k");
    ASSERT_FALSE(checked.has_value()) << query;
    EXPECT_EQ(checked.error().message, message) << query;
  }
}

}  // namespace
}  // namespace quorv::proxy
