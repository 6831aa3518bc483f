// gRPC's runtime, started once and kept for the life of the process. Without this, the runtime
// shuts down whenever the last server or channel goes and starts again with the next one; that
// cycle races with its own background threads.
#pragma once

#include <grpc/grpc.h>

namespace ruvel::raft {

inline void hold_grpc_runtime() {
  static const bool started = (grpc_init(), true);
  (void)started;
}

}  // namespace ruvel::raft
