#include "raft/rpc/grpc_runtime.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace ruvel::raft {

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
