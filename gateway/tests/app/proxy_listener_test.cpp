// Proxied buckets through the S3 listener: real connections from a signing client, a scripted
// provider behind the proxy.
#include "support/stack_fixture.h"

#include "gateway/app/proxy_gate.h"

#include "base/crypto.h"
#include "proxy/pipeline.h"
#include "testing/s3_provider.h"
#include "testing/scripted_server.h"
#include "testing/eventually.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace quorv::gw::testing {
namespace {

namespace asio = boost::asio;
using quorv::testing::answer;
using quorv::testing::Answer;
using quorv::testing::Received;
using quorv::testing::ScriptedServer;
using quorv::testing::Addressing;
using quorv::testing::Credentials;
using quorv::testing::Endpoint;
using quorv::testing::Payload;
using quorv::testing::S3Client;
using quorv::testing::S3Request;

// Shared by the proxy state, the listener's object domains and the clients, which have to agree on
// it for virtual-host requests.
constexpr std::string_view kDomain = "s3.test";

// With no line break in the head, find gives npos and the whole head is returned.
std::string request_line(const Received& r) { return r.head.substr(0, r.head.find("\r\n")); }

// A signed request as bytes on the wire, for clients that misbehave or hang up.
std::string wire_of(const quorv::testing::Prepared& p, std::string_view extra_headers = {}) {
  // The extra headers are added as they are, before the blank line that ends the head, so each
  // must bring its own line break. They are not covered by the signature. No body is written.
  std::string wire = p.method + " " + p.target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : p.headers) wire += n + ": " + v + "\r\n";
  wire += extra_headers;
  wire += "\r\n";
  return wire;
}

using quorv::testing::eventually;

// Two tenant buckets, "photos" and "docs", live at one scripted backend, and one tenant key may
// use both. Derived fixtures can pass their own reply function; otherwise reply_to answers.
class ProxyListener : public ::testing::Test {
 protected:
  // The fallback lambda keeps `this` but runs only when a request arrives, and none can before the
  // gateway starts at the end of the body.
  explicit ProxyListener(ScriptedServer::Reply reply = nullptr)
      : provider_(reply ? std::move(reply) : [this](const Received& r) { return reply_to(r); }) {
    auto backend = std::make_shared<proxy::Backend>();
    backend->id = "b1";
    // The port is known only once the provider runs. It is started in the initializer list, ahead
    // of this body.
    backend->endpoint = "http://127.0.0.1:" + std::to_string(provider_.port());
    backend->region = "eu-1";
    backend->credential = {"PROVIDERKEY", "provider-secret"};
    proxy::Catalog catalog;
    catalog.buckets["photos"] = proxy::BucketRef{"photos", "phys-photos", backend, backend->credential};
    catalog.buckets["docs"] = proxy::BucketRef{"docs", "phys-docs", backend, backend->credential};
    // The key covers "docs" as well because the copy operations read their source from there.
    catalog.keys["AKPROXY"] = proxy::TenantKey{"AKPROXY", "proxy-secret", {"photos", "docs"}};
    auto client = proxy::HttpClient::create();
    // The last argument is the cap on requests in flight, which the tests below read back as 100
    // free permits.
    state_ = proxy::ProxyState::with_limits(std::move(catalog), std::move(*client), std::string(kDomain), 250, 100);
    StackOptions options;
    options.listener = true;
    options.object_domains = {std::string(kDomain)};
    options.proxy = make_proxy_gate(state_);
    stack_ = must_start(std::move(options));
  }

