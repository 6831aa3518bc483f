// How far a peer has really taken what was written to it.
#pragma once

#include <cstdint>
#include <optional>

namespace quorv::gw {

// The bytes of a TCP connection that its peer has acknowledged so far (none when the socket
// cannot tell): unlike a completed write, which only means the kernel took the bytes into its
// buffers, several megabytes at once for a peer that reads nothing.
std::optional<std::uint64_t> peer_acked_bytes(int socket);

}  // namespace quorv::gw
