// The HTTP(S) client of the control-plane clients: one GET per call with a bearer token,
// certificate verification for https, no redirects followed, and time limits. Plain-HTTP
// connections are kept open for the next call when the server allows it (copies of a client share
// them); https calls each use a fresh connection.
#pragma once

#include "base/async/task.h"
#include "base/http_status.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::gw {

// A control plane that accepts a connection and never answers must not hold a request or a
// background task forever: connecting (name lookup included) may take `connect`, the whole
// exchange `total`. Running out of time is a transport failure.
struct HttpLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds total{15'000};
  std::size_t max_body = 16u << 20;  // a longer answer body is a body failure
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  // Set when the status line and headers arrived but the body could not be read.
  std::optional<std::string> body_error;
};

// The URL did not parse, the connection or the TLS handshake failed, the request could not be
// sent, or no complete head arrived (time-outs included).
struct HttpError {
  std::string message;
};

// A value taken from a request (an access key, a project, a bucket name) as one URL path segment:
// every byte other than the unreserved characters and the sub-delimiters allowed in a segment is
// percent-encoded, so valid names come out unchanged. None for a value that must never reach the
// control plane: empty, ".", "..", or holding a control byte.
std::optional<std::string> encode_path_segment(std::string_view value);

class HttpClient {
 public:
  // Fails when the TLS context cannot be set up. Servers are verified against the system's trust
  // store, plus the PEM certificates in `extra_ca_file` when given.
  static std::expected<HttpClient, std::string> create(HttpLimits limits = {}, const std::string& extra_ca_file = {});

  // GET `url` with "authorization: Bearer {token}". `total` overrides the limit of the whole
  // exchange for this call. Any status is a response; the caller judges it.
  Task<std::expected<HttpResponse, HttpError>> get(
      std::string url, std::string token, std::optional<std::chrono::milliseconds> total = std::nullopt) const;

  const HttpLimits& limits() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorv::gw