  // Documents for the operations that answer with one, naming the physical bucket; data otherwise.
  Answer reply_to(const Received& r) {
    // The physical request line decides the answer. A GET with no "/phys-photos/" in it is a
    // listing, as in "GET /phys-photos?list-type=2". Upload id "u1" marks the operations that
    // answer with a document and "u2" those that do not. The blank after "u1" ties the match to
    // the end of the target.
    const std::string line = request_line(r);
    if (line.find("?uploads") != std::string::npos || line.find("?delete") != std::string::npos ||
        line.starts_with("POST") || (line.starts_with("GET") && line.find("/phys-photos/") == std::string::npos) ||
        line.find("uploadId=u1 ") != std::string::npos || r.head.find("x-amz-copy-source") != std::string::npos)
      return answer("200 OK", "<?xml version=\"1.0\"?>\n<R><Bucket>phys-photos</Bucket><Key>phys-photos/k</Key></R>");
    return answer("200 OK", "object-data");
  }

  S3Client client(Addressing addressing = Addressing::Path) {
    return S3Client(Endpoint{"127.0.0.1", stack_->port(), std::string(kDomain), addressing},
                    Credentials{"AKPROXY", "proxy-secret"});
  }

  // Declared first, so it is started before the gateway that calls it and destroyed after it.
  ScriptedServer provider_;
  std::shared_ptr<proxy::ProxyState> state_;
  std::unique_ptr<GatewayStack> stack_;
};

// Sends each operation in three styles and compares both ends: what the provider received and what
// the tenant got back.
TEST_F(ProxyListener, EveryForwardedOperationInEveryStyle) {
  ASSERT_TRUE(stack_);
  struct Op {
    std::string name;
    S3Request request;
    std::string body;
    bool document;  // the answer is a rewritten document
    // Set only for DeleteObjects, whose document the proxy writes anew with an XML declaration and
    // a namespace. Other bodies must arrive exactly as sent.
    std::optional<std::string> sent = std::nullopt;  // the body the provider gets, when not `body`
  };
  // `document` has to match what reply_to answers for the row. A new operation needs a suitable
  // row here and a request line that reply_to sorts the same way.
  const std::vector<Op> ops = {
      {"HeadBucket", {"HEAD", "photos", ""}, "", false},
      {"ListObjects", {"GET", "photos", "", {{"list-type", "2"}}}, "", true},
      {"ListMultipartUploads", {"GET", "photos", "", {{"uploads", ""}}}, "", true},
      {"GetObject", {"GET", "photos", "k"}, "", false},
      {"HeadObject", {"HEAD", "photos", "k"}, "", false},
      {"PutObject", {"PUT", "photos", "k"}, "hello", false},
      {"CopyObject", {"PUT", "photos", "k", {}, {{"x-amz-copy-source", "/docs/src"}}}, "", true},
      {"DeleteObject", {"DELETE", "photos", "k"}, "", false},
      {"DeleteObjects", {"POST", "photos", "", {{"delete", ""}}}, "<Delete><Object><Key>k</Key></Object></Delete>", true,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<Object><Key>k</Key></Object></Delete>"},
      {"CreateMultipartUpload", {"POST", "photos", "k", {{"uploads", ""}}}, "", true},
      {"UploadPart", {"PUT", "photos", "k", {{"partNumber", "1"}, {"uploadId", "u2"}}}, "part", false},
      {"UploadPartCopy",
       {"PUT", "photos", "k", {{"partNumber", "1"}, {"uploadId", "u2"}}, {{"x-amz-copy-source", "/docs/src"}}}, "", true},
      {"CompleteMultipartUpload", {"POST", "photos", "k", {{"uploadId", "u1"}}}, "<CompleteMultipartUpload/>", true},
      {"AbortMultipartUpload", {"DELETE", "photos", "k", {{"uploadId", "u2"}}}, "", false},
      {"ListParts", {"GET", "photos", "k", {{"uploadId", "u1"}}}, "", true},
  };
  S3Client path = client();
  S3Client vhost = client(Addressing::VirtualHost);
  for (const Op& op : ops) {
    for (const std::string style : {"path", "virtual-host", "presigned"}) {
      SCOPED_TRACE(op.name + " " + style);
      // The provider's record runs on through all rows and styles, so each request is judged by
      // its growth.
      const std::size_t before = provider_.received().size();
      auto res = style == "path"           ? path.send(op.request, op.body)
                 : style == "virtual-host" ? vhost.send(op.request, op.body)
                                           : path.send_presigned(op.request, 600, op.body);
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->status, 200u) << res->body;
      const auto got = provider_.received();
      // Exactly one request more: the proxy neither repeats the operation nor asks the provider
      // anything beforehand.
      ASSERT_EQ(got.size(), before + 1);
      // The leading blank pins the match to the start of the target. The provider is addressed by
      // path with the physical name, whichever style the tenant used.
      EXPECT_NE(request_line(got.back()).find(" /phys-photos"), std::string::npos) << request_line(got.back());
      EXPECT_EQ(got.back().body, op.sent.value_or(op.body));
      // An answer to HEAD has no body to compare.
      if (op.request.method == "HEAD") continue;
      if (op.document) {
        // The provider's document says "phys-photos" and "phys-photos/k". The tenant must see
        // "photos" and "k", with the rest of the document unchanged.
        EXPECT_EQ(res->body, "<?xml version=\"1.0\"?>\n<R><Bucket>photos</Bucket><Key>k</Key></R>");
      } else {
        EXPECT_EQ(res->body, "object-data");
      }
    }
  }
}

