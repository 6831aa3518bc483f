// Byte forms of the three Raft requests and their results, as carried between nodes. Records
// inside them (votes, log ids, entries, snapshot meta, errors) use the forms of records.h.
//
// A result is a choice: 0 the response follows, 1 a Raft error follows. Vote and append-entries
// results never carry the API error (snapshot mismatch); install-snapshot results may.
#pragma once

#include <expected>
#include <string>

#include "ruvel/bytes.h"
#include "ruvel/raft/records.h"
#include "ruvel/raft/types.h"

namespace ruvel::raft {

template <class T>
using RpcResult = std::expected<T, RaftError>;

Bytes encode_vote_request(const VoteRequest& v);
Bytes encode_append_entries_request(const AppendEntriesRequest& v);
Bytes encode_install_snapshot_request(const InstallSnapshotRequest& v);
Bytes encode_vote_result(const RpcResult<VoteResponse>& v);
Bytes encode_append_entries_result(const RpcResult<AppendEntriesResponse>& v);
Bytes encode_install_snapshot_result(const RpcResult<InstallSnapshotResponse>& v);

Decoded<VoteRequest> decode_vote_request(ByteView in);
Decoded<AppendEntriesRequest> decode_append_entries_request(ByteView in);
Decoded<InstallSnapshotRequest> decode_install_snapshot_request(ByteView in);
Decoded<RpcResult<VoteResponse>> decode_vote_result(ByteView in);
Decoded<RpcResult<AppendEntriesResponse>> decode_append_entries_result(ByteView in);
Decoded<RpcResult<InstallSnapshotResponse>> decode_install_snapshot_result(ByteView in);

// The text a peer receives for a message that does not decode.
std::string wire_error_text(const SerialError& e);

}  // namespace ruvel::raft
