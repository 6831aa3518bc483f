/*
 * Exercises the proxy's HTTP client over real sockets against a server whose answers each test
 * scripts. A request goes out through send(), which yields the answer's head or a ClientError with
 * a kind; the body is then read whole under a cap or piece by piece. Tests check both ends: what
 * the client reports, and what the server recorded as received. The coroutines are driven to
 * completion on a local io_context by run_until_done, so within a test one step ends before the
 * next begins.
 */
#include "proxy/provider/http_client.h"

#include "testing/scripted_server.h"

#include "testing/body.h"
#include "testing/closed_port.h"
#include "testing/certs.h"
#include "testing/run.h"
#include "testing/eventually.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

namespace quorv::proxy {
namespace {

using namespace std::chrono_literals;
using quorv::testing::answer;
using quorv::testing::hang;
using quorv::testing::raw;
using quorv::testing::Received;
using quorv::testing::ScriptedServer;
using testing::run_until_done;

// Pieces handed out one by one, then the end or a failure.
class PieceStream final : public ByteStream {
 public:
  // The optional error comes after the last piece, which lets a test break a body off at a chosen
  // point.
  explicit PieceStream(std::deque<std::string> pieces, std::optional<std::string> error = std::nullopt)
      : pieces_(std::move(pieces)), error_(std::move(error)) {}
  // Pieces come first, then the error if one was given, otherwise an empty optional as the end
  // mark. Calls after the last piece repeat that same outcome.
  Task<StreamItem> next() override {
    if (!pieces_.empty()) {
      std::string p = std::move(pieces_.front());
      pieces_.pop_front();
      co_return p;
    }
    if (error_) co_return std::unexpected(StreamError{*error_});
    co_return std::nullopt;
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::string> error_;
};

// With an empty CA text the client has only the system roots to verify against; the TLS tests pass
// their own CA.
HttpClient make_client(const std::string& ca_pem = {}) {
  auto c = HttpClient::create(ClientOptions{ca_pem});
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

struct Exchange {
  std::expected<ClientResponse, ClientError> response;
  std::string body;  // read whole when the answer came
};

// Sends the request and, if an answer came, reads its body under a cap of 1 GiB, more than any
// body used here. A failed send is left in response for the caller to judge, while a failed body
// read is recorded as a test failure here.
Exchange exchange(boost::asio::io_context& io, const HttpClient& client, ClientRequest request) {
  auto r = run_until_done(io, client.send(std::move(request)));
  Exchange out{std::move(r), {}};
  if (out.response) {
    auto body = run_until_done(io, out.response->read_all(1u << 30));
    EXPECT_TRUE(body) << body.error().message;
    if (body) out.body = std::move(*body);
  }
  return out;
}

TEST(ProxyClient, SendsHeadersAsGivenAndFollowsNoRedirect) {
  // The target of the redirect is another port, so a client that followed it would fail or return
  // something other than this 302.
  ScriptedServer server([](const Received&) {
    return answer("302 Found", "moved", "location: http://127.0.0.1:1/elsewhere\r\nx-dup: 1\r\nx-dup: 2\r\n");
  });
  boost::asio::io_context io;
  const HttpClient client = make_client();
  ClientRequest req;
  req.method = "GET";
  // Path and query are already percent-encoded and must travel untouched: an AWS signature covers
  // them, and encoding them again would invalidate it.
  req.url = server.url("/b/a%20b?list-type=2&prefix=x%2Fy");
  // Two names that differ only in case must stay two separate lines, in this order and spelling.
  req.headers = {{"x-amz-date", "20130524T000000Z"}, {"X-Amz-Meta-A", "one"}, {"x-amz-meta-a", "two"},
                 {"authorization", "AWS4-HMAC-SHA256 Credential=AK/x, Signature=abc"}};
  auto got = exchange(io, client, std::move(req));
  ASSERT_TRUE(got.response) << got.response.error().message;
  EXPECT_EQ(got.response->status(), 302u);
  // Lookup ignores case, and for a repeated header it gives the first value.
  EXPECT_EQ(got.response->header("LOCATION"), "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(got.response->header("x-dup"), "1");
  EXPECT_EQ(got.body, "moved");
  EXPECT_EQ(server.connections(), 1);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  // Comparing the whole head also catches anything the client might add on its own, such as a
  // user-agent. The host line comes first and is derived from the URL.
  EXPECT_EQ(received[0].head, "GET /b/a%20b?list-type=2&prefix=x%2Fy HTTP/1.1\r\n"
                              "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                              "x-amz-date: 20130524T000000Z\r\n"
                              "X-Amz-Meta-A: one\r\n"
                              "x-amz-meta-a: two\r\n"
                              "authorization: AWS4-HMAC-SHA256 Credential=AK/x, Signature=abc\r\n\r\n");
}

TEST(ProxyClient, StreamsARequestBodyOfTheDeclaredLength) {
  ScriptedServer server([](const Received& r) { return answer("200 OK", "", "etag: \"" + std::to_string(r.body.size()) + "\"\r\n"); });
  boost::asio::io_context io;
  const HttpClient client = make_client();
  ClientRequest req;
  req.method = "PUT";
  req.url = server.url("/b/k");
  req.headers = {{"host", "bucket.example.test"}};
  // 5 + 1 + 5 bytes, spread over three pieces: the length is that of the whole body, however it is
  // cut.
  req.content_length = 11;
  req.body = std::make_unique<PieceStream>(std::deque<std::string>{"hello", " ", "world"});
  auto got = exchange(io, client, std::move(req));
  ASSERT_TRUE(got.response) << got.response.error().message;
  EXPECT_EQ(got.response->status(), 200u);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].head, "PUT /b/k HTTP/1.1\r\nhost: bucket.example.test\r\ncontent-length: 11\r\n\r\n")
      << "a given host header replaces the URL's";
  EXPECT_EQ(received[0].body, "hello world");

  // A declared length of 0 without a body still travels, as the provider needs it.
  ClientRequest empty;
  empty.method = "POST";
  empty.url = server.url("/b/k?uploads");
  empty.content_length = 0;
  ASSERT_TRUE(exchange(io, client, std::move(empty)).response);
  // The search includes the line breaks on both sides, so it matches a complete header line only.
  EXPECT_NE(server.received().back().head.find("\r\ncontent-length: 0\r\n"), std::string::npos);
}

TEST(ProxyClient, RefusesRequestsItCannotSendFaithfully) {
  ScriptedServer server([](const Received&) { return answer("200 OK"); });
  boost::asio::io_context io;
  const HttpClient client = make_client();
  // Each case bends an otherwise plain PUT with shape(). Faults visible in the request itself must
  // be refused before a connection is opened; faults of the body only show while it is being sent,
  // so those cases may reach the server and carry the kind RequestBody.
  struct Case {
    std::string name;
    std::function<void(ClientRequest&)> shape;
    std::string message_part;
    bool reaches_server;
    ClientError::Kind kind = ClientError::Kind::InvalidRequest;
  };
  using Kind = ClientError::Kind;
  const auto body = [](std::deque<std::string> pieces, std::optional<std::string> error = std::nullopt) {
    return std::make_unique<PieceStream>(std::move(pieces), std::move(error));
  };
  const std::vector<Case> cases = {
      {"header injection", [](ClientRequest& r) { r.headers = {{"x-a", "v\r\nx-evil: 1"}}; }, "invalid value of header x-a", false},
      {"bad header name", [](ClientRequest& r) { r.headers = {{"x a", "v"}}; }, "invalid header name", false},
      {"framing header", [](ClientRequest& r) { r.headers = {{"Transfer-Encoding", "chunked"}}; }, "set by the client itself", false},
      {"bad method", [](ClientRequest& r) { r.method = "GE T"; }, "invalid method", false},
      {"bad url", [](ClientRequest& r) { r.url = "http://exa mple/"; }, "invalid URL", false},
      {"other scheme", [](ClientRequest& r) { r.url = "ftp://127.0.0.1/"; }, "unsupported scheme", false},
      {"body without length", [&](ClientRequest& r) { r.body = body({"x"}); }, "needs a declared length", false},
      {"length without body", [](ClientRequest& r) { r.content_length = 3; }, "comes without a body", false},
      {"body too long",
       [&](ClientRequest& r) {
         // 3 + 2 = 5 bytes against 4 declared: the first piece fits and the second crosses the
         // limit.
         r.content_length = 4;
         r.body = body({"abc", "de"});
       },
       "longer than its declared 4 bytes", true, Kind::RequestBody},
      {"body too short",
       [&](ClientRequest& r) {
         // The stream ends cleanly after 2 of 4 bytes. The client has to notice this itself, or
         // the server would wait for the rest.
         r.content_length = 4;
         r.body = body({"ab"});
       },
       "ended after 2 of its declared 4 bytes", true, Kind::RequestBody},
      {"body fails",
       [&](ClientRequest& r) {
         // Also stops at 2 of 4 bytes, but with an error, and the stream's own reason must be
         // reported in place of the short length.
         r.content_length = 4;
         r.body = body({"ab"}, "payload digest mismatch");
       },
       "the request body failed: payload digest mismatch", true, Kind::RequestBody},
  };
  for (const Case& c : cases) {
    // The server is shared by all cases, so connections are compared with the count before this
    // one.
    const int before = server.connections();
    ClientRequest req;
    req.method = "PUT";
    req.url = server.url("/b/k");
    c.shape(req);
    auto got = run_until_done(io, client.send(std::move(req)));
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message.find(c.message_part), std::string::npos) << c.name << ": " << got.error().message;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    if (!c.reaches_server) {
      EXPECT_EQ(server.connections(), before) << c.name;
    }
  }
  // A body longer than declared never puts its excess on the wire.
  for (const auto& r : server.received()) EXPECT_LE(r.body.size(), 4u);
}

TEST(ProxyClient, HeadAnswerKeepsItsLengthWithoutABody) {
  // A HEAD answer declares the length a GET would have and sends no body. A client that waited for
  // the 1048576 bytes would run into the 5 s timeout set below.
  ScriptedServer server([](const Received&) {
    return raw("HTTP/1.1 200 OK\r\ncontent-length: 1048576\r\netag: \"x\"\r\n\r\n");
  });
  boost::asio::io_context io;
  const HttpClient client = make_client();
  ClientRequest req;
  req.method = "HEAD";
  req.url = server.url("/b/k");
  req.timeout = 5s;
  auto got = exchange(io, client, std::move(req));
  ASSERT_TRUE(got.response) << got.response.error().message;
  EXPECT_EQ(got.response->content_length(), 1048576u);
  EXPECT_EQ(got.body, "");
}

TEST(ProxyClient, AnswerBodiesStreamOrReadWholeWithinACap) {
  // The extra 17 bytes keep the size from being a multiple of a round piece size, so the last
  // piece is a partial one.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  ScriptedServer server([&](const Received& r) {
    // Two chunks of 5 and 6 bytes make "hello world", 11 bytes; the caps of 11 and 10 used below
    // fall on either side of that.
    if (r.head.starts_with("GET /chunked"))
      return raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // Neither a length nor chunking is given, so the close of the connection marks the end of the
    // body.
    if (r.head.starts_with("GET /eof")) return raw("HTTP/1.1 200 OK\r\n\r\nuntil the end");
    // An interim 100 comes ahead of the real answer on the same connection; the caller must see
    // only the 201.
    if (r.head.starts_with("GET /interim"))
      return raw("HTTP/1.1 100 Continue\r\n\r\n" + answer("201 Created", "made").bytes);
    // Promises 10 bytes and delivers 3, so the close of the connection is an error and not an end.
    if (r.head.starts_with("GET /cut")) return raw("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
    return answer("200 OK", big);
  });
  boost::asio::io_context io;
  const HttpClient client = make_client();
  // The method is left at its default, which has to be GET for the server's branches to match.
  const auto send = [&](std::string path) {
    ClientRequest req;
    req.url = server.url(path);
    auto r = run_until_done(io, client.send(std::move(req)));
    EXPECT_TRUE(r) << r.error().message;
    return std::move(*r);
  };

