// S3 error documents and the mapping of failed writes to answers. What else an object index that
// stopped accepting writes sets off (the process exit) is start-up's to decide.
#pragma once

#include "base/encoding.h"
#include "gateway/http/response.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ruvel {
class RuvelError;
}

namespace quorv::gw {

using quorv::xml_escape;

// The error document with the given status; the message has "&", "<" and ">" escaped so that
// client-chosen text (a header name, say) cannot break the document. Fixed texts pass unchanged.
Response s3_error(std::uint16_t status, std::string_view code, std::string_view message);

// 503 SlowDown with "retry-after" "1" and "cache-control" "no-store": a failure the client may retry.
Response slow_down(std::string_view message);

// slow_down: the memory budget had no room for the request's buffers within its wait.
Response memory_busy();

// slow_down: the process's cap on control-plane calls refused a bucket lookup, so nothing is known
// about the bucket.
Response bucket_lookup_busy();

// The index's two failure kinds that change the answer.
struct IndexNotLeader {
  std::optional<std::uint64_t> leader;
  std::optional<std::string> leader_addr;
};
struct IndexShutdown {
  std::string description;  // without the "shutdown: " prefix
};

// A failed write step: its display text and, when the object index raised it, the kind.
struct WriteFailure {
  std::string display;
  std::variant<std::monostate, IndexNotLeader, IndexShutdown> index_fault;
};

// An error of the object index or the database node, keeping the two kinds that change the answer.
WriteFailure write_failure(const ruvel::RuvelError& error);

// Called by write_fault for every write that found the object index out of service, on the
// request's thread; it must not block. Start-up installs the process's own; until then, and in
// processes that install none, nothing more happens.
using IndexFailureHook = std::function<void()>;
void set_index_failure_hook(IndexFailureHook hook);

// Maps a failed write (labelled with `what`, e.g. "failed to record object") to its answer:
// 503 SlowDown for a non-leader index, 500 IndexUnavailable (and `on_index_failure`) for an index
// out of service, 500 InternalError otherwise.
Response write_fault(const WriteFailure& error, std::string_view what, const IndexFailureHook& on_index_failure);
// The same with the installed hook.
Response write_fault(const WriteFailure& error, std::string_view what);

}  // namespace quorv::gw
