// gRPC's runtime and its shared callback queue, started once and kept for the life of the
// process. Without this both are torn down whenever the last server or channel goes and built
// again with the next one, and that teardown races with gRPC's own threads.
#pragma once

namespace ruvel::raft {

void hold_grpc_runtime();

}  // namespace ruvel::raft