// Provider refusals and failures reach the tenant as neutral S3 errors.
class ProxyListenerFaults : public ProxyListener {
 protected:
  // The reply function uses mu_ and script_, which are constructed after the base class. That
  // works because it runs only when a request arrives, and the tests send none before construction
  // is over.
  ProxyListenerFaults()
      : ProxyListener([this](const Received& r) {
          std::lock_guard lock(mu_);
          return script_ ? script_(r) : answer("200 OK");
        }) {}

  // Takes effect from the next request the provider answers. The lock is also held while a script
  // runs, so a change waits for a reply being made.
  void script(ScriptedServer::Reply reply) {
    std::lock_guard lock(mu_);
    script_ = std::move(reply);
  }

  // Guards script_, which the test sets while the provider may be answering on another thread.
  std::mutex mu_;
  ScriptedServer::Reply script_;
};

TEST_F(ProxyListenerFaults, ErrorsAreNeutralised) {
  ASSERT_TRUE(stack_);
  struct Case {
    std::string name;
    Answer provider;
    unsigned status;
    std::string code;
    std::string message;
  };
  // Both answers carry something the tenant must not see: the physical bucket name in an error
  // message, and a host name in a redirect's location header.
  const std::vector<Case> cases = {
      {"provider error", answer("404 Not Found", "<Error><Code>NoSuchKey</Code><Message>phys-photos/k</Message></Error>"),
       404, "NoSuchKey", "The specified key does not exist"},
      {"redirect", answer("301 Moved", "", "location: http://phys-photos.elsewhere/k\r\n"), 502, "InternalError",
       "the storage backend answered unexpectedly"},
  };
  S3Client c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    script([&](const Received&) { return k.provider; });
    auto res = c.send({"GET", "photos", "a/k"});
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, k.status);
    EXPECT_NE(res->body.find("<Code>" + k.code + "</Code>"), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("<Message>" + k.message + "</Message>"), std::string::npos) << res->body;
    // The physical name must not show up anywhere in the body, not just in the message element.
    EXPECT_EQ(res->body.find("phys-"), std::string::npos);
    EXPECT_EQ(res->body.find("elsewhere"), std::string::npos);
    // A forwarded location would give away the provider's host and invite the client to follow it.
    EXPECT_FALSE(res->header("location").has_value());
    // The id in the body must equal the one in the header, so a tenant can quote either when
    // reporting a failure.
    const auto id = res->header("x-amz-request-id");
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(res->body.find("<RequestId>" + std::string(*id) + "</RequestId>"), std::string::npos);
  }

  // A provider that cannot be reached.
  std::uint16_t closed = 0;
  {
    // Started only to obtain a port, then destroyed at the end of the block. The port was valid a
    // moment ago and now has no listener, so connecting to it fails.
    ScriptedServer gone([](const Received&) { return answer("200 OK"); });
    closed = gone.port();
  }
  auto catalog = std::make_shared<proxy::Catalog>(*state_->snapshot());
  // The backend is copied as well as the catalog, because "docs" points at the same one. Changing
  // it in place would also redirect that bucket and anyone still holding the old snapshot.
  auto backend = std::make_shared<proxy::Backend>(*catalog->buckets["photos"].backend);
  backend->endpoint = "http://127.0.0.1:" + std::to_string(closed);
  catalog->buckets["photos"].backend = backend;
  // Swaps the catalog under the running gateway. The next request picks up the new endpoint
  // without a restart.
  state_->catalog->replace(catalog);
  auto res = c.send({"GET", "photos", "k"});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 502u);
  EXPECT_NE(res->body.find("the storage backend could not be reached"), std::string::npos);
}

