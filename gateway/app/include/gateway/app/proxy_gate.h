// The proxy to outside providers as the S3 router's proxy layer sees it: the gateway's request
// handed to the proxy pipeline in the proxy's own form, and its answer handed back, streamed
// bodies included.
#pragma once

#include "gateway/route/router.h"

#include "proxy/pipeline.h"

#include <memory>

namespace quorv::gw {

// Serves the proxy catalog's buckets. A forward whose client goes away is cancelled, so that a
// provider that never answers holds no in-flight permit for longer than its client waits.
std::shared_ptr<ProxyGate> make_proxy_gate(std::shared_ptr<proxy::ProxyState> state);

}  // namespace quorv::gw
