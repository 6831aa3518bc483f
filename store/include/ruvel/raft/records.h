// Byte forms of the Raft records in the shared varint serialisation. The same bytes are the rows
// of the Raft log file, the store's "applied" and "membership" meta rows, and the fields of the
// Raft messages between nodes.
//
//   leader id:          term, node id
//   log id:             leader id, index                       (three varints)
//   vote:               leader id, committed (bool byte)
//   optional log id:    00, or 01 then the log id
//   entry:              log id, payload (0 blank | 1 normal: write set | 2 membership)
//   membership:         configurations (count, then per set its count and ascending ids),
//                       nodes (count, then ascending id and address text)
//   stored membership:  optional log id, membership
//   snapshot meta:      optional log id, stored membership, snapshot id (text)
//   storage error:      0 defensive {subject, violation, backtrace?}
//                     | 1 io {subject, verb, source error record, backtrace?}
//   raft error:         0 api {0 snapshot mismatch {expected, got}} | 1 fatal {0 storage | 1 | 2}
//
// Decoders read one record from the start of their input; bytes after it are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "ruvel/bytes.h"
#include "ruvel/serial.h"
#include "ruvel/raft/types.h"

namespace ruvel::raft {

// Record writers and readers for composing larger records. Readers follow SerialReader's sticky
// error rule: check r.ok() before trusting the value.
void write_leader_id(SerialWriter& w, const LeaderId& v);
void write_log_id(SerialWriter& w, const LogId& v);
void write_opt_log_id(SerialWriter& w, const OptLogId& v);
void write_vote(SerialWriter& w, const Vote& v);
void write_membership(SerialWriter& w, const Membership& v);
void write_stored_membership(SerialWriter& w, const StoredMembership& v);
void write_entry(SerialWriter& w, const Entry& v);
void write_snapshot_meta(SerialWriter& w, const SnapshotMeta& v);
void write_error_record(SerialWriter& w, const ErrorRecord& v);
void write_storage_error(SerialWriter& w, const StorageError& v);
void write_raft_error(SerialWriter& w, const RaftError& v);

LeaderId read_leader_id(SerialReader& r);
LogId read_log_id(SerialReader& r);
OptLogId read_opt_log_id(SerialReader& r);
Vote read_vote(SerialReader& r);
Membership read_membership(SerialReader& r);
StoredMembership read_stored_membership(SerialReader& r);
// A normal payload keeps the write set's bytes as they stand, after checking that they decode.
Entry read_entry(SerialReader& r);
SnapshotMeta read_snapshot_meta(SerialReader& r);
ErrorRecord read_error_record(SerialReader& r);
StorageError read_storage_error(SerialReader& r);
RaftError read_raft_error(SerialReader& r);

// Whole values.
template <class T>
using Decoded = std::expected<T, SerialError>;

Bytes encode_log_id(const LogId& v);
Bytes encode_opt_log_id(const OptLogId& v);
Bytes encode_vote(const Vote& v);
Bytes encode_stored_membership(const StoredMembership& v);
Bytes encode_entry(const Entry& v);
Bytes encode_snapshot_meta(const SnapshotMeta& v);
Bytes encode_storage_error(const StorageError& v);
Bytes encode_raft_error(const RaftError& v);

Decoded<LogId> decode_log_id(ByteView in);
Decoded<OptLogId> decode_opt_log_id(ByteView in);
Decoded<Vote> decode_vote(ByteView in);
Decoded<Membership> decode_membership(ByteView in);
Decoded<StoredMembership> decode_stored_membership(ByteView in);
Decoded<Entry> decode_entry(ByteView in);
Decoded<SnapshotMeta> decode_snapshot_meta(ByteView in);
Decoded<StorageError> decode_storage_error(ByteView in);
Decoded<RaftError> decode_raft_error(ByteView in);

// A normal entry carrying the serialised write set, and the bytes of a normal payload.
Entry normal_entry(const LogId& id, ByteView write_set_bytes);
ByteView write_set_bytes(const NormalPayload& p);

// The 8-byte big-endian key of a log index in the Raft log file.
std::array<std::uint8_t, 8> log_key(std::uint64_t index);
std::uint64_t index_from_key(ByteView key);

}  // namespace ruvel::raft