// A provider answer past the client's limits (head, trailer, chunk extensions) is a broken
// provider: 502 while nothing has been relayed yet, a cut-short body once a streamed answer's
// head has gone out. The gateway stays up, the provider's connection is dropped before its answer
// ends, and every permit comes back.
TEST_F(ProxyListenerFaults, OversizedAnswersAreABrokenProvider) {
  ASSERT_TRUE(stack_);
  S3Client c = client();
  const S3Request get_object{"GET", "photos", "k"};
  const S3Request list_objects{"GET", "photos", "", {{"list-type", "2"}}};
  // The status matters because a 200 may be streamed to the tenant, whereas a 500 is replaced by a
  // neutral error and nothing of it has gone out.
  for (const std::string status : {"200 OK", "500 Internal Server Error"}) {
    for (const auto& k : quorv::testing::oversized_answers(status)) {
      // The script refers to `k`, so it is valid only for this round. It is replaced before any
      // further request, in the next round or after the loops.
      script([&](const Received&) { return k.answer; });
      // An object is streamed as it comes in, but a listing has to be rewritten and so is not
      // relayed piecemeal. That is why the same broken 200 can end differently for the two.
      for (const S3Request* op : {&get_object, &list_objects}) {
        SCOPED_TRACE(status + ": " + k.name + (op == &get_object ? ", GetObject" : ", ListObjects"));
        const int hangups = provider_.hangups_before_rest();
        auto res = c.send(*op);
        // The one combination where the tenant already has a 200 head when the limit is passed.
        // The status can no longer change, so the transfer has to fail visibly.
        if (!k.in_head && status.starts_with("200") && op == &get_object) {
          EXPECT_FALSE(res.has_value()) << "a streamed body that breaks the limits must not end as if whole";
        } else {
          ASSERT_TRUE(res.has_value());
          EXPECT_EQ(res->status, 502u);
          // The message tells where it broke: a head that cannot be accepted counts as not
          // reaching the backend, a later failure as not being able to read it.
          const std::string why = k.in_head ? "the storage backend could not be reached" : "the storage backend could not be read";
          EXPECT_NE(res->body.find("<Message>" + why + "</Message>"), std::string::npos) << res->body;
        }
        // Only an answer with something left to send can show an early hang-up. The count must
        // rise by exactly one, and the wait is long because the provider notices the closed
        // connection in its own time.
        if (!k.answer.rest.empty()) {
          EXPECT_TRUE(eventually([&] { return provider_.hangups_before_rest() == hangups + 1; }, std::chrono::seconds(60)));
        }
      }
    }
  }
  // After all the broken answers the same gateway must still serve an ordinary download.
  script([](const Received&) { return answer("200 OK", "object-data"); });
  auto res = c.send(get_object);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "object-data");
  EXPECT_TRUE(eventually([&] { return state_->in_flight.available() == 100u; }));
}

