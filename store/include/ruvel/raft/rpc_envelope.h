// The envelope of the Raft peer service: RaftRequest and RaftReply are Protocol Buffers messages
// with one bytes field, `data` (number 1), holding a Raft message in its varint form.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ruvel/bytes.h"

namespace ruvel::raft {

inline constexpr std::string_view kVotePath = "/ruvel.raft.RaftApi/Vote";
inline constexpr std::string_view kAppendEntriesPath = "/ruvel.raft.RaftApi/AppendEntries";
inline constexpr std::string_view kInstallSnapshotPath = "/ruvel.raft.RaftApi/InstallSnapshot";

// The largest request message the service accepts.
inline constexpr std::size_t kMaxRpcMessageBytes = 4 * 1024 * 1024;

// Field 1 when `data` is not empty; the empty message otherwise.
std::string encode_envelope(ByteView data);

// `data` of an envelope: other fields are skipped, the last field 1 wins, an absent field 1 is
// empty. A field 1 that is not length-delimited, or a truncated message, is an error.
std::expected<Bytes, std::string> decode_envelope(ByteView message);

}  // namespace ruvel::raft
