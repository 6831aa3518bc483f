// The provider's HTTP/1.1 side: a thread per connection reads each request head and hands the
// request to the provider as an Exchange, through which the provider reads the body and answers.
// An answer is recorded in the request log just before its head is written, so that a client
// holding its answer finds its request in the log.
#pragma once

#include "testing/s3_provider.h"

#include "s3_provider/common.h"

#include "accept_loop.h"

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::testing::provider {

// Every answered request, in the order of the answers.
class RequestLog {
 public:
  void add(ProviderRequest rec);
  std::vector<ProviderRequest> all() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<ProviderRequest> log_;
};

// Scripted answers that go to the next requests in order.
class Script {
 public:
  void push(ProviderAnswer answer);
  std::optional<ProviderAnswer> next();
  void clear();

 private:
  std::mutex mu_;
  std::deque<ProviderAnswer> queue_;
};

// Where held answers wait. A release frees every answer held at the time and cuts short every
// pause in progress; closing does so for good.
class Gate {
 public:
  void hold();
  // Sleeps for `d` unless released or closed first.
  void pause(std::chrono::milliseconds d);
  std::size_t held() const;
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout) const;
  void release();
  void close();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t holding_ = 0;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

class HttpServer;

// A connection's bytes, plain or TLS, behind one interface.
class Wire {
 public:
  virtual ~Wire() = default;
  // Bytes that came with the request head first, then the stream's.
  virtual std::size_t read_some(char* into, std::size_t most, boost::system::error_code& ec) = 0;
  virtual void write(std::string_view bytes, boost::system::error_code& ec) = 0;
};

// One request: its head as received, its body read on demand, and its one answer.
class Exchange {
 public:
  Exchange(HttpServer& server, Wire& wire, std::size_t record_limit)
      : server_(server), wire_(wire), record_limit_(record_limit) {}

  ProviderRequest rec;  // what the log gets; body bytes and status fill in as the exchange goes
  std::optional<std::uint64_t> length;  // declared content-length
  bool chunked = false;
  bool expect_continue = false;
  bool keep_alive = true;
  bool broken = false;  // the connection cannot carry another request
  bool body_read = false;
  // False when the reader digests the same bytes itself and sets `rec.body_md5_hex`.
  bool hash_raw = true;

  // Reads the raw body, handing each piece to `take` (false from it stops); false when the
  // connection failed or `take` stopped. A second call reads nothing.
  bool read_body(const std::function<bool(std::string_view)>& take);
  // Drops the body: read when small enough, else the connection is closed after the answer.
  void skip_body();
  // Leaves the body unread: a connection with body bytes still coming cannot go on.
  void leave_body();

  // The answer closes the connection.
  bool closing() const { return broken || !keep_alive; }
  // Sets the record's status and logs it.
  void record(unsigned status);
  bool write_all(std::string_view bytes);

  // A whole answer, with request id, date and server headers; returns whether the connection
  // may go on.
  bool answer(unsigned status, HeaderList headers, std::string_view body, bool head_only = false);
  // An error document; a HEAD gets only its head.
  bool fail(const Failure& f, std::string_view resource = {});
  bool xml_ok(std::string doc);
  // Plays a scripted answer as it asks: held at the gate, stalled, dribbled or cut short.
  bool play(ProviderAnswer a);

 private:
  HttpServer& server_;
  Wire& wire_;
  std::size_t record_limit_;
  bool continue_sent_ = false;
};

// "HTTP/1.1 {status} {reason}" and the headers; a content-length of `length` unless the headers
// have one, and "connection: close" when `close`.
std::string head_of(unsigned status, const HeaderList& headers, std::optional<std::uint64_t> length, bool close);

struct HttpOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string cert_pem, key_pem;  // both empty: plain HTTP
  std::size_t record_body_limit = 0;
};

// Answers one request; returns whether the connection may carry another.
using Handler = std::function<bool(Exchange&)>;

class HttpServer {
 public:
  HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() { stop(); }

  // Listens at once; `handle` runs on each connection's thread and must outlive the server.
  std::expected<void, std::string> start(HttpOptions options, Handler handle);
  // Idempotent: frees held answers, closes every connection and joins their threads.
  void stop();
  bool stopping() const { return stopping_.load(); }

  std::uint16_t port() const { return listener_.port(); }
  // "http://host:port" (or https).
  std::string endpoint() const;
  std::uint64_t connections() const { return listener_.accepted(); }
  std::size_t open_connections() const { return conns_.open(); }

  RequestLog& log() { return log_; }
  Gate& gate() { return gate_; }

 private:
  void run(boost::asio::ip::tcp::socket& socket);
  template <class Stream>
  void serve(Stream& stream);
  void linger_close(boost::asio::ip::tcp::socket& s);

  AcceptLoop listener_;  // first: its context outlives every accepted socket
  HttpOptions options_;
  Handler handle_;
  std::optional<boost::asio::ssl::context> tls_;
  std::atomic<bool> stopping_{false};
  RequestLog log_;
  Gate gate_;
  ConnectionThreads conns_;
};

}  // namespace quorv::testing::provider