TEST_F(ProxyListenerFaults, UploadsArriveAsTheClientMeantThem) {
  ASSERT_TRUE(stack_);
  S3Client c = client();
  // aws-chunked: the provider sees the data alone, with its decoded length.
  const std::string data = pattern(200 * 1024);
  auto res = c.send({"PUT", "photos", "chunked"}, Payload::streaming_signed(data.size()), data);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u);
  auto got = provider_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.back().body, data);
  // The length is the 204800 bytes of data, without the frame lines and signatures that the
  // client's encoding adds around them.
  EXPECT_NE(got.back().head.find("content-length: " + std::to_string(data.size())), std::string::npos);

  // A body that is not what its digest says never reaches the provider whole.
  std::string other = data;
  // One flipped bit leaves the length unchanged, so only the digest can give the body away.
  other[1000] ^= 1;
  // Declares the digest of the original data, while the altered copy is what gets sent.
  Payload lying{quorv::testing::PayloadMode::Sha256, hex_lower(sha256(data)), 0, 0};
  res = c.send_stream({"PUT", "photos", "lying"}, lying, quorv::testing::view_source(other), other.size());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 502u);
  // The provider notes the request once it sees the connection close.
  ASSERT_TRUE(eventually([&] { return provider_.received().size() == 2; }));
  // The digest can be judged only after the last byte has come in. The upload may have begun by
  // then, but it must not be completed, or the provider would store the altered body.
  EXPECT_FALSE(provider_.received().back().complete);
}

// One raw connection: a zero-byte upload that waits to be told to go on.
TEST_F(ProxyListenerFaults, ZeroBytePutIsToldToContinue) {
  ASSERT_TRUE(stack_);
  S3Client c = client();
  S3Request req{"PUT", "photos", "empty", {}, {{"expect", "100-continue"}}};
  const auto p = c.signer().sign(req, Payload::hashed(""));
  const std::string wire = wire_of(p, "content-length: 0\r\n");
  // A plain socket shows the interim answer and the final one as the bytes arrive, in their order.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), stack_->port()});
  asio::write(s, asio::buffer(wire));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  // Reads on until the blank line that ends the 200 head. The blank line after "100 Continue" does
  // not count, because the search starts at the 200. While there is no 200 yet, that start is npos
  // and the search finds nothing.
  while (got.find("\r\n\r\n", got.find("HTTP/1.1 200")) == std::string::npos || got.find("HTTP/1.1 200") == std::string::npos) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  // The 200 must follow directly on a single interim answer, with nothing before or between them.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << got;
  const auto received = provider_.received();
  ASSERT_EQ(received.size(), 1u);
  // The provider has to be told the length explicitly, even when it is zero.
  EXPECT_NE(received.back().head.find("content-length: 0\r\n"), std::string::npos) << received.back().head;
}

// One answer read off a raw connection: its head, then a body of the declared length or chunked.
struct RawAnswer {
  std::string head;
  std::string body;
};

