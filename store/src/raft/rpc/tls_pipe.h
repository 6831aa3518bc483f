// gRPC speaks plain HTTP/2 over a descriptor; TLS is ours (so that handshakes and their
// parameters are seen). A pipe hands gRPC one end of a non-blocking socketpair and copies bytes
// between the other end and the TLS stream until either side closes or fails.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ruvel/raft/raft_tls.h"

namespace ruvel::raft {

// Closes the pipe (both sockets) from any thread; the pump then ends by itself.
using PipeCloser = std::function<void()>;

struct PipeEnd {
  int grpc_fd = -1;  // owned by the caller, who hands it to gRPC
  PipeCloser close;
};

// Starts the pump on a strand of the stream's executor. `on_end` runs once, after both
// directions have stopped.
std::expected<PipeEnd, std::string> pipe_tls(std::unique_ptr<TlsStream> tls,
                                             std::function<void()> on_end = {});

}  // namespace ruvel::raft
