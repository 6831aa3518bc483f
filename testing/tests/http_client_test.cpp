/*
 * Sends requests through HttpClient to servers on the loopback address and checks both ends: the
 * response the client returns and the requests SinkServer captured. Connection counts are compared
 * throughout, since reusing, dropping and reopening the connection is much of what is tested.
 * Large bodies are made by a source, consumed by a callback and compared by MD5, so they need not
 * be held whole.
 */
#include "testing/http_client.h"

#include "base/crypto.h"
#include "testing/body.h"
#include "testing/closed_port.h"
#include "testing/sink_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace quorv::testing {
namespace {

// Pulls the source through a 1 MiB buffer until it returns 0, hashing each piece, so the expected
// digest of a large body is found without building that body.
std::string md5_of_cyclic(const std::string& block, std::uint64_t total) {
  Md5 md5;
  const BodySource src = cyclic_source(block, total);
  std::string buf(1 << 20, '\0');
  while (const std::size_t n = src(buf)) md5.update(std::string_view(buf.data(), n));
  return hex_lower(md5.finish());
}

TEST(HttpClient, KeepsOneConnectionAcrossRequests) {
  // The first option is the length of the body a GET receives, 10 bytes here.
  SinkServer server(SinkServerOptions{10, 1024, true});
  HttpClient client("127.0.0.1", server.port());
  for (const std::string method : {"PUT", "GET", "HEAD", "GET", "DELETE", "POST"}) {
    const auto got = client.send(HttpRequest{method, "/b/k", {}, method == "PUT" ? "abc" : "", {}});
    ASSERT_TRUE(got.has_value()) << method << ": " << got.error().to_string();
    EXPECT_EQ(got->status, 200u) << method;
    if (method == "GET") {
      EXPECT_EQ(got->body, SinkServer::get_block().substr(0, 10));
    }
    if (method == "HEAD") {  // the length a GET would send, and no body read after it
      EXPECT_EQ(got->header("content-length"), "10");
      EXPECT_EQ(got->body_size, 0u);
    }
  }
  // Both sides count, so neither a hidden reconnect by the client nor an extra accept by the
  // server goes unnoticed.
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(server.connections(), 1u);
  const auto log = server.captured();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].body, "abc");
  EXPECT_EQ(log[0].body_md5_hex, hex_lower(md5("abc")));
}

// Large bodies go out from a generator and come back into a sink, never whole in memory.
TEST(HttpClient, StreamsLargeBodies) {
  // Three bytes over 64 MiB, so the size is a multiple of neither the 1 MiB buffer nor the
  // 1000003-byte block, and the last piece is a partial one.
  constexpr std::uint64_t kSize = (64u << 20) + 3;
  SinkServer server(SinkServerOptions{kSize, 0, true});
  HttpClient client("127.0.0.1", server.port());
  const std::string block = pattern(1000003, 5);
  const std::string want = md5_of_cyclic(block, kSize);

  // With a known length, and with none (sent chunked).
  for (const bool known_length : {true, false}) {
    // A source is used up by sending it, so each pass makes a new one.
    HttpRequest req{"PUT", "/b/big", {}, {}, cyclic_source(block, kSize)};
    if (known_length) req.headers.emplace_back("Content-Length", std::to_string(kSize));
    const auto got = client.send(req);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The server's count and digest cover the body alone, so both passes must agree although one
    // of them travels in chunks.
    EXPECT_EQ(got->header("x-sink-received"), std::to_string(kSize));
    EXPECT_EQ(got->header("etag"), "\"" + want + "\"");
  }
  const auto log = server.captured();
  ASSERT_EQ(log.size(), 2u);
  // The chunked request carries Transfer-Encoding where the other has Content-Length, so the
  // number of headers is the same.
  EXPECT_EQ(log[1].headers.size(), log[0].headers.size());

  Md5 md5;
  std::size_t largest_piece = 0;
  // With a callback the pieces go to it alone: body stays empty and body_size still counts what
  // arrived.
  const auto got = client.send(HttpRequest{"GET", "/b/big", {}, {}, {}}, [&](std::string_view piece) {
    md5.update(piece);
    largest_piece = std::max(largest_piece, piece.size());
  });
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->body_size, kSize);
  EXPECT_TRUE(got->body.empty());
  // No piece is larger than the client's buffer, which bounds the memory a download needs.
  EXPECT_LE(largest_piece, HttpClientOptions{}.buffer_size);
  EXPECT_EQ(hex_lower(md5.finish()), md5_of_cyclic(SinkServer::get_block(), kSize));
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST(HttpClient, WaitsForContinueBeforeTheBody) {
  SinkServer server(SinkServerOptions{0, 1 << 20, true});
  HttpClient client("127.0.0.1", server.port());
  const std::string body = pattern(300000);
  // The same bytes go once as a string and once from a source. The source needs an explicit
  // Content-Length, or it would be sent chunked.
  for (const bool from_source : {false, true}) {
    HttpRequest req{"PUT", "/b/k", {{"Expect", "100-continue"}}, body, {}};
    if (from_source) {
      req.source = view_source(body);
      req.headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    const auto got = client.send(req);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->status, 200u);
    EXPECT_EQ(got->header("x-sink-received"), std::to_string(body.size()));
  }
  const auto log = server.captured();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, body);
  EXPECT_EQ(log[1].body, body);
  EXPECT_EQ(client.connections_opened(), 1u);
}

