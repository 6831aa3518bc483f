// What the RPC server and client share of gRPC.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include "ruvel/bytes.h"

namespace ruvel::raft {

// gRPC's runtime and its shared callback queue, started once and kept for the life of the
// process. Without this both are torn down whenever the last server or channel goes and built
// again with the next one, and that teardown races with gRPC's own threads.
void hold_grpc_runtime();

// A message's bytes in one piece (empty when gRPC cannot hand them over).
Bytes flatten(const grpc::ByteBuffer& buf);

}  // namespace ruvel::raft
