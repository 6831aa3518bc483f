// A loopback server that records each request as it arrived on the wire and answers with raw
// bytes chosen by the test, over TCP or TLS. One connection per request; a thread per connection.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::testing {

struct Received {
  std::string head;  // request line and headers, up to the blank line
  std::string body;  // what arrived of the declared body
  bool complete = false;
  std::string server_name;  // TLS: the SNI the client sent
};

// Raw bytes to write; with `hold`, the connection then stays open until the server stops.
struct Answer {
  std::string bytes;
  bool hold = false;
  // Written after `bytes` only when the client has not hung up within `patience`: a client that
  // gives up on an answer before its end is seen doing so (ScriptedServer::hangups_before_rest),
  // and one that keeps waiting still gets the whole answer.
  std::string rest;
  std::chrono::milliseconds patience{60'000};
};

class ScriptedServer {
 public:
  using Reply = std::function<Answer(const Received&)>;

  // Listens on 127.0.0.1 at a free port at once.
  explicit ScriptedServer(Reply reply, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  // Closes every connection, held ones too, and joins their threads.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path = "/") const;
  std::vector<Received> received() const;
  int connections() const;
  // Answers with a `rest` whose client hung up before it was sent.
  int hangups_before_rest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 {status}\r\n{headers}\r\n{body}" with a content-length for the body.
Answer answer(std::string status, std::string body = {}, std::string headers = {});
Answer raw(std::string bytes, bool hold = false);
// Nothing at all, the connection held open.
Answer hang();

// An answer that breaks a client's limits on heads (64 KiB), trailers (64 KiB) or chunk extensions.
struct OversizedAnswer {
  std::string name;
  Answer answer;  // when it has a `rest`, a bounded client hangs up before that is sent
  bool in_head;   // the head itself breaks the limits; otherwise only the body's framing does
};

// Cases that hold far more than the limits allow without sending hundreds of MiB: a client that
// reads what it is sent until the answer ends never gets to the end of these.
std::vector<OversizedAnswer> oversized_answers(const std::string& status);

}  // namespace quorv::testing
