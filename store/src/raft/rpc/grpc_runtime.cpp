#include "raft/rpc/grpc_runtime.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <vector>

namespace ruvel::raft {

Bytes flatten(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  Bytes out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
  return out;
}

void hold_grpc_runtime() {
  static const bool held = [] {
    grpc_init();
    // A portless server with a callback service holds a reference on the shared callback queue.
    // Both stay reachable from these statics until the process ends.
    static auto* service = new grpc::CallbackGenericService();
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(service);
    static auto* server = builder.BuildAndStart().release();
    return server != nullptr;
  }();
  (void)held;
}

}  // namespace ruvel::raft