// A server that refuses before the body: the body is never sent, the answer is returned, and the
// next request goes out on a fresh connection.
TEST(HttpClient, RefusedBeforeTheBody) {
  SinkServerOptions options;
  // The declared length of 1 MiB is over this limit, so the server can refuse on the headers
  // alone.
  options.refuse_above = 1000;
  SinkServer server(options);
  HttpClient client("127.0.0.1", server.port());
  std::size_t pulled = 0;
  const std::string body = pattern(1 << 20);
  const BodySource source = view_source(body);
  HttpRequest req{"PUT", "/b/k", {{"Expect", "100-continue"}, {"Content-Length", std::to_string(body.size())}}, {}, {}};
  // Counts what the client takes from the source; a total of 0 proves that it never began on the
  // body.
  req.source = [&](std::span<char> buf) {
    const std::size_t n = source(buf);
    pulled += n;
    return n;
  };
  const auto got = client.send(req);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->status, 413u);
  EXPECT_EQ(pulled, 0u);
  const auto small = client.send(HttpRequest{"PUT", "/b/k", {}, "small", {}});
  ASSERT_TRUE(small.has_value()) << small.error().to_string();
  EXPECT_EQ(small->status, 200u);
  // The refused request announced a body that never followed, so its connection cannot carry
  // another request.
  EXPECT_EQ(client.connections_opened(), 2u);
}

TEST(HttpClient, ReopensAfterTheServerCloses) {
  SinkServer server;
  HttpClient client("127.0.0.1", server.port());
  // The first request asks for the close. The second must succeed without any step by the caller,
  // on a connection the client opens by itself.
  ASSERT_TRUE(client.send(HttpRequest{"GET", "/", {{"Connection", "close"}}, {}, {}}).has_value());
  ASSERT_TRUE(client.send(HttpRequest{"GET", "/", {}, {}, {}}).has_value());
  EXPECT_EQ(client.connections_opened(), 2u);
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, ReportsConnectFailuresAndTimeouts) {
  boost::asio::io_context ioc;
  using tcp = boost::asio::ip::tcp;
  // Nothing listens on this port, so the failure comes from connecting and not from waiting.
  const ClosedPort closed;
  HttpClient refused("127.0.0.1", closed.port());
  const auto no = refused.send(HttpRequest{});
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().kind, HttpError::Kind::Connect);

  // A listener that never answers: the kernel completes the handshake, nobody reads.
  tcp::acceptor silent(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The connection succeeds here, so the 200 ms limit must end the wait for an answer and be
  // reported as Timeout, not Connect.
  HttpClient waiting("127.0.0.1", silent.local_endpoint().port(), HttpClientOptions{std::chrono::milliseconds(200)});
  const auto late = waiting.send(HttpRequest{});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, HttpError::Kind::Timeout) << late.error().to_string();
}

}  // namespace
}  // namespace quorv::testing