// Reads one answer and leaves any surplus bytes in `pending` for the next call, so one buffer must
// go with one connection for its whole life. The body is taken by its declared length. A closed
// connection or a head without content-length gives nullopt.
std::optional<RawAnswer> read_answer(asio::ip::tcp::socket& s, std::string& pending) {
  char buf[65536];
  boost::system::error_code ec;
  const auto fill = [&] {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error is looked at, so bytes that arrive together with an error are not
    // lost. At the end of the stream the count is zero.
    pending.append(buf, n);
    return !ec;
  };
  while (pending.find("\r\n\r\n") == std::string::npos)
    if (!fill()) return std::nullopt;
  RawAnswer a;
  const auto end = pending.find("\r\n\r\n") + 4;
  a.head = pending.substr(0, end);
  pending.erase(0, end);
  // The name is matched in lower case as the gateway writes it, and 16 is the length of
  // "content-length: ". stoul then stops at the line break after the digits.
  const auto at = a.head.find("content-length: ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t length = std::stoul(a.head.substr(at + 16));
  while (pending.size() < length)
    if (!fill()) return std::nullopt;
  a.body = pending.substr(0, length);
  // Removes just this body. Anything left over belongs to the next answer, and the caller checks
  // that nothing is left at the end.
  pending.erase(0, length);
  return a;
}

// Large downloads, whose bytes leave the parser for a socket-to-socket path partway through,
// arrive whole, and the connection stays usable for the next request.
TEST_F(ProxyListenerFaults, DownloadsArriveIntactOnAKeptConnection) {
  ASSERT_TRUE(stack_);
  // 3 MiB and 13 bytes, 3145741 in all, so the body does not end on a round block and a lost or
  // repeated tail would show.
  const std::string body = pattern((3u << 20) + 13);
  script([&](const Received& r) {
    if (request_line(r).find("/small ") != std::string::npos) return answer("200 OK", "tiny");
    return answer("200 OK", body);
  });
  S3Client c = client();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), stack_->port()});
  std::string pending;
  // The small answer between the two large ones tests the switch in both directions. A byte too
  // many or too few in one answer would spoil the next head on the same connection.
  for (std::string key : {"big", "small", "big"}) {
    SCOPED_TRACE(key);
    asio::write(s, asio::buffer(wire_of(c.signer().sign({"GET", "photos", key}, Payload::hashed("")))));
    auto got = read_answer(s, pending);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->head.starts_with("HTTP/1.1 200")) << got->head;
    // Compared inside EXPECT_TRUE, so that a mismatch prints the size and not three megabytes of
    // body.
    EXPECT_TRUE(got->body == (key == "big" ? body : "tiny")) << got->body.size() << " bytes";
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(eventually([&] { return state_->in_flight.available() == 100u; }));
}

// The in-flight cap, and what frees a permit: a client that hangs up on a stalled provider, and a
// client that drops a download.
TEST_F(ProxyListenerFaults, InFlightCapAndReleasedPermits) {
  ASSERT_TRUE(stack_);
  // Three kinds of provider: one that sends 8 MiB, one that stops after its first bytes of a
  // promised million, and one that never answers. The blanks in the patterns keep "stall0" and its
  // like out of the first two.
  script([](const Received& r) {
    if (request_line(r).find("/big ") != std::string::npos) return answer("200 OK", std::string(8 << 20, 'b'));
    if (request_line(r).find("/stalls-midway ") != std::string::npos)
      return quorv::testing::raw("HTTP/1.1 200 OK\r\ncontent-length: 1000000\r\n\r\nfirst bytes", true);
    return quorv::testing::hang();
  });
  S3Client c = client();
  asio::io_context io;
  // Keeps the sockets open until the test closes them. Dropping one early would free its permit
  // and spoil the count.
  std::vector<asio::ip::tcp::socket> held;
  // One request for each of the 100 permits the fixture grants. The two numbers have to change
  // together.
  for (int i = 0; i < 100; ++i) {
    const auto p = c.signer().sign({"GET", "photos", "stall" + std::to_string(i)}, Payload::hashed(""));
    const std::string wire = wire_of(p);
    held.emplace_back(io);
    held.back().connect({asio::ip::make_address("127.0.0.1"), stack_->port()});
    asio::write(held.back(), asio::buffer(wire));
  }
  // The extra request may be sent only once all the others have reached the provider. Before that
  // a permit could still be free and it would not be refused.
  ASSERT_TRUE(eventually([&] { return provider_.received().size() == 100; }));
  EXPECT_EQ(state_->in_flight.available(), 0u);

  // With no permit left the gateway answers at once with 503. It does not queue the request, which
  // would hang here because the held ones never finish.
  auto refused = c.send({"GET", "photos", "one-more"});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503u);
  EXPECT_NE(refused->body.find("the storage backend is saturated; slow down"), std::string::npos);

  // The provider stays silent, so nothing on its side can end these requests. The permits come
  // back only if the gateway notices that its clients have gone.
  for (auto& s : held) s.close();
  EXPECT_TRUE(eventually([&] { return state_->in_flight.available() == 100u; }))
      << state_->in_flight.available() << " permits free";

  // Downloads dropped after their first bytes: one whose data keeps coming, one whose provider
  // goes silent.
  for (std::string key : {"big", "stalls-midway"}) {
    SCOPED_TRACE(key);
    const std::string wire = wire_of(c.signer().sign({"GET", "photos", key}, Payload::hashed("")));
    {
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), stack_->port()});
      asio::write(s, asio::buffer(wire));
      char buf[16384];
      boost::system::error_code ec;
      // Waits for the first bytes, so the download has begun before the client leaves. The socket
      // is then closed at the end of the block with the rest unread.
      s.read_some(asio::buffer(buf), ec);
      EXPECT_FALSE(ec);
    }
    // Checked after each key, so a permit lost by one kind of download is not put down to the
    // other.
    EXPECT_TRUE(eventually([&] { return state_->in_flight.available() == 100u; }))
        << state_->in_flight.available() << " permits free";
  }
}

}  // namespace
}  // namespace quorv::gw::testing

