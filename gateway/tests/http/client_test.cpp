#include "gateway/http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/cplane_fixture.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace quorv::gw {
namespace {

using quorv::testing::CplaneAnswer;
using testing::CplaneTest;

TEST(HttpClient, StatusText) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(HttpClient, PathSegmentEscaping) {
  struct Case {
    std::string_view value;
    std::optional<std::string_view> want;
  } cases[] = {
      {"AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE"},
      {"my-bucket.v2", "my-bucket.v2"},
      {"proj_1~x", "proj_1~x"},
      {"a/b", "a%2Fb"},
      {"../placement", "..%2Fplacement"},
      {"a?b#c", "a%3Fb%23c"},
      {"x y", "x%20y"},
      {"100%", "100%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"...", "..."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {"a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = encode_path_segment(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.value;
    }
  }
}

class HttpClientTest : public CplaneTest {};

TEST_F(HttpClientTest, SendsTheBearerTokenAndReturnsAnyStatus) {
  auto client = *HttpClient::create();
  cp->script("/x", CplaneAnswer{418, "teapot"});
  auto r = run(client.get(cp->url() + "/x?q=1", cp->token()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 418u);
  EXPECT_EQ(r->body, "teapot");
  EXPECT_FALSE(r->body_error);
  const auto reqs = cp->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/x?q=1");
  EXPECT_EQ(reqs[0].authorization, "Bearer test-token");

  auto denied = run(client.get(cp->url() + "/x", "wrong"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401u);
}

TEST_F(HttpClientTest, TransportFailures) {
  auto client = *HttpClient::create(HttpLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  cp->script("/hang", CplaneAnswer{.hang = true});
  cp->script("/slow", CplaneAnswer{.status = 200, .body = "{}", .delay = std::chrono::milliseconds(1000)});
  // Refused before any connection: not even the port of a URL is read past its range.
  const std::string bad_urls[] = {
      "not a url",
      "ftp://127.0.0.1/x",
      "http:///nohost",
      "http://127.0.0.1:/x",
      "http://127.0.0.1:" + std::to_string(cp->port() + 65536) + "/x",
  };
  for (const auto& url : bad_urls) {
    auto r = run(client.get(url, cp->token()));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message.starts_with("invalid URL " + url + ": ")) << r.error().message;
  }
  EXPECT_TRUE(cp->requests().empty());

  const std::string cases[] = {
      dead_url() + "/x",
      cp->url() + "/hang",
      cp->url() + "/slow",
      "https" + cp->url().substr(4) + "/x",  // TLS against a plain HTTP server
  };
  for (const auto& url : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run(client.get(url, cp->token()));
    EXPECT_FALSE(r) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << url;
  }
  // A per-call limit overrides the client's.
  auto slow = run(client.get(cp->url() + "/slow", cp->token(), std::chrono::milliseconds(3000)));
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->status, 200u);
}

// An answer past the limits on heads, trailers or chunk extensions is a failed call, whatever
// its status, and the client stops reading it: the server never gets to send the rest.
TEST(HttpClientLimits, OversizedAnswersAreFailedCalls) {
  for (const std::string status : {"200 OK", "404 Not Found"}) {
    for (const auto& c : quorv::testing::oversized_answers(status)) {
      SCOPED_TRACE(status + ": " + c.name);
      quorv::testing::ScriptedServer server([&](const quorv::testing::Received&) { return c.answer; });
      boost::asio::io_context io;
      const auto client = *HttpClient::create();
      auto r = quorv::testing::run_until_done(io, client.get(server.url("/x"), "t"));
      if (r) {
        ADD_FAILURE() << "status " << r->status << (r->body_error ? ", " + *r->body_error : "");
        continue;
      }
      EXPECT_NE(r.error().message.find("too large"), std::string::npos) << r.error().message;
      if (!c.answer.rest.empty()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.hangups_before_rest() == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.hangups_before_rest(), 1);
      }
    }
  }
}

// How the counting server below ends a connection after each answer.
enum class AfterAnswer { KeepOpen, SayClose, HangUp };

// A plain HTTP server on 127.0.0.1 that answers every request "ok" and counts the connections it
// accepted, for telling whether the client used a connection again.
class CountingServer {
 public:
  explicit CountingServer(AfterAnswer after) : after_(after) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() {
    stopping_ = true;
    boost::asio::ip::tcp::socket wake(io_);  // unblocks the accept
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      ++connections_;
      sessions_.emplace_back([this, sock] { session(*sock); });
    }
  }

  void session(boost::asio::ip::tcp::socket& sock) {
    std::string buffer;
    boost::system::error_code ec;
    while (!stopping_) {
      const std::size_t head = boost::asio::read_until(sock, boost::asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
      if (ec) return;
      buffer.erase(0, head);
      const std::string res = after_ == AfterAnswer::SayClose
                                  ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                  : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      boost::asio::write(sock, boost::asio::buffer(res), ec);
      if (ec || after_ != AfterAnswer::KeepOpen) {
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
        return;
      }
    }
  }

  AfterAnswer after_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> sessions_;  // only touched by the accepting thread until it is joined
};

TEST(HttpClientConnections, KeptOpenOnlyWhileTheServerKeepsThem) {
  struct Case {
    AfterAnswer after;
    int want_connections;  // for three requests in a row
  } cases[] = {
      {AfterAnswer::KeepOpen, 1},
      // The client must not send a request on a connection the server said it closes.
      {AfterAnswer::SayClose, 3},
      // A kept connection the server closed while it was idle is noticed, and the request is
      // made again on a fresh one.
      {AfterAnswer::HangUp, 3},
  };
  for (const auto& c : cases) {
    CountingServer server(c.after);
    boost::asio::io_context io;
    auto client = *HttpClient::create();
    for (int i = 0; i < 3; ++i) {
      auto r = quorv::testing::run_until_done(io, client.get(server.url() + "/x", "t"));
      ASSERT_TRUE(r) << static_cast<int>(c.after) << ": " << r.error().message;
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(server.connections(), c.want_connections) << static_cast<int>(c.after);
  }
}

}  // namespace
}  // namespace quorv::gw

namespace quorv::gw {
namespace {

namespace asio = boost::asio;

// An HTTPS server on 127.0.0.1 with a self-signed certificate naming only "localhost".
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                            " -addext subjectAltName=DNS:localhost -keyout " +
                            key_.string() + " -out " + cert_.string() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    ctx_.use_certificate_chain_file(cert_.string());
    ctx_.use_private_key_file(key_.string(), asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    asio::ip::tcp::socket wake(io_);  // unblocks the accept
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string ca_file() const { return cert_.string(); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), ctx_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      std::string req;
      asio::read_until(tls, asio::dynamic_buffer(req), "\r\n\r\n", ec);
      const std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      asio::write(tls, asio::buffer(res), ec);
      tls.shutdown(ec);
    }
  }

  std::filesystem::path cert_, key_;
  bool ok_ = false;
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpClientTls, VerifiesTheServerCertificate) {
  const quorv::testing::TempDir tmp("tls-");
  const std::filesystem::path& dir = tmp.path();
  TlsServer server(dir);
  ASSERT_TRUE(server.ok());
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/x";
  boost::asio::io_context io;

  auto trusting = HttpClient::create({}, server.ca_file());
  ASSERT_TRUE(trusting) << trusting.error();
  auto r = quorv::testing::run_until_done(io, trusting->get(url, "t"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "secure");

  // A certificate the trust store does not vouch for is refused.
  auto untrusting = *HttpClient::create();
  auto refused = quorv::testing::run_until_done(io, untrusting.get(url, "t"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("certificate verify failed"), std::string::npos) << refused.error().message;
  // So is a host the certificate does not name, on the same server.
  const std::string other = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto mismatch = quorv::testing::run_until_done(io, trusting->get(other, "t"));
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message.find("certificate verify failed"), std::string::npos) << mismatch.error().message;
  EXPECT_FALSE(HttpClient::create({}, (dir / "missing.pem").string()));
}

}  // namespace
}  // namespace quorv::gw
