// The S3 listener's service: two routes ("/" and every other path) with the five S3 methods,
// wrapped, from the outside in, in the CORS layer, the proxy layer and the body limit. A request
// with more than one Host header is refused with 400 InvalidRequest before any layer; every other
// request is read once into a RequestView, which the proxy layer and the entry points share.
#pragma once

#include "gateway/s3/target.h"
#include "gateway/http/request.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorv::gw {

// Largest request body the PUT and POST entry points accept (256 MiB).
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 28;

// 413 with a plain-text reason. Entry points answer it when BodyReader::read_all(kMaxBodyBytes)
// fails with TooLarge (a chunked body has no declared length for the layer to check; the layer
// sets the reader's limit, so a chunk announced past it fails the read that meets its size line).
Response payload_too_large();
// 400 with a plain-text reason, for a body that could not be read.
Response unreadable_body();
// The answer to a body whose read failed: payload_too_large, unreadable_body, or, for a body the
// server cut to free its memory, 503 SlowDown, which the client may retry.
Response body_failure(BodyError e);

// What the proxy layer needs of the proxy to outside providers.
class ProxyGate {
 public:
  virtual ~ProxyGate() = default;
  // Whether the current catalog lists the bucket (exact name).
  virtual bool serves(std::string_view bucket) const = 0;
  // Hands the request over with its body unread; `view` is the router's reading of it, whose
  // bucket the proxy serves. Returns the provider's answer or the proxy's own error answer.
  virtual Task<Response> forward(Request& req, const RequestView& view) = 0;
};

// An entry point: the request with the router's view of it.
using Route = std::function<Task<Response>(Request&, const RequestView&)>;

// The five entry points. PUT and POST read their body through the request's BodyReader (read
// whole with read_all(kMaxBodyBytes), or streamed with the same limit); the other three never read it.
struct EntryPoints {
  Route put;
  Route get;
  Route head;
  Route del;
  Route post;
};

struct RouterParts {
  std::vector<std::string> cors_origins;
  std::function<DomainSnapshot()> domains;  // the current object domains; empty: none
  std::shared_ptr<ProxyGate> proxy;     // absent when the proxy is switched off
  EntryPoints entry;
};

Handler make_router(std::shared_ptr<const RouterParts> parts);

// The layers one by one.
Task<Response> cors_layer(std::span<const std::string> origins, Request& req, const Handler& next);
Task<Response> proxy_layer(ProxyGate* proxy, Request& req, const RequestView& view, const Handler& next);
Task<Response> body_limit_layer(Request& req, const Handler& next);
Task<Response> route(const EntryPoints& entry, Request& req, const RequestView& view);

}  // namespace quorv::gw
