// The proxy's one outbound HTTP client, shared by the catalog feed and every forwarded request.
// One request per connection, over TCP or TLS; redirects are answers like any other, never
// followed. Time limits and body caps belong to each request, never to the client: a forwarded
// transfer may run for as long as its data keeps flowing.
#pragma once

#include "proxy/body_stream.h"
#include "proxy/errors.h"

#include "base/async/task.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::proxy {

struct ClientError {
  enum class Kind : std::uint8_t {
    InvalidRequest,  // URL, method, header or length not sendable; found before connecting
    Connect,         // name lookup, connection or TLS handshake (certificate checks included)
    Timeout,         // the request's own time limit ran out
    Transfer,        // sending the head or receiving the answer failed
    RequestBody,     // the request body failed, or its length differed from the declared one
    TooLarge,        // the answer body passed the reader's cap
  };
  Kind kind;
  std::string message;  // names the URL and the cause
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;      // absolute; path and query are sent as written
  HeaderPairs headers;  // in order, repeated names sent as given; "host" from the URL when absent
  // Sent as content-length after `headers`; the body must yield exactly this many bytes. The
  // framing is the client's: `headers` may not name content-length or transfer-encoding.
  std::optional<std::uint64_t> content_length;
  BoxedStream body;  // none: no body
  // Bounds the whole exchange, the response body included; none: no limit at all.
  std::optional<std::chrono::milliseconds> timeout;
};

// The head of an answer; the body is read on demand, as a stream or whole.
class ClientResponse {
 public:
  struct Parts;
  ClientResponse();  // status 0, no headers, no body
  explicit ClientResponse(std::unique_ptr<Parts> parts);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  unsigned status() const;
  const HeaderPairs& headers() const;  // as received, in order
  // The first value of `name`, matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // From the head, also for the answer to HEAD (which has no body).
  std::optional<std::uint64_t> content_length() const;

  // The body as pieces; the connection lives on inside it. Empty after the first take.
  BoxedStream take_body();
  // The whole body, failing once it passes `cap` bytes (at once when the head declares more).
  Task<std::expected<std::string, ClientError>> read_all(std::uint64_t cap);

 private:
  std::unique_ptr<Parts> parts_;
};

struct ClientOptions {
  // Trusted in addition to the system's roots (tests: a CA made on the spot).
  std::string extra_ca_pem;
};

class HttpClient {
 public:
  // Fails when the TLS context or the trust store cannot be set up.
  static std::expected<HttpClient, std::string> create(const ClientOptions& options = {});

  // Any status is an answer; the caller judges it. Copies of the client share its TLS context.
  Task<std::expected<ClientResponse, ClientError>> send(ClientRequest request) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorv::proxy