namespace quorv::gw::testing {
namespace {

// Returns the text of the first such element: "Bucket" in "<Bucket>photos</Bucket>" gives
// "photos". The opening tag must have no attributes. A missing element gives an empty string, and
// a missing closing tag gives everything up to the end of the document.
std::string text_of(std::string_view doc, std::string_view element) {
  const std::string open = "<" + std::string(element) + ">";
  const auto from = doc.find(open);
  if (from == std::string_view::npos) return {};
  const auto to = doc.find("</" + std::string(element) + ">", from);
  return std::string(doc.substr(from + open.size(), to - from - open.size()));
}

// A provider that checks every signature the proxy makes, holding the objects itself.
TEST(ProxyToProvider, ObjectLifeCycleThroughTheListener) {
  quorv::testing::S3ProviderOptions po;
  po.region = "eu-1";
  po.buckets = {"phys-photos"};
  auto provider = quorv::testing::S3Provider::start(po);
  ASSERT_TRUE(provider.has_value()) << provider.error();
  auto backend = std::make_shared<proxy::Backend>();
  backend->id = "b1";
  backend->endpoint = (*provider)->endpoint();
  backend->region = "eu-1";
  // This must be the provider's own key pair, since it checks the signatures the proxy makes with
  // it.
  backend->credential = {po.access_key, po.secret};
  proxy::Catalog catalog;
  catalog.buckets["photos"] = proxy::BucketRef{"photos", "phys-photos", backend, backend->credential};
  catalog.keys["AKPROXY"] = proxy::TenantKey{"AKPROXY", "proxy-secret", {"photos"}};
  auto state = proxy::ProxyState::with_limits(std::move(catalog), std::move(*proxy::HttpClient::create()),
                                              std::string(kDomain), 250, 100);
  StackOptions options;
  options.listener = true;
  options.object_domains = {std::string(kDomain)};
  options.proxy = make_proxy_gate(state);
  auto stack = must_start(std::move(options));
  ASSERT_TRUE(stack);
  S3Client c(Endpoint{"127.0.0.1", stack->port(), std::string(kDomain), Addressing::Path},
             Credentials{"AKPROXY", "proxy-secret"});
  S3Client vh(Endpoint{"127.0.0.1", stack->port(), std::string(kDomain), Addressing::VirtualHost},
              Credentials{"AKPROXY", "proxy-secret"});

  // The steps build on one another: the presigned read, the range and the copy all use
  // "dir/a.bin", and the listing near the end expects every key stored before it.
  const std::string data = pattern(300 * 1024);
  auto res = c.send({"PUT", "photos", "dir/a.bin"}, data);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  // Looked up in the provider under the physical name, so a mistake in the proxy's read path
  // cannot hide one in its write path.
  EXPECT_EQ((*provider)->object("phys-photos", "dir/a.bin"), data);

  res = vh.send({"PUT", "photos", "empty"}, "");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  // Compared with an empty string, which a missing object would not equal: the upload must create
  // an object of no bytes.
  EXPECT_EQ((*provider)->object("phys-photos", "empty"), "");

  res = c.send({"PUT", "photos", "chunked"}, Payload::streaming_signed(data.size(), 100 * 1024), data);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ((*provider)->object("phys-photos", "chunked"), data);

  res = c.send_presigned({"GET", "photos", "dir/a.bin"}, 600);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, data);