  // Streamed: bounded pieces that add up to the body.
  auto streamed = send("/big");
  auto body = streamed.take_body();
  std::size_t total = 0, largest = 0;
  for (;;) {
    auto item = run_until_done(io, body->next());
    ASSERT_TRUE(item) << item.error().text;
    // An item that holds an empty optional is the end of the body; an error would have failed the
    // assertion above.
    if (!*item) break;
    total += (*item)->size();
    largest = std::max(largest, (*item)->size());
  }
  EXPECT_EQ(total, big.size());
  // A piece may be 1 MiB at most, so a body of over 3 MiB has to arrive in several.
  EXPECT_LE(largest, 1024u * 1024);

  // The cap is inclusive: a body of exactly that size is accepted, and one byte less gives
  // TooLarge.
  auto whole = run_until_done(io, send("/big").read_all(big.size()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, big);
  auto over = run_until_done(io, send("/big").read_all(big.size() - 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ClientError::Kind::TooLarge);
  EXPECT_NE(over.error().message.find("exceeds " + std::to_string(big.size() - 1) + " bytes"), std::string::npos);

  EXPECT_EQ(run_until_done(io, send("/chunked").read_all(11)).value_or("?"), "hello world");
  // A chunked answer declares no total, so the excess over 10 bytes can only be found while
  // reading.
  EXPECT_FALSE(run_until_done(io, send("/chunked").read_all(10)));
  EXPECT_EQ(run_until_done(io, send("/eof").read_all(100)).value_or("?"), "until the end");
  auto interim = send("/interim");
  EXPECT_EQ(interim.status(), 201u);
  EXPECT_EQ(run_until_done(io, interim.read_all(100)).value_or("?"), "made");
  // The bytes received before the break must not be passed off as a complete body.
  auto cut = run_until_done(io, send("/cut").read_all(100));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ClientError::Kind::Transfer);
  EXPECT_NE(cut.error().message.find("error reading the answer body"), std::string::npos) << cut.error().message;
}

// A large body goes first through the parser's buffer, then straight from the socket into pieces
// whose storage the reader hands back: every byte must arrive once and in order whichever way it
// came, also when the stored piece is refilled.
TEST(ProxyClient, StreamedBodyIsIntactWhenPiecesAreHandedBack) {
  const std::string big = quorv::testing::pattern(3 * 1024 * 1024 + 17, 5);
  ScriptedServer server([&](const Received&) { return answer("200 OK", big); });
  boost::asio::io_context io;
  const HttpClient client = make_client();
  // Both rounds use the same client and body; they differ only in whether the storage of each
  // piece goes back for reuse.
  for (const bool hand_back : {false, true}) {
    ClientRequest req;
    req.url = server.url("/big");
    auto r = run_until_done(io, client.send(std::move(req)));
    ASSERT_TRUE(r) << r.error().message;
    auto body = r->take_body();
    std::string got;
    for (;;) {
      auto item = run_until_done(io, body->next());
      ASSERT_TRUE(item) << item.error().text;
      if (!*item) break;
      // The bytes are copied out before give_back() takes the storage, which the next read may
      // overwrite.
      got += **item;
      if (hand_back) body->give_back(std::move(**item));
    }
    // Compared inside EXPECT_TRUE so that a failure prints the sizes and not two bodies of 3 MiB.
    EXPECT_TRUE(got == big) << "hand_back=" << hand_back << ": " << got.size() << " of " << big.size() << " bytes";
  }
}

TEST(ProxyClient, TimeLimitsBelongToEachRequest) {
  ScriptedServer server([](const Received& r) {
    if (r.head.starts_with("GET /hang")) return hang();
    // Sends 4 of 100 declared bytes and then leaves the reader waiting, so the read ends by the
    // deadline and not by a closed connection.
    if (r.head.starts_with("GET /slow-body")) return raw("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npart", true);
    return answer("200 OK", "fine");
  });
  boost::asio::io_context io;
  const HttpClient client = make_client();
  ClientRequest hung;
  // No head ever comes, so the limit must end send() itself, with kind Timeout.
  hung.url = server.url("/hang");
  hung.timeout = 200ms;
  auto got = run_until_done(io, client.send(std::move(hung)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ClientError::Kind::Timeout);
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;

  // The deadline goes on bounding the body after the head has come (which must be within it).
  ClientRequest slow;
  slow.url = server.url("/slow-body");
  slow.timeout = 5s;
  auto head = run_until_done(io, client.send(std::move(slow)));
  ASSERT_TRUE(head);
  auto body = run_until_done(io, head->read_all(1000));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ClientError::Kind::Timeout);
  EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;

  // The next request has no limit of its own and is not affected.
  ClientRequest plain;
  // Uses the same client after two timeouts: neither their deadlines nor their broken connections
  // may carry over.
  plain.url = server.url("/ok");
  EXPECT_EQ(exchange(io, client, std::move(plain)).body, "fine");
}

using quorv::testing::eventually;

// Heads, trailers and chunk extensions past the limits are errors, whatever the status, and the
// client stops reading them: the server never gets to send the rest.
TEST(ProxyClient, OversizedAnswersAreErrors) {
  for (const std::string status : {"200 OK", "500 Internal Server Error"}) {
    for (const auto& c : quorv::testing::oversized_answers(status)) {
      SCOPED_TRACE(status + ": " + c.name);
      // A fresh server for each case lets the hang-up count below be compared with exactly 1.
      ScriptedServer server([&](const Received&) { return c.answer; });
      boost::asio::io_context io;
      ClientRequest req;
      req.url = server.url("/b/k");
      // The client is a temporary, already destroyed when the body is read below, so the answer
      // has to hold whatever it needs by itself.
      auto sent = run_until_done(io, make_client().send(std::move(req)));
      // in_head tells where the limit is broken: in the head, send() fails; in chunk extensions or
      // trailers, send() succeeds and the error surfaces while the body is read.
      EXPECT_EQ(sent.has_value(), !c.in_head);
      if (!sent) {
        EXPECT_EQ(sent.error().kind, ClientError::Kind::Transfer);
        EXPECT_NE(sent.error().message.find("answer head too large"), std::string::npos) << sent.error().message;
      } else {
        auto body = sent->take_body();
        StreamItem item;
        // Drops the pieces and stops at either an error or the end mark; the check after the loop
        // tells the two apart.
        do {
          item = run_until_done(io, body->next());
        } while (item && *item);
        // Reaching the end mark means the oversized part was accepted. The case is left here
        // because error() may only be read when there is an error.
        if (item) {
          ADD_FAILURE() << "the body ended as if whole";
          continue;
        }
        EXPECT_TRUE(item.error().broke_limits);
        EXPECT_NE(item.error().text.find("too large"), std::string::npos) << item.error().text;
      }
      // Where the server holds back a remainder, it must see the client hang up first. It notices
      // that in its own time, hence the wait.
      if (!c.answer.rest.empty()) {
        EXPECT_TRUE(eventually([&] { return server.hangups_before_rest() == 1; }));
      }
    }
  }
}

TEST(ProxyClient, UnreachableServerIsAnError) {
  boost::asio::io_context io;
  const HttpClient client = make_client();
  // An address that refuses connections, so the failure comes before any HTTP is exchanged and
  // must have the kind Connect.
  const quorv::testing::ClosedPort closed;
  ClientRequest req;
  req.url = "http://" + closed.address() + "/";
  auto got = run_until_done(io, client.send(std::move(req)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ClientError::Kind::Connect);
  EXPECT_TRUE(got.error().message.starts_with("request to http://127.0.0.1:")) << got.error().message;
}

// Builds the server side's TLS context from a certificate chain and its key. These overloads throw
// on unusable PEM, so a bad certificate ends the test at once and does not show up later as a
// failed handshake.
std::shared_ptr<boost::asio::ssl::context> server_tls(const testing::Issued& pem) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(pem.cert_pem));
  ctx->use_private_key(boost::asio::buffer(pem.key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

TEST(ProxyClient, TlsVerifiesTheProviderAndSendsItsName) {
  const testing::TestCa ca("quorv test CA");
  // The certificate lists both the host name and the loopback address, because the test connects
  // by each in turn.
  ScriptedServer server([](const Received&) { return answer("200 OK", "secure"); },
                        server_tls(ca.issue("localhost", {"localhost", "127.0.0.1"})));
  boost::asio::io_context io;
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/b/k";

  ClientRequest req;
  req.url = by_name;
  req.timeout = 10s;
  auto got = exchange(io, make_client(ca.cert_pem()), std::move(req));
  ASSERT_TRUE(got.response) << got.response.error().message;
  EXPECT_EQ(got.body, "secure");
  ASSERT_FALSE(server.received().empty());
  // The name the client announced in the handshake (SNI), which a provider serving several hosts
  // needs to pick its certificate.
  EXPECT_EQ(server.received().back().server_name, "localhost");

  ClientRequest by_ip;
  // Connects by address: verification then has to match the address entry of the certificate. SNI
  // carries host names only, so no name is checked here.
  by_ip.url = server.url("/b/k");
  EXPECT_EQ(exchange(io, make_client(ca.cert_pem()), std::move(by_ip)).body, "secure");

  // Not trusted: the system roots alone do not know the test CA.
  ClientRequest untrusted;
  untrusted.url = by_name;
  auto refused = run_until_done(io, make_client().send(std::move(untrusted)));
  ASSERT_FALSE(refused);
  // A failed verification counts as a failure to connect, as no request was sent yet.
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Connect);
  EXPECT_NE(refused.error().message.find("certificate verify failed"), std::string::npos) << refused.error().message;
}

// The issuing CA is trusted here, so the refusal can only come from the name. Both a host name and
// an address are tried, since they are matched against different kinds of certificate entries.
TEST(ProxyClient, TlsRefusesACertificateForAnotherName) {
  const testing::TestCa ca("quorv test CA");
  ScriptedServer server([](const Received&) { return answer("200 OK"); },
                        server_tls(ca.issue("other.test", {"other.test"})));
  boost::asio::io_context io;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    ClientRequest req;
    req.url = "https://" + host + ":" + std::to_string(server.port()) + "/";
    auto got = run_until_done(io, make_client(ca.cert_pem()).send(std::move(req)));
    ASSERT_FALSE(got) << host;
    EXPECT_NE(got.error().message.find("certificate verify failed"), std::string::npos) << got.error().message;
  }
  // The handshake fails before the request is written, so its headers, which may hold credentials,
  // do not reach a server with the wrong name.
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace quorv::proxy
