/*
 * Turns the raft RPC requests and results into bytes and back. The encoders write fields in a
 * fixed order with no names or field tags, and the matching decoder reads them in that same order,
 * so the two sides of a message must change together. A result starts with a tag that says whether
 * a response or a raft error follows. Decoders read the input through one reader that remembers a
 * failure, and they check it once at the end instead of after each field.
 */
#include "ruvel/raft/messages.h"

namespace ruvel::raft {

namespace {

// Lets `read` run to its end even on bad input and then decides by the reader's state alone.
// Whatever `read` built is dropped if the reader failed, so the lambdas below may return
// half-filled values without checking each field.
template <class T, class Read>
Decoded<T> decode_with(ByteView in, Read read) {
  SerialReader r(in);
  T v = read(r);
  if (!r.ok()) return std::unexpected(*r.error());
  return v;
}

// Writes tag 0 and the value, or tag 1 and the raft error. The result decoders test for exactly
// this 1, so the two numbers must stay in step with them. `write_ok` writes just the value, never
// the tag.
template <class T, class WriteOk>
Bytes encode_result(const RpcResult<T>& v, WriteOk write_ok) {
  SerialWriter w;
  w.variant(v ? 0 : 1);
  if (v)
    write_ok(w, *v);
  else
    write_raft_error(w, v.error());
  return w.take();
}

// Reads the error side of a result; `api_allowed` is false where a snapshot mismatch cannot occur.
RaftError read_result_error(SerialReader& r, bool api_allowed) {
  RaftError e = read_raft_error(r);
  // The mismatch is well-formed for the shared error reader, so it has to be rejected here. The
  // ok() test comes first so that an earlier read failure keeps its own error instead of being
  // reported as a bad enum.
  if (!api_allowed && r.ok() && std::holds_alternative<SnapshotMismatch>(e.error))
    r.fail({SerialError::Kind::BadEnum, 0});
  return e;
}

// The tag is the alternative's position in the variant, which read_append_response repeats as case
// numbers, so reordering the variant changes the wire format. Success and conflict carry no data:
// for them the tag is the whole response.
void write_append_response(SerialWriter& w, const AppendEntriesResponse& v) {
  w.variant(static_cast<std::uint32_t>(v.index()));
  if (auto* p = std::get_if<AppendPartialSuccess>(&v)) write_opt_log_id(w, p->matching);
  if (auto* h = std::get_if<AppendHigherVote>(&v)) write_vote(w, h->vote);
}

AppendEntriesResponse read_append_response(SerialReader& r) {
  switch (r.variant(4)) {
    case 0: return AppendSuccess{};
    case 1: return AppendPartialSuccess{read_opt_log_id(r)};
    case 2: return AppendConflict{};
    default: return AppendHigherVote{read_vote(r)};
  }
}

}  // namespace

Bytes encode_vote_request(const VoteRequest& v) {
  SerialWriter w;
  write_vote(w, v.vote);
  write_opt_log_id(w, v.last_log_id);
  return w.take();
}

Bytes encode_append_entries_request(const AppendEntriesRequest& v) {
  SerialWriter w;
  write_vote(w, v.vote);
  write_opt_log_id(w, v.prev_log_id);
  // The count goes ahead of the entries because nothing marks their end; the decoder needs it to
  // know where leader_commit begins.
  w.count(v.entries.size());
  for (const Entry& e : v.entries) write_entry(w, e);
  write_opt_log_id(w, v.leader_commit);
  return w.take();
}

Bytes encode_install_snapshot_request(const InstallSnapshotRequest& v) {
  SerialWriter w;
  write_vote(w, v.vote);
  write_snapshot_meta(w, v.meta);
  w.u64(v.offset);
  w.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(v.data.data()), v.data.size()));
  w.boolean(v.done);
  return w.take();
}

Bytes encode_vote_result(const RpcResult<VoteResponse>& v) {
  return encode_result(v, [](SerialWriter& w, const VoteResponse& x) {
    write_vote(w, x.vote);
    w.boolean(x.granted);
    write_opt_log_id(w, x.last_log_id);
  });
}

