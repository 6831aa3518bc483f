// A blocking HTTP/1.1 client for tests and load generation over loopback: one connection, kept
// alive across requests and reopened when the server closes it; bodies streamed from a source
// and into a sink so that neither side needs to hold a large body.
#pragma once

#include "testing/body.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::testing {

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;  // sent as given; Content-Length is added when absent
  // The body: `source` when set, else `body` (which must outlive the call). A source without a
  // content-length header is sent with Transfer-Encoding: chunked.
  std::string_view body;
  BodySource source;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;             // empty when a sink took it
  std::uint64_t body_size = 0;  // bytes received, sink or not
  // The first value of a header, name matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { Connect, Send, Receive, Timeout };
  Kind kind;
  std::string detail;
  std::string to_string() const;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{30000};  // per read or write
  std::size_t buffer_size = 256 * 1024;      // body pieces handed to sinks and pulled from sources
};

// Not thread-safe: one client per thread.
class HttpClient {
 public:
  HttpClient(std::string address, std::uint16_t port, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // A request with "Expect: 100-continue" sends its body only after the interim answer; a final
  // answer instead ends the exchange and the connection. Responses to HEAD carry no body.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& req, const BodySink& sink = {});

  void close();
  // Connections opened so far (keep-alive reuse leaves it unchanged).
  std::uint64_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv::testing
