// The proxy's request pipeline: a tenant's request for a catalog bucket is verified, rate-limited,
// authorised, classified, shaped, re-signed and sent to the provider that holds the bucket, and
// the provider's answer is relayed (relay.h). The proxy knows nothing of the gateway: the caller
// hands over a request in the plain form below and turns the result into its own answer.
#pragma once

#include "proxy/body_stream.h"
#include "proxy/catalog.h"
#include "proxy/errors.h"
#include "proxy/header_pairs.h"
#include "proxy/provider/http_client.h"
#include "proxy/rate.h"
#include "proxy/shaping.h"

#include "base/async/task.h"
#include "base/memory_budget.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorv::proxy {

// A tenant's request, taken over whole; its body is read only if it is forwarded. The caller
// reads the target once, and the proxy takes bucket and key from that reading rather than make
// one of its own that could differ.
struct ProxyRequest {
  std::string method;
  std::string path;       // as received, percent-encoding untouched, without the query: what was signed
  std::string raw_query;  // as received, without the "?"; empty when none
  Target where;           // the bucket (empty: none named) and the key, still percent-encoded
  HeaderPairs headers;    // in received order
  BoxedStream body;       // null: no body
  std::string client;     // the sender's address key, whose share of the memory budget it uses
};

// The answer: a document held in memory, or a body streamed from the provider.
struct ProxyResponse {
  std::uint16_t status = 200;
  HeaderPairs headers;  // names in lower case
  std::string body;
  // When set, the body comes from here instead of `body`. It holds the in-flight permit until it
  // ends, fails or is dropped.
  BoxedStream stream;

  static ProxyResponse from(BufferedResponse r);
};

using ForwardResult = std::expected<ProxyResponse, S3Error>;

// Shared by every forward; built once, never rebuilt: only the catalog inside is swapped.
struct ProxyState {
  std::string public_host;  // replaces the provider's endpoint host in what tenants see
  std::shared_ptr<CatalogHandle> catalog;
  HttpClient client;  // follows no redirects, no time limits
  InFlightCap in_flight;
  RateLimiter limiter;
  // The process's budget for request buffers, set once at start-up before any request (none:
  // unbounded): aws-chunked frames held whole take their room here.
  std::shared_ptr<MemoryBudget> memory;

  ProxyState(Catalog initial, HttpClient client, std::string public_host, std::uint32_t rate,
             std::size_t max_in_flight);

  static std::shared_ptr<ProxyState> with_limits(Catalog initial, HttpClient client, std::string public_host,
                                                 std::uint32_t rate, std::size_t max_in_flight);

  // The current catalog; valid for as long as the caller keeps it, whatever the feed swaps in.
  std::shared_ptr<const Catalog> snapshot() const { return catalog->snapshot(); }
};

// One request, end to end. An S3Error is the proxy's own refusal, for the caller to render.
// Cancelling the call (the tenant went away) releases everything it holds, the permit included;
// a streamed answer's body carries the permit on after the call returns.
Task<ForwardResult> forward(std::shared_ptr<ProxyState> state, ProxyRequest request);

}  // namespace quorv::proxy
