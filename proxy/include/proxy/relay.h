// The second half of a forward: the provider's answer, or its absence, becomes the tenant's
// answer. Redirects are never passed on, provider errors lose everything but a sanitised code,
// result documents are collected and renamed, object data streams through with the permit.
#pragma once

#include "proxy/catalog.h"
#include "proxy/ops.h"
#include "proxy/pipeline.h"
#include "proxy/provider/http_client.h"
#include "proxy/rate.h"

#include "base/async/task.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::proxy {

// How much of a provider's error document is read: enough for its Code and the logged excerpt.
// The rest is never read, and the connection goes with it.
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;
// Of an error body, this much reaches the log.
inline constexpr std::size_t kErrorExcerpt = 512;

// Operations whose answer is an XML document to collect and rewrite; the rest stream.
bool is_buffered(Operation op);

struct RelayContext {
  std::string request_id;  // the forward's, carried by its events and relayed answers
  std::optional<InFlightCap::Permit> permit;
  Operation op;
  std::string key;
  BucketRef bucket;
  std::string_view public_host;  // must outlive the call
};

Task<ForwardResult> relay(std::expected<ClientResponse, ClientError> outcome, RelayContext ctx);

}  // namespace quorv::proxy
