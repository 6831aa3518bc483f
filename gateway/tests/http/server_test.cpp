#include "gateway/http/server.h"

#include "gateway/cplane/cplane_calls.h"
#include "gateway/route/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/log.h"
#include "support/http_test_util.h"

namespace quorv::gw {
namespace {

using testing::LoopbackServer;
using testing::RawClient;
namespace http = boost::beast::http;

// Answers with the method, target, body length and a digest of the body it read (if asked to).
Handler echo_handler(std::atomic<int>* calls = nullptr) {
  return [calls](Request& req) -> Task<Response> {
    if (calls) ++*calls;
    std::string body_info = "unread";
    if (req.header("x-read-body")) {
      auto body = co_await req.body->read_all(kMaxBodyBytes);
      if (!body) co_return body_failure(body.error());
      body_info = std::to_string(body->size()) + ":" + body->substr(0, 16);
    }
    co_return testing::reply(200, req.method + " " + req.target + " " + body_info,
                             "content-type", "text/plain");
  };
}

// A connection counts as idle once the server has finished its answer, which can be after the
// client has read it: the order of idle times is the order this waits in.
void wait_until_idle(const ConnectionBudget& budget, std::size_t idle) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (budget.idle() < idle && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(budget.idle(), idle);
}

TEST(HttpServer, KeepAliveCarriesSeveralRequests) {
  LoopbackServer server(echo_handler());
  RawClient c(server.port());
  c.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "GET /a?x=1 unread");
  c.send("PUT /b HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.read().body(), "PUT /b 5:hello");
  // A small unread body is drained so the connection stays usable.
  c.send("DELETE /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "DELETE /c unread");
  EXPECT_EQ(c.read().body(), "GET /d unread");
  c.send("GET /e HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto last = c.read();
  EXPECT_EQ(last.body(), "GET /e unread");
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(c.closed_by_peer());
}

// Bodies that arrive after their head are read from the socket past the parser; they must end
// exactly at their length so the request pipelined behind them is intact.
TEST(HttpServer, BodiesSentAfterTheirHeadEndAtTheirLength) {
  LoopbackServer server(echo_handler());
  RawClient c(server.port());
  const std::string big = "hello" + std::string(300 * 1024, 'x');
  c.send("PUT /big HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nContent-Length: " + std::to_string(big.size()) +
         "\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send(big + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "PUT /big " + std::to_string(big.size()) + ":" + big.substr(0, 16));
  EXPECT_EQ(c.read().body(), "GET /after unread");
  // An unread small body is drained the same way.
  c.send("DELETE /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("abcGET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "DELETE /c unread");
  EXPECT_EQ(c.read().body(), "GET /d unread");
}

TEST(HttpServer, ChunkedRequestBodies) {
  LoopbackServer server(echo_handler());
  RawClient c(server.port());
  c.send("PUT /k HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nx-trailer: t\r\n\r\n");
  EXPECT_EQ(c.read().body(), "PUT /k 11:hello world");
  c.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "GET /next unread");
}

TEST(HttpServer, ContinueIsSentOnlyWhenTheBodyIsRead) {
  LoopbackServer server(echo_handler());
  {
    RawClient c(server.port());
    c.send("PUT /k HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    auto interim = c.read();
    EXPECT_EQ(interim.result_int(), 100);
    c.send("data");
    EXPECT_EQ(c.read().body(), "PUT /k 4:data");
  }
  {
    // Refused without reading: no 100, the final answer, and the connection closes since the
    // client may still send the body.
    RawClient c(server.port());
    c.send("PUT /k HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    const std::string rest = c.read_rest();
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
    EXPECT_EQ(rest.find("100 Continue"), std::string::npos);
    EXPECT_NE(rest.find("PUT /k unread"), std::string::npos);
  }
}

TEST(HttpServer, HeadAnswersCarryNoBody) {
  LoopbackServer server([](Request& req) -> Task<Response> {
    if (req.target == "/declared") {
      co_return testing::reply(200, "", "content-length", "12345", "etag", "\"e\"");
    }
    co_return testing::reply(404, "<Error>doc</Error>", "content-type", "application/xml");
  });
  RawClient c(server.port());
  c.send("HEAD /declared HTTP/1.1\r\nHost: h\r\n\r\nHEAD /missing HTTP/1.1\r\nHost: h\r\n\r\n"
         "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = c.read(true);
  EXPECT_EQ(first[http::field::content_length], "12345");
  EXPECT_TRUE(first.body().empty());
  auto second = c.read(true);
  EXPECT_EQ(second.result_int(), 404);
  EXPECT_EQ(second[http::field::content_length], "18");
  // The GET right behind proves no body bytes followed the HEAD answers.
  auto third = c.read();
  EXPECT_EQ(third.body(), "<Error>doc</Error>");
}

class Pieces final : public BodySource {
 public:
  Pieces(std::vector<std::string> pieces, bool fail_at_end = false)
      : pieces_(std::move(pieces)), fail_(fail_at_end) {}
  Task<std::expected<BodyPiece, std::string>> next() override {
    if (i_ < pieces_.size()) co_return BodyPiece::of(pieces_[i_++]);
    if (fail_) co_return std::unexpected(std::string("blob server went away"));
    co_return BodyPiece{};
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t i_ = 0;
  bool fail_;
};

std::vector<std::string> three(std::string a, std::string b, std::string c) {
  std::vector<std::string> out;
  for (std::string* s : {&a, &b, &c})
    if (!s->empty()) out.push_back(std::move(*s));
  return out;
}

TEST(HttpServer, StreamedAnswers) {
  LoopbackServer server([](Request& req) -> Task<Response> {
    Response res = testing::reply(200, "");
    if (req.target == "/sized") {
      res.headers.emplace_back("content-length", "11");
      res.stream = std::make_shared<Pieces>(three("hello", " ", "world"));
    } else if (req.target == "/chunked") {
      res.stream = std::make_shared<Pieces>(three("a", "bc", std::string(100000, 'd')));
    } else if (req.target == "/short") {
      res.headers.emplace_back("content-length", "100");
      res.stream = std::make_shared<Pieces>(three("only this", "", ""));
    } else {
      res.headers.emplace_back("content-length", "100");
      res.stream = std::make_shared<Pieces>(three("partial", "", ""), true);
    }
    co_return res;
  });
  {
    RawClient c(server.port());
    c.send("GET /sized HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.body(), "hello world");
    EXPECT_FALSE(r.chunked());
    c.send("GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r2 = c.read();
    EXPECT_TRUE(r2.chunked());
    EXPECT_EQ(r2.body(), "abc" + std::string(100000, 'd'));
  }
  for (const char* target : {"/short", "/failing"}) {
    RawClient c(server.port());
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    boost::system::error_code ec;
    c.read(ec);
    EXPECT_TRUE(ec) << target << ": a cut body must not look complete";
  }
}

TEST(HttpServer, OversizedHeadsAndMalformedRequests) {
  std::atomic<int> calls{0};
  ServerLimits limits;
  limits.max_head_bytes = 4096;
  LoopbackServer server(echo_handler(&calls), limits);
  {
    RawClient c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\nx-big: " + std::string(8000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 431);
  }
  {
    RawClient c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\nbad header line\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 400);
  }
  {
    RawClient c(server.port());
    c.send("PUT / HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    EXPECT_EQ(c.read().result_int(), 400);  // the handler's answer to an unreadable body
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, ChunkedBodyPastTheLimitIsRefusedOnceItGetsThere) {
  LoopbackServer server([](Request& req) -> Task<Response> {
    auto body = co_await req.body->read_all(1000);
    if (!body) co_return body_failure(body.error());
    co_return testing::reply(200, std::to_string(body->size()));
  });
  RawClient c(server.port());
  c.send("PUT /b/k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "200\r\n" + std::string(0x200, 'x') + "\r\n";
  c.send(chunk + chunk);  // 1024 bytes, the client still sending
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 413);
  EXPECT_FALSE(r.keep_alive());
}

// With a limit set, a chunk is weighed whole at its size line: the refusal needs none of its data.
TEST(HttpServer, ChunkAnnouncedPastTheLimitIsRefusedAtItsSizeLine) {
  LoopbackServer server([](Request& req) -> Task<Response> {
    req.body->set_limit(1000);
    auto body = co_await req.body->read_all(1000);
    if (!body) co_return body_failure(body.error());
    co_return testing::reply(200, std::to_string(body->size()));
  });
  const std::string head = "PUT /b/k HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string sent;
    unsigned status;
  } cases[] = {
      {"the whole limit in one chunk", "3e8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n", 200},
      {"one byte over", "3e9\r\n", 413},
      {"the largest size", "ffffffffffffffff\r\n", 413},
      {"over with the second chunk", "200\r\n" + std::string(0x200, 'x') + "\r\n1e9\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server.port());
    raw.send(head + c.sent);
    const auto r = raw.read();
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body(), "1000");
    }
  }
}

// A body the server gives up on to free memory fails its reads as cut, the read under way
// included, not as a broken connection: the client is told to retry, not that it sent garbage.
TEST(HttpServer, ACutBodyFailsItsReadsAsCutAndIsAnsweredSlowDown) {
  for (const bool during_read : {false, true}) {
    SCOPED_TRACE(during_read ? "cut while a read waits" : "cut between reads");
    LoopbackServer server([during_read](Request& req) -> Task<Response> {
      std::array<char, 16> buf{};
      std::size_t got = 0;
      while (got < 3) {
        auto n = co_await req.body->read(std::span<char>(buf).subspan(got));
        if (!n || *n == 0) co_return testing::reply(500, "the sent bytes did not arrive");
        got += *n;
      }
      if (during_read) {
        // Runs once the next read waits for bytes the client never sends.
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::post(executor, [body = req.body] { body->cut(); });
      } else {
        req.body->cut();
      }
      auto next = co_await req.body->read(buf);
      if (next) co_return testing::reply(500, "read after the cut");
      co_return body_failure(next.error());
    });
    RawClient c(server.port());
    c.send("PUT /b/k HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    boost::system::error_code ec;
    const auto r = c.read(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(r.result_int(), 503) << r.body();
    EXPECT_NE(r.body().find("<Code>SlowDown</Code>"), std::string::npos) << r.body();
    EXPECT_EQ(r[http::field::retry_after], "1");
    EXPECT_FALSE(r.keep_alive());
  }
}

TEST(HttpServer, IdleConnectionsAreClosed) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(200);
  LoopbackServer server(echo_handler(), limits);
  RawClient c(server.port(), std::chrono::seconds(5));
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(HttpServer, BodyLimitOverTheWire) {
  std::atomic<int> calls{0};
  auto parts = std::make_shared<RouterParts>();
  parts->entry.put = [echo = echo_handler(&calls)](Request& req, const RequestView&) { return echo(req); };
  LoopbackServer server(make_router(parts));
  {
    // Over the limit by one byte: refused from the head alone, no 100, body never read.
    RawClient c(server.port());
    c.send("PUT /b/k HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 268435457\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 413);
    EXPECT_EQ(calls.load(), 0);
  }
  {
    // Exactly the limit is accepted.
    RawClient c(server.port(), std::chrono::seconds(60));
    c.send("PUT /b/k HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nExpect: 100-continue\r\nContent-Length: 268435456\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 100);
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 256; ++i) c.send(block);
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "PUT /b/k 268435456:zzzzzzzzzzzzzzzz");
  }
}

// Heads that cannot be taken as one request, each followed by a request that must not be
// answered: the refusal closes the connection. The Transfer-Encoding cases would otherwise be read
// as bodiless, and the bytes after them answered as a request of their own.
TEST(HttpServer, MalformedAndAmbiguousHeadsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  ServerLimits limits;
  limits.max_head_bytes = 4096;
  LoopbackServer server(echo_handler(&calls), limits);
  const std::string put = "PUT /a HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  } cases[] = {
      {"no target", "GET\r\n\r\n", 400},
      {"binary request line", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12), 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nbad header line\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: h") + '\0' + "x\r\n\r\n", 400},
      {"last coding gzip", put + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"last coding identity", put + "Transfer-Encoding: identity\r\n\r\n", 400},
      {"coding xchunked", put + "Transfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked, then identity", put + "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"gzip with a Content-Length", put + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 400},
      {"chunked with a Content-Length", put + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"Content-Length, then chunked", put + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two Content-Lengths", put + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"signed Content-Length", put + "Content-Length: +3\r\n\r\n", 400},
      {"request line over the limit", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 431},
      {"one header over the limit", "GET / HTTP/1.1\r\nHost: h\r\nx-big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"line and headers each under the limit, together over it",
       "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: h\r\nx-a: " + std::string(1500, 'b') +
           "\r\nx-b: " + std::string(1500, 'c') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.head + "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
    boost::system::error_code ec;
    auto answer = client.read(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(calls.load(), 0);
}

// Bodies whose chunked framing or trailer cannot be read: the handler's read fails, its refusal
// goes out and the connection closes. A trailer is held to the head limit however it is made up,
// and no field length makes the parser throw.
TEST(HttpServer, InvalidChunkedBodiesAndTrailers) {
  LoopbackServer server(echo_handler());
  const std::string head = "PUT /k HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string small_fields;
  for (int i = 0; small_fields.size() < 2u << 20; ++i) small_fields += "x-t" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"size not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n"},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n"},
      {"size past 64 bits", "1FFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n"},
      {"data longer than its size", "5\r\nhello, world\r\n0\r\n\r\n"},
      {"malformed extension", "5;=x\r\nhello\r\n0\r\n\r\n"},
      {"one trailer field of 65,600 bytes", "5\r\nhello\r\n0\r\nx-t: " + std::string(65600, 'a') + "\r\n\r\n"},
      {"2 MiB of small trailer fields", "5\r\nhello\r\n0\r\n" + small_fields + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(head);
    (void)client.try_send(c.body + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    boost::system::error_code ec;
    auto answer = client.read(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), 400);
    EXPECT_TRUE(client.closed_by_peer());
  }
  RawClient after(server.port());
  after.send("GET /alive HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(after.read().body(), "GET /alive unread");
}

// A client that asked for 100-continue before an empty body is told to go on before the final
// answer, so that it does not take a later 100 for its next request's answer.
TEST(HttpServer, EmptyBodiesExpectingContinueGetIt) {
  LoopbackServer server(echo_handler());
  RawClient c(server.port());
  for (const std::string framing : {"Content-Length: 0\r\n", "", "x-read-body: 1\r\nContent-Length: 0\r\n"}) {
    SCOPED_TRACE(framing);
    c.send("PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" + framing + "\r\n");
    EXPECT_EQ(c.read().result_int(), 100);
    auto answer = c.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_TRUE(answer.body().starts_with("PUT /e "));
  }
  c.send("PUT /k HTTP/1.1\r\nHost: h\r\nx-read-body: 1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 100);
  c.send("data");
  EXPECT_EQ(c.read().body(), "PUT /k 4:data");
}

// A client sending its head a byte at a time is closed at the idle limit, while other clients are
// served as usual.
TEST(HttpServer, SlowClientIsClosedAtTheIdleLimitWhileOthersAreServed) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(800);
  LoopbackServer server(echo_handler(), limits);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> slow_closed{false};
  std::chrono::steady_clock::duration slow_lasted{};
  std::thread slow([&] {
    RawClient c(server.port());
    const std::string head = "GET /slow HTTP/1.1\r\nHost: h\r\nx-pad: " + std::string(100, 'p') + "\r\n\r\n";
    for (char byte : head) {
      if (c.try_send(std::string_view(&byte, 1))) break;
      char got;
      const auto n = ::recv(c.socket().native_handle(), &got, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    slow_closed = c.closed_by_peer();
    slow_lasted = std::chrono::steady_clock::now() - start;
  });
  RawClient other(server.port());
  for (int i = 0; i < 5; ++i) {
    other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(other.read().body(), "GET /other unread");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  slow.join();
  EXPECT_TRUE(slow_closed.load());
  EXPECT_GE(slow_lasted, std::chrono::milliseconds(700));
  EXPECT_LT(slow_lasted, std::chrono::seconds(5));
}

// At the connection cap a new client takes the place of the connection idle for longest; the
// others stay usable. Reaching the cap and leaving it are logged once each.
TEST(HttpServer, ConnectionCapClosesTheOldestIdleConnection) {
  log::Capture capture;
  ServerLimits limits;
  limits.budget = ConnectionBudget::create(3);
  // Each connection's task holds a copy of the handler, so the copies tell how many the server
  // still holds.
  auto held = std::make_shared<int>(0);
  LoopbackServer server([echo = echo_handler(), held](Request& req) { return echo(req); }, limits);
  const long listener_only = held.use_count();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port(), std::chrono::seconds(5)));
    idle.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(idle.back()->read().result_int(), 200);
    wait_until_idle(*limits.budget, idle.size());
  }
  RawClient fourth(server.port(), std::chrono::seconds(5));
  fourth.send("GET /fourth HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(fourth.read().body(), "GET /fourth unread");
  EXPECT_TRUE(idle[0]->closed_by_peer());
  for (int i = 1; i < 3; ++i) {
    idle[i]->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(idle[i]->read().body(), "GET /again unread");
  }
  idle.clear();
  // The server must have let the closed connections go before the fifth client comes: one that
  // found it still at the cap would take an idle place instead of leaving the cap.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held.use_count() > listener_only + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held.use_count(), listener_only + 1) << "the server still holds closed connections";
  RawClient fifth(server.port(), std::chrono::seconds(5));
  fifth.send("GET /fifth HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(fifth.read().body(), "GET /fifth unread");
  EXPECT_EQ(capture.find("connection limit reached; new clients wait or take the place of idle connections").size(),
            1u);
  EXPECT_EQ(capture.find("below the connection limit again").size(), 1u);
}

// Listeners that share a budget share its cap: with every place taken by idle connections of one
// listener, a client of the other takes the place of the oldest of them.
TEST(HttpServer, ListenersShareOneConnectionCap) {
  log::Capture capture;
  ServerLimits limits;
  limits.budget = ConnectionBudget::create(2);
  limits.idle_timeout = std::chrono::minutes(10);  // only the cap closes a connection here
  LoopbackServer website(echo_handler(), limits);
  LoopbackServer s3(echo_handler(), limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawClient>(website.port(), std::chrono::seconds(5)));
    idle.back()->send("GET /site" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(idle.back()->read().result_int(), 200);
    wait_until_idle(*limits.budget, idle.size());
  }
  EXPECT_EQ(limits.budget->open(), 2u);
  RawClient client(s3.port(), std::chrono::seconds(5));
  client.send("GET /s3 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.read().body(), "GET /s3 unread");
  EXPECT_TRUE(idle[0]->closed_by_peer_within(std::chrono::seconds(30)));
  idle[1]->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle[1]->read().body(), "GET /again unread");
  EXPECT_LE(limits.budget->open(), 2u);
  // The listener that found the cap first logs it, maybe after the other one has already
  // made room: the event is waited for.
  const std::string_view reached =
      "connection limit reached; new clients wait or take the place of idle connections";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (capture.find(reached).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(capture.find(reached).size(), 1u);
}

// A spell at the cap ends only while few enough connections are open at that moment: a listener
// that counted them before another one filled the budget does not end the spell it began.
TEST(HttpServer, CapSpellEndsOnlyBelowTheCap) {
  boost::asio::io_context io;
  auto budget = ConnectionBudget::create(2);
  auto first = budget->try_add(io.get_executor());
  auto second = budget->try_add(io.get_executor());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(budget->leave_cap(1)) << "not at the cap yet";
  EXPECT_TRUE(budget->enter_cap());
  EXPECT_FALSE(budget->enter_cap());
  EXPECT_FALSE(budget->leave_cap(1)) << "still full";
  budget->remove(*second);
  EXPECT_TRUE(budget->leave_cap(1));
  EXPECT_FALSE(budget->leave_cap(1));
  budget->remove(*first);
}

// A connection told to close may not be gone by the next tick on a loaded machine: one waiting
// client costs one idle connection however many ticks it waits, and a wait ended with its task
// leaves nothing that a later wake-up would touch.
TEST(HttpServer, AWaitForRoomClosesOneIdleConnectionAndEndsWithItsTask) {
  boost::asio::io_context io;
  auto budget = ConnectionBudget::create(2);
  int cancelled = 0;
  std::vector<std::shared_ptr<ConnectionBudget::Connection>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(budget->try_add(io.get_executor()));
    budget->attach(*open.back(), [&cancelled] { ++cancelled; });
    ConnectionBudget::set_idle(*open.back(), true);
  }
  int ticks = 0;
  boost::asio::co_spawn(
      io,
      [budget, &ticks]() -> Task<void> {
        for (; ticks < 5; ++ticks) {
          const bool closing = co_await budget->make_room(std::chrono::milliseconds(1));
          EXPECT_TRUE(closing);
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(cancelled, 1);

  {
    boost::asio::io_context gone;
    boost::asio::co_spawn(
        gone, [budget]() -> Task<void> { co_await budget->make_room(std::chrono::hours(1)); },
        boost::asio::detached);
    gone.poll();  // now waiting for room
  }
  for (const auto& c : open) budget->remove(*c);  // wakes whoever still waits
  EXPECT_EQ(budget->open(), 0u);
}

// The descriptor table is shared out so that the client connections of all listeners together
// leave room for the gateway's outbound connections, and the control-plane calls that requests
// cause take only part of that room, whatever the limit.
TEST(HttpServer, DescriptorPlanLeavesRoomForOutboundConnections) {
  for (const std::uint64_t limit : {std::uint64_t{256}, std::uint64_t{1024}, std::uint64_t{20000}, std::uint64_t{1} << 20}) {
    const DescriptorPlan plan = plan_descriptors(limit);
    EXPECT_LE(plan.listener_cap + plan.outbound_reserve, limit) << limit;
    EXPECT_GE(plan.outbound_reserve, 64u) << limit;
    EXPECT_GE(plan.listener_cap, limit / 2) << limit;
    EXPECT_LE(CplaneCalls::cap_for(plan.outbound_reserve), plan.outbound_reserve / 2) << limit;
  }
}

}  // namespace
}  // namespace quorv::gw