Bytes encode_append_entries_result(const RpcResult<AppendEntriesResponse>& v) {
  return encode_result(v, write_append_response);
}

Bytes encode_install_snapshot_result(const RpcResult<InstallSnapshotResponse>& v) {
  return encode_result(v, [](SerialWriter& w, const InstallSnapshotResponse& x) {
    write_vote(w, x.vote);
  });
}

Decoded<VoteRequest> decode_vote_request(ByteView in) {
  return decode_with<VoteRequest>(in, [](SerialReader& r) {
    VoteRequest v;
    v.vote = read_vote(r);
    v.last_log_id = read_opt_log_id(r);
    return v;
  });
}

Decoded<AppendEntriesRequest> decode_append_entries_request(ByteView in) {
  return decode_with<AppendEntriesRequest>(in, [](SerialReader& r) {
    AppendEntriesRequest v;
    v.vote = read_vote(r);
    v.prev_log_id = read_opt_log_id(r);
    const std::size_t n = r.count(4);  // the smallest entry: three varints and a tag
    // The ok() test ends the loop at the first bad entry, so a large claimed count does not keep
    // adding empty entries after the input has failed.
    for (std::size_t i = 0; i < n && r.ok(); ++i) v.entries.push_back(read_entry(r));
    v.leader_commit = read_opt_log_id(r);
    return v;
  });
}

Decoded<InstallSnapshotRequest> decode_install_snapshot_request(ByteView in) {
  return decode_with<InstallSnapshotRequest>(in, [](SerialReader& r) {
    InstallSnapshotRequest v;
    v.vote = read_vote(r);
    v.meta = read_snapshot_meta(r);
    v.offset = r.u64();
    const ByteView data = r.bytes();
    const auto* p = reinterpret_cast<const std::byte*>(data.data());
    // Copies the chunk, so the request owns its data and does not depend on the lifetime of `in`.
    v.data.assign(p, p + data.size());
    v.done = r.boolean();
    return v;
  });
}

// The result has two layers. The outer error means these bytes could not be decoded; the inner one
// is a well-formed raft error sent by the peer. Callers have to check both.
Decoded<RpcResult<VoteResponse>> decode_vote_result(ByteView in) {
  return decode_with<RpcResult<VoteResponse>>(in, [](SerialReader& r) -> RpcResult<VoteResponse> {
    if (r.variant(2) == 1) return std::unexpected(read_result_error(r, false));
    VoteResponse v;
    v.vote = read_vote(r);
    v.granted = r.boolean();
    v.last_log_id = read_opt_log_id(r);
    return v;
  });
}

Decoded<RpcResult<AppendEntriesResponse>> decode_append_entries_result(ByteView in) {
  return decode_with<RpcResult<AppendEntriesResponse>>(
      in, [](SerialReader& r) -> RpcResult<AppendEntriesResponse> {
        if (r.variant(2) == 1) return std::unexpected(read_result_error(r, false));
        return read_append_response(r);
      });
}

Decoded<RpcResult<InstallSnapshotResponse>> decode_install_snapshot_result(ByteView in) {
  return decode_with<RpcResult<InstallSnapshotResponse>>(
      in, [](SerialReader& r) -> RpcResult<InstallSnapshotResponse> {
        // Passes true because a snapshot mismatch is a legitimate answer to this call, unlike the
        // vote and append calls.
        if (r.variant(2) == 1) return std::unexpected(read_result_error(r, true));
        return InstallSnapshotResponse{read_vote(r)};
      });
}

std::string wire_error_text(const SerialError& e) {
  using K = SerialError::Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind. The last two cases leave the switch to share the text below it.
  switch (e.kind) {
    case K::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case K::BadVarint: return "Varint is not terminated within its byte limit";
    case K::BadBool: return "Found a bool that wasn't 0 or 1";
    case K::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case K::BadUtf8: return "Tried to parse invalid utf-8";
    case K::BadEnum:
    case K::TrailingBytes: break;
  }
  return "Deserialize error: invalid variant index";
}

}  // namespace ruvel::raft
