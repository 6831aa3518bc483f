// S3 error documents and the mapping of failed writes to answers, with the process exit that
// follows an object index that stopped accepting writes.
#pragma once

#include "base/encoding.h"
#include "gateway/frame/config.h"
#include "gateway/http/response.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

// 503 SlowDown with "retry-after" and "cache-control" "no-store": the memory budget had no room for
// the request's buffers within its wait.
Response memory_busy();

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

// Starts `task` after `delay`, detached: nobody waits for it.
using DelayedSpawn = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// Logs the exit message and ends the process with status 70 at once.
[[noreturn]] void exit_for_index_failure();

// Arms the exit at most once. The default spawner runs the task on a detached thread; start-up
// installs one that runs it on the runtime.
class IndexExit {
 public:
  explicit IndexExit(DelayedSpawn spawn = {});
  // Applies the exit rule: reads QUORV_S3_EXIT_ON_INDEX_FAILURE through `env` anew; returns true
  // when this call scheduled the exit.
  bool on_index_failure(const Env& env, std::function<void()> task = exit_for_index_failure);
  void set_spawner(DelayedSpawn spawn);

  // The process-wide instance that write_fault uses.
  static IndexExit& global();

 private:
  std::mutex mutex_;
  bool armed_ = false;
  DelayedSpawn spawn_;
};

inline constexpr std::chrono::milliseconds kIndexExitDelay{2000};

// Maps a failed write (labelled with `what`, e.g. "failed to record object") to its answer:
// 503 SlowDown for a non-leader index, 500 IndexUnavailable (and the exit rule) for an index out
// of service, 500 InternalError otherwise.
Response write_fault(const WriteFailure& error, std::string_view what, const Env& env, IndexExit& exit);
inline Response write_fault(const WriteFailure& error, std::string_view what) {
  return write_fault(error, what, Env::process(), IndexExit::global());
}

}  // namespace quorv::gw
