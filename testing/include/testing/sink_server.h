// A loopback HTTP/1.1 server that stands in for an S3 endpoint when only the client side is under
// test: it reads every request body (noting its size and MD5, keeping the first bytes when asked),
// answers GET with a body of a fixed size and HEAD with that size, and keeps connections alive.
#pragma once

#include "testing/body.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorv::testing {

struct SinkServerOptions {
  std::uint64_t get_size = 0;      // body length of GET answers: `pattern(1 MiB)` repeated
  std::size_t capture_limit = 0;   // request body bytes kept per request
  bool hash_bodies = true;         // MD5 of each request body, answered as ETag
  // A request declaring a longer body is answered 413 before its body is read (and before any
  // 100 Continue), and the connection closed.
  std::uint64_t refuse_above = std::numeric_limits<std::uint64_t>::max();
};

// One request as it arrived on the wire.
struct CapturedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;  // the first `capture_limit` bytes
  std::uint64_t body_size = 0;
  std::string body_md5_hex;  // empty unless hashing
};

class SinkServer {
 public:
  explicit SinkServer(SinkServerOptions options = {});
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  std::uint16_t port() const;
  std::vector<CapturedRequest> captured() const;
  std::uint64_t connections() const;
  // The block that GET bodies repeat.
  static const std::string& get_block();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv::testing