  res = c.send({"GET", "photos", "dir/a.bin", {}, {{"range", "bytes=10-19"}}});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 206u);
  // Both ends of an HTTP range are included, so "bytes=10-19" is ten bytes starting at offset 10.
  EXPECT_EQ(res->body, data.substr(10, 10));

  // The source names the tenant's bucket. The provider knows only "phys-photos", so success shows
  // that the proxy translated this header as well as the path.
  res = c.send({"PUT", "photos", "copy", {}, {{"x-amz-copy-source", "/photos/dir/a.bin"}}});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ((*provider)->object("phys-photos", "copy"), data);

  res = c.send({"POST", "photos", "mp", {{"uploads", ""}}});
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ(text_of(res->body, "Bucket"), "photos");
  // The id comes from the provider and is handed back in the next requests. An empty one would
  // make those steps meaningless, so the test stops there.
  const std::string upload = text_of(res->body, "UploadId");
  ASSERT_FALSE(upload.empty());
  res = c.send({"PUT", "photos", "mp", {{"partNumber", "1"}, {"uploadId", upload}}}, data);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->status, 200u) << res->body;
  // Copied into a string of its own, because `res` is overwritten by the next request while the
  // tag is still needed to complete the upload.
  const std::string etag(res->header("etag").value_or(""));
  // The parts are listed before the upload is completed, since the id stops naming an open upload
  // afterwards.
  res = c.send({"GET", "photos", "mp", {{"uploadId", upload}}});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(text_of(res->body, "Bucket"), "photos");
  EXPECT_EQ(res->body.find("phys-photos"), std::string::npos) << res->body;
  res = c.send({"POST", "photos", "mp", {{"uploadId", upload}}},
               "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag +
                   "</ETag></Part></CompleteMultipartUpload>");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ(res->body.find("phys-photos"), std::string::npos) << res->body;
  // With a single part the finished object is exactly the data sent.
  EXPECT_EQ((*provider)->object("phys-photos", "mp"), data);

  res = c.send({"GET", "photos", "", {{"list-type", "2"}}});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u);
  // In a listing the bucket is given in the Name element, so that has to be translated too.
  EXPECT_EQ(text_of(res->body, "Name"), "photos");
  for (const char* key : {"chunked", "copy", "dir/a.bin", "empty", "mp"})
    EXPECT_NE(res->body.find(std::string("<Key>") + key + "</Key>"), std::string::npos) << key;
  EXPECT_EQ(res->body.find("phys-photos"), std::string::npos) << res->body;

  res = c.send({"DELETE", "photos", "copy"});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 204u);
  // The deletion is confirmed twice, through the gateway and then in the provider's own store.
  res = c.send({"HEAD", "photos", "copy"});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 404u);
  EXPECT_FALSE((*provider)->object("phys-photos", "copy").has_value());

  // Every request reached the provider with a signature it accepted.
  for (const auto& r : (*provider)->requests()) EXPECT_NE(r.status, 403u) << r.method << " " << r.target;
}

}  // namespace
}  // namespace quorv::gw::testing
