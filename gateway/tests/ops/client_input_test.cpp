// Bad client input on the S3 listener that must be refused as the client's error: a NUL byte in
// any text the object index would look up or store by, two Host headers, and a chunk size line
// that announces more than the body limit or than the body has left (a short body, not a failed
// signature).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.h"
#include "support/http_test_util.h"
#include "support/stack_fixture.h"

namespace quorv::gw {
namespace {

using quorv::testing::HttpResponse;
using quorv::testing::Payload;
using quorv::testing::Prepared;
using quorv::testing::S3Client;
using quorv::testing::S3Request;
using testing::ListenerStack;
using testing::RawClient;
using testing::must;
using testing::wire_head;
using testing::xml_text;

using Query = std::vector<std::pair<std::string, std::string>>;

const std::string kNul(1, '\0');

S3Request request(std::string method, std::string key, Query query = {}, HeaderList headers = {}) {
  S3Request r;
  r.method = std::move(method);
  r.bucket = "b1";
  r.key = std::move(key);
  r.query = std::move(query);
  r.headers = std::move(headers);
  return r;
}

class ClientInput : public ::testing::Test {
 protected:
  ListenerStack gw;
  S3Client client = gw.client();
};

TEST_F(ClientInput, NulInAnIndexedTextIsTheClientsError) {
  ASSERT_EQ(must(client.send(request("PUT", "src"), "source")).status, 200u);
  const auto created = must(client.send(request("POST", "mp", {{"uploads", ""}})));
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string upload = xml_text(created.body, "UploadId");
  const std::string key = "a" + kNul + "b";
  const std::string complete = "<CompleteMultipartUpload></CompleteMultipartUpload>";
  // "src" is listed first: a batch that names a NUL key anywhere deletes nothing.
  const std::string batch = "<Delete><Object><Key>src</Key></Object><Object><Key>" + key + "</Key></Object></Delete>";
  struct Case {
    std::string name;
    S3Request req;
    std::string body;
  } cases[] = {
      {"put", request("PUT", key), "data"},
      {"get", request("GET", key), ""},
      {"head", request("HEAD", key), ""},
      {"delete", request("DELETE", key), ""},
      {"copy source", request("PUT", "dst", {}, {{"x-amz-copy-source", "/b1/a%00b"}}), ""},
      {"part copy source",
       request("PUT", "mp", {{"partNumber", "1"}, {"uploadId", upload}}, {{"x-amz-copy-source", "b1/%00"}}), ""},
      {"create upload", request("POST", key, {{"uploads", ""}}), ""},
      {"upload part", request("PUT", "mp", {{"partNumber", "1"}, {"uploadId", kNul}}), "part"},
      {"list parts", request("GET", "mp", {{"uploadId", kNul}}), ""},
      {"complete", request("POST", "mp", {{"uploadId", "x" + kNul}}), complete},
      {"abort", request("DELETE", "mp", {{"uploadId", kNul}}), ""},
      {"list prefix", request("GET", "", {{"prefix", kNul}}), ""},
      {"list marker", request("GET", "", {{"marker", key}}), ""},
      {"list v2 start-after", request("GET", "", {{"list-type", "2"}, {"start-after", kNul}}), ""},
      {"list v2 token", request("GET", "", {{"list-type", "2"}, {"continuation-token", "6100"}}), ""},
      {"batch delete", request("POST", "", {{"delete", ""}}), batch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const HttpResponse r = must(client.send(c.req, c.body));
    EXPECT_EQ(r.status, 400u) << r.body;
    if (c.req.method != "HEAD") {
      EXPECT_EQ(xml_text(r.body, "Code"), "InvalidArgument") << r.body;
    }
    for (const auto& e : capture.events()) {
      EXPECT_NE(e.level, log::Level::error) << e.message;
    }
  }
  EXPECT_TRUE(gw.index().get("b1", "src").value().has_value());
  EXPECT_FALSE(gw.index().get("b1", "dst").value().has_value());
  EXPECT_TRUE(gw.index().get_upload(upload).value().has_value());
  // A NUL delimiter only groups what was read: the listing stands.
  EXPECT_EQ(must(client.send(request("GET", "", {{"delimiter", kNul}}))).status, 200u);
}

TEST_F(ClientInput, TwoHostHeadersAreRefused) {
  ASSERT_EQ(must(client.send(request("PUT", "k"), "data")).status, 200u);
  for (const std::string_view second : {"host: 127.0.0.1", "Host: elsewhere.test", "HOST: 127.0.0.1:1"}) {
    SCOPED_TRACE(second);
    RawClient raw(gw.port());
    raw.send(fmt::format("GET /b1/k HTTP/1.1\r\nhost: 127.0.0.1\r\n{}\r\nx-quorv-internal: {}\r\nx-quorv-project: p1\r\n\r\n", second,
                         testing::kInternalToken));
    const auto res = raw.read();
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(xml_text(res.body(), "Code"), "InvalidRequest") << res.body();
  }
  // One Host is served as before.
  RawClient raw(gw.port());
  raw.send(fmt::format("GET /b1/k HTTP/1.1\r\nhost: 127.0.0.1\r\nx-quorv-internal: {}\r\nx-quorv-project: p1\r\n\r\n",
                       testing::kInternalToken));
  EXPECT_EQ(raw.read().body(), "data");
}

// The answer must come while the client still holds back the announced data: the socket sends
// the head and one size line and nothing more.
TEST_F(ClientInput, AChunkSizeOverTheLimitOrTheBodyIsRefusedWhenAnnounced) {
  const auto created = must(client.send(request("POST", "big", {{"uploads", ""}})));
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string upload = xml_text(created.body, "UploadId");
  const auto& signer = client.signer();
  const std::string signature(64, '0');  // never checked: the chunk's data never comes
  const auto aws_chunked = [&](const Payload& payload, const S3Request& req) {
    const Prepared p = signer.sign(req, payload);
    return wire_head(p, p.target);
  };
  const S3Request put = request("PUT", "big");
  const S3Request part = request("PUT", "big", {{"partNumber", "1"}, {"uploadId", upload}});
  const auto http_chunked = [&](const S3Request& req) {
    const Prepared p = signer.sign(req, Payload::unsigned_payload());
    return wire_head(p, p.target, {{"transfer-encoding", "chunked"}});
  };
  // An empty code: the plain-text refusal of a body over the limit.
  struct Case {
    std::string name;
    std::string head;
    std::string size_line;
    unsigned status = 413;
    std::string code;
  } cases[] = {
      {"signed aws-chunked", aws_chunked(Payload::streaming_signed(1000), put),
       "10000001;chunk-signature=" + signature + "\r\n"},
      {"signed aws-chunked, 64-bit size", aws_chunked(Payload::streaming_signed(1000), put),
       "ffffffffffffffff;chunk-signature=" + signature + "\r\n"},
      {"aws-chunked with a trailer", aws_chunked(Payload::streaming_trailer(1000), put), "10000001\r\n"},
      {"http chunked put", http_chunked(request("PUT", "big")), "10000001\r\n"},
      {"http chunked put, 64-bit size", http_chunked(request("PUT", "big")), "ffffffffffffffff\r\n"},
      {"http chunked part", http_chunked(request("PUT", "big", {{"partNumber", "1"}, {"uploadId", upload}})),
       "10000001\r\n"},
      {"http chunked batch delete", http_chunked(request("POST", "", {{"delete", ""}})), "10000001\r\n"},
      // Within the limit, but past the body the client declared: its data can never come.
      {"signed aws-chunked, past the declared body", aws_chunked(Payload::streaming_signed(1000), put),
       "800001;chunk-signature=" + signature + "\r\n", 400, "IncompleteBody"},
      {"aws-chunked with a trailer, past the declared body", aws_chunked(Payload::streaming_trailer(1000), put),
       "800001\r\n", 400, "IncompleteBody"},
      {"signed aws-chunked part, past the declared body", aws_chunked(Payload::streaming_signed(1000), part),
       "800001;chunk-signature=" + signature + "\r\n", 400, "IncompleteBody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(gw.port());
    raw.send(c.head + c.size_line);
    boost::system::error_code ec;
    const auto res = raw.read(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (!c.code.empty()) {
      EXPECT_EQ(xml_text(res.body(), "Code"), c.code) << res.body();
    }
  }
  EXPECT_FALSE(gw.index().get("b1", "big").value().has_value());
  EXPECT_TRUE(gw.index().list_parts(upload).value().empty());
}

}  // namespace
}  // namespace quorv::gw
