/*
 * Defines the byte form of the raft records that the RPC messages and the log are built from: log
 * ids, votes, memberships, entries, snapshot metadata and errors. Small writers and readers work
 * on a shared stream and call one another for nested values, while the encode and decode functions
 * wrap them for a value that has a buffer of its own. Fields are positional and variants are
 * tagged by index, so a writer and its reader must agree on order and numbering. Readers do not
 * stop at a failure; the reader object keeps it and the outermost caller checks it.
 */
#include "ruvel/raft/records.h"

#include <algorithm>
#include <variant>

#include "base/overload.h"
#include "ruvel/writeset.h"

namespace ruvel::raft {

namespace {

using quorv::Overload;

// Error records nest through their `source`; input from a peer must not recurse without bound.
constexpr int kMaxErrorDepth = 32;

// Smallest encodings, for checking counts against the remaining input.
constexpr std::size_t kMinLogId = 3;
constexpr std::size_t kMinEntry = kMinLogId + 1;
constexpr std::size_t kMinNode = 2;  // id, empty address

// The value returned by `read` means nothing until ok() has been checked, since readers return a
// value even when the input was bad. That is why the error test sits between reading and
// returning.
template <class T, class Read>
Decoded<T> decode_with(ByteView in, Read read) {
  SerialReader r(in);
  T v = read(r);
  if (!r.ok()) return std::unexpected(*r.error());
  return v;
}

template <class Write, class T>
Bytes encode_with(Write write, const T& v) {
  SerialWriter w;
  write(w, v);
  return w.take();
}

void write_opt_text(SerialWriter& w, const std::optional<std::string>& v) {
  w.option(v.has_value());
  if (v) w.text(*v);
}

std::optional<std::string> read_opt_text(SerialReader& r) {
  if (!r.option()) return std::nullopt;
  return std::string(r.text());
}

// An absent value costs only its option flag; a present one is the flag followed by the number.
// The flag keeps an absent value distinct from a present 0.
void write_opt_u64(SerialWriter& w, const std::optional<std::uint64_t>& v) {
  w.option(v.has_value());
  if (v) w.u64(*v);
}

std::optional<std::uint64_t> read_opt_u64(SerialReader& r) {
  if (!r.option()) return std::nullopt;
  return r.u64();
}

// Writes the alternative's index and then its data, if it has any. The generic lambda at the end
// takes the alternatives that are a bare tag. It would also accept a new alternative that does
// carry data and silently write only its tag, so such a type needs a lambda of its own here and a
// case in read_subject.
void write_subject(SerialWriter& w, const ErrorSubject& s) {
  w.variant(static_cast<std::uint32_t>(s.index()));
  std::visit(Overload{
                 [&](const subject::Log& l) { write_log_id(w, l.log_id); },
                 [&](const subject::LogIndex& l) { w.u64(l.index); },
                 [&](const subject::Apply& a) { write_log_id(w, a.log_id); },
                 [&](const subject::Snapshot& s) {
                   // The signature is optional inside the snapshot subject, so it gets a flag of
                   // its own after the variant tag. read_subject relies on that flag before it
                   // reads the three signature fields.
                   w.option(s.signature.has_value());
                   if (s.signature) {
                     write_opt_log_id(w, s.signature->last_log_id);
                     write_opt_log_id(w, s.signature->last_membership_log_id);
                     w.text(s.signature->snapshot_id);
                   }
                 },
                 [](const auto&) {},
             },
             s);
}

ErrorSubject read_subject(SerialReader& r) {
  // The limit comes from the variant's size, but the case numbers are written by hand and must
  // follow the order of its alternatives. The default case takes any index from 8 up, so an
  // alternative added there needs its own case.
  switch (r.variant(std::variant_size_v<ErrorSubject>)) {
    case 0: return subject::Store{};
    case 1: return subject::Vote{};
    case 2: return subject::Logs{};
    case 3: return subject::Log{read_log_id(r)};
    case 4: return subject::LogIndex{r.u64()};
    case 5: return subject::Apply{read_log_id(r)};
    case 6: return subject::StateMachine{};
    case 7: {
      subject::Snapshot s;
      if (r.option()) {
        SnapshotSignature sig;
        sig.last_log_id = read_opt_log_id(r);
        sig.last_membership_log_id = read_opt_log_id(r);
        sig.snapshot_id = std::string(r.text());
        s.signature = std::move(sig);
      }
      return s;
    }
    default: return subject::None{};
  }
}

// An unbounded end is just its tag. For example, Included{5} is written as tag 1 followed by 5,
// and Excluded{5} as tag 2 followed by 5, which are the case numbers read_bound expects.
void write_bound(SerialWriter& w, const Bound& b) {
  w.variant(static_cast<std::uint32_t>(b.index()));
  if (auto* i = std::get_if<Included>(&b)) w.u64(i->index);
  if (auto* e = std::get_if<Excluded>(&b)) w.u64(e->index);
}

Bound read_bound(SerialReader& r) {
  switch (r.variant(3)) {
    case 1: return Included{r.u64()};
    case 2: return Excluded{r.u64()};
    default: return Unbounded{};
  }
}

// Unlike write_subject, this visit has no catch-all lambda, so adding a violation without saying
// how to write it fails to compile. The reader gives no such help and has to be extended by hand.
void write_violation(SerialWriter& w, const Violation& v) {
  using namespace violation;
  w.variant(static_cast<std::uint32_t>(v.index()));
  std::visit(Overload{
                 [&](const VoteNotGreater& x) { write_vote(w, x.current); write_vote(w, x.requested); },
                 [&](const VotedForAnother& x) { write_vote(w, x.current); write_vote(w, x.requested); },
                 [&](const LogIdNotMonotonic& x) {
                   write_log_id(w, x.higher_index);
                   write_log_id(w, x.lower_index);
                 },
                 [&](const LogIndexNotFound& x) { w.u64(x.want); write_opt_u64(w, x.got); },
                 [&](const RangeEmpty& x) { write_opt_u64(w, x.start); write_opt_u64(w, x.end); },
                 [&](const RangeNotHalfOpen& x) { write_bound(w, x.start); write_bound(w, x.end); },
                 [](const NoEntriesPassed&) {},
                 [](const LogEmpty&) {},
                 [&](const AppendedNotConsecutive& x) { write_opt_log_id(w, x.prev); write_log_id(w, x.next); },
                 [&](const AppliedNotConsecutive& x) { write_opt_log_id(w, x.prev); write_log_id(w, x.next); },
                 [&](const ConflictWithApplied& x) {
                   write_opt_log_id(w, x.last_applied);
                   write_log_id(w, x.first_conflict);
                 },
                 [&](const PurgeUnapplied& x) {
                   write_opt_log_id(w, x.last_applied);
                   write_log_id(w, x.purge_upto);
                 },
             },
             v);
}

// In the cases with two fields, the first is read into a local before the second, which makes the
// stream order explicit. Many pairs have the same type, such as the two votes or the two log ids,
// so swapping them would still compile and decode but would exchange their meaning.
Violation read_violation(SerialReader& r) {
  using namespace violation;
  switch (r.variant(std::variant_size_v<Violation>)) {
    case 0: {
      Vote a = read_vote(r);
      return VoteNotGreater{a, read_vote(r)};
    }
    case 1: {
      Vote a = read_vote(r);
      return VotedForAnother{a, read_vote(r)};
    }
    case 2: {
      LogId a = read_log_id(r);
      return LogIdNotMonotonic{a, read_log_id(r)};
    }
    case 3: {
      std::uint64_t want = r.u64();
      return LogIndexNotFound{want, read_opt_u64(r)};
    }
    case 4: {
      auto start = read_opt_u64(r);
      return RangeEmpty{start, read_opt_u64(r)};
    }
    case 5: {
      Bound start = read_bound(r);
      return RangeNotHalfOpen{start, read_bound(r)};
    }
    case 6: return NoEntriesPassed{};
    case 7: return LogEmpty{};
    case 8: {
      OptLogId prev = read_opt_log_id(r);
      return AppendedNotConsecutive{prev, read_log_id(r)};
    }
    case 9: {
      OptLogId prev = read_opt_log_id(r);
      return AppliedNotConsecutive{prev, read_log_id(r)};
    }
    case 10: {
      OptLogId applied = read_opt_log_id(r);
      return ConflictWithApplied{applied, read_log_id(r)};
    }
    // Stands for index 11, the last alternative. It also catches any higher index the limit lets
    // through, so a violation added at the end would be read as PurgeUnapplied until it gets a
    // case.
    default: {
      OptLogId applied = read_opt_log_id(r);
      return PurgeUnapplied{applied, read_log_id(r)};
    }
  }
}

// Reads one record and, through recursion, the chain of its sources. A source sits in the middle
// of its parent, after the message and before the context, so the whole inner chain is consumed
// before the outer record's context and backtrace are reached.
ErrorRecord read_error_record_at(SerialReader& r, int depth) {
  ErrorRecord rec;
  rec.type_name = read_opt_text(r);
  rec.message = std::string(r.text());
  if (r.option()) {
    // The depth is tested only when another source follows. The outermost record has depth 0, so a
    // record at depth 32 is still accepted if it ends the chain: 33 records in all. One more
    // source fails the reader before recursing, which keeps stack use bounded.
    if (depth >= kMaxErrorDepth) {
      r.fail({SerialError::Kind::BadOption, 1});
      return rec;
    }
    rec.source = std::make_shared<const ErrorRecord>(read_error_record_at(r, depth + 1));
  }
  const std::size_t n = r.count();
  // Stops at the first failure, so the claimed count alone cannot drive the loop once the input is
  // bad.
  for (std::size_t i = 0; i < n && r.ok(); ++i) rec.context.emplace_back(r.text());
  rec.backtrace = read_opt_text(r);
  return rec;
}

}  // namespace

// ---- writers ----

void write_leader_id(SerialWriter& w, const LeaderId& v) {
  w.u64(v.term);
  w.u64(v.node_id);
}

void write_log_id(SerialWriter& w, const LogId& v) {
  write_leader_id(w, v.leader_id);
  w.u64(v.index);
}

void write_opt_log_id(SerialWriter& w, const OptLogId& v) {
  w.option(v.has_value());
  if (v) write_log_id(w, *v);
}

void write_vote(SerialWriter& w, const Vote& v) {
  write_leader_id(w, v.leader_id);
  w.boolean(v.committed);
}

// Writes each config as a count and its ids, then the nodes as id and address pairs. A membership
// with the single config {1, 2} begins with the values 1, 2, 1, 2: one config, two ids, then the
// ids themselves. Nodes are a separate list because they are not limited to the ids in the
// configs.
void write_membership(SerialWriter& w, const Membership& v) {
  w.count(v.configs.size());
  for (const auto& config : v.configs) {
    w.count(config.size());
    for (NodeId id : config) w.u64(id);
  }
  w.count(v.nodes.size());
  for (const auto& [id, node] : v.nodes) {
    w.u64(id);
    w.text(node.address);
  }
}

void write_stored_membership(SerialWriter& w, const StoredMembership& v) {
  write_opt_log_id(w, v.log_id);
  write_membership(w, v.membership);
}

// A normal payload is copied in raw, with no length in front. Its bytes must therefore be exactly
// one well-formed write set, since read_entry finds the end by parsing it; anything extra would be
// taken for the next field of the stream.
void write_entry(SerialWriter& w, const Entry& v) {
  write_log_id(w, v.log_id);
  w.variant(static_cast<std::uint32_t>(v.payload.index()));
  std::visit(Overload{
                 [](const BlankPayload&) {},
                 [&](const NormalPayload& p) { w.raw(write_set_bytes(p)); },
                 [&](const MembershipPayload& p) { write_membership(w, p.membership); },
             },
             v.payload);
}

void write_snapshot_meta(SerialWriter& w, const SnapshotMeta& v) {
  write_opt_log_id(w, v.last_log_id);
  write_stored_membership(w, v.last_membership);
  w.text(v.snapshot_id);
}

// Recurses once for each source and sets no limit itself. The reader does: a chain of more than 32
// sources is written but cannot be read back.
void write_error_record(SerialWriter& w, const ErrorRecord& v) {
  write_opt_text(w, v.type_name);
  w.text(v.message);
  w.option(v.source != nullptr);
  if (v.source) write_error_record(w, *v.source);
  w.count(v.context.size());
  for (const auto& c : v.context) w.text(c);
  write_opt_text(w, v.backtrace);
}

void write_storage_error(SerialWriter& w, const StorageError& v) {
  w.variant(static_cast<std::uint32_t>(v.error.index()));
  std::visit(Overload{
                 [&](const DefensiveError& d) {
                   write_subject(w, d.subject);
                   write_violation(w, d.violation);
                   write_opt_text(w, d.backtrace);
                 },
                 [&](const IoError& e) {
                   write_subject(w, e.subject);
                   // The verb's enum value goes out as a variant tag, and the reader accepts it
                   // against a limit of 4, so the enumerators' values are part of the format.
                   w.variant(static_cast<std::uint32_t>(e.verb));
                   write_error_record(w, e.source);
                   write_opt_text(w, e.backtrace);
                 },
             },
             v.error);
}

// Tags are nested: the outer one separates a snapshot mismatch from a fatal error, and a second
// one follows in both branches. A storage failure, for example, starts with 1 for fatal and 0 for
// storage, followed by the storage error.
void write_raft_error(SerialWriter& w, const RaftError& v) {
  w.variant(static_cast<std::uint32_t>(v.error.index()));
  if (auto* m = std::get_if<SnapshotMismatch>(&v.error)) {
    w.variant(0);  // the API error's only case
    w.text(m->expected.snapshot_id);
    w.u64(m->expected.offset);
    w.text(m->got.snapshot_id);
    w.u64(m->got.offset);
    // Needed because the std::get below throws when the error is not a Fatal.
    return;
  }
  const Fatal& f = std::get<Fatal>(v.error);
  w.variant(static_cast<std::uint32_t>(f.error.index()));
  // The other fatal kinds have no data, so their tag completes the record.
  if (auto* s = std::get_if<StorageError>(&f.error)) write_storage_error(w, *s);
}

// ---- readers ----

LeaderId read_leader_id(SerialReader& r) {
  LeaderId v;
  v.term = r.u64();
  v.node_id = r.u64();
  return v;
}

LogId read_log_id(SerialReader& r) {
  LogId v;
  v.leader_id = read_leader_id(r);
  v.index = r.u64();
  return v;
}

// Returns before touching the log id when the flag is clear, because the writer puts nothing after
// it.
OptLogId read_opt_log_id(SerialReader& r) {
  if (!r.option()) return std::nullopt;
  return read_log_id(r);
}

Vote read_vote(SerialReader& r) {
  Vote v;
  v.leader_id = read_leader_id(r);
  v.committed = r.boolean();
  return v;
}

// Rebuilds the configs as sets and the nodes as a map, so repeated input collapses: an id listed
// twice in a config counts once, and for a node id listed twice the later address wins.
Membership read_membership(SerialReader& r) {
  Membership m;
  const std::size_t configs = r.count();
  for (std::size_t i = 0; i < configs && r.ok(); ++i) {
    std::set<NodeId> config;
    const std::size_t n = r.count();
    for (std::size_t j = 0; j < n && r.ok(); ++j) config.insert(r.u64());
    m.configs.push_back(std::move(config));
  }
  // The minimum size lets the count be checked against what is left before the loop starts. With
  // 10 bytes remaining, for instance, no more than 5 nodes of 2 bytes could follow.
  const std::size_t nodes = r.count(kMinNode);
  for (std::size_t i = 0; i < nodes && r.ok(); ++i) {
    const NodeId id = r.u64();
    AddressRecord rec{std::string(r.text())};
    m.nodes.insert_or_assign(id, std::move(rec));
  }
  // Gives up the partly filled membership, so that a reader calling this never passes on a voter
  // set that is missing some ids.
  if (!r.ok()) return {};
  return m;
}

StoredMembership read_stored_membership(SerialReader& r) {
  StoredMembership v;
  v.log_id = read_opt_log_id(r);
  v.membership = read_membership(r);
  return v;
}

// The write set is parsed only to check it and find where it ends; the entry keeps the original
// bytes, not a re-encoded form.
Entry read_entry(SerialReader& r) {
  Entry e;
  e.log_id = read_log_id(r);
  switch (r.variant(std::variant_size_v<EntryPayload>)) {
    case 0: e.payload = BlankPayload{}; break;
    case 1: {
      // Has to be taken before the write set is read, because the raw slice runs from here to
      // wherever that read stops.
      const std::size_t start = r.position();
      (void)read_write_set(r);  // validates the bytes and finds their end
      // After a failure the reader's position does not mark the end of a write set, so no payload
      // is cut out. The entry keeps its default payload and the caller sees the reader's error.
      if (!r.ok()) break;
      const ByteView raw = r.consumed_since(start);
      const auto* p = reinterpret_cast<const std::byte*>(raw.data());
      e.payload = NormalPayload{SharedBytes(std::vector<std::byte>(p, p + raw.size()))};
      break;
    }
    default: e.payload = MembershipPayload{read_membership(r)}; break;
  }
  return e;
}

SnapshotMeta read_snapshot_meta(SerialReader& r) {
  SnapshotMeta v;
  v.last_log_id = read_opt_log_id(r);
  v.last_membership = read_stored_membership(r);
  v.snapshot_id = std::string(r.text());
  return v;
}

ErrorRecord read_error_record(SerialReader& r) { return read_error_record_at(r, 0); }

StorageError read_storage_error(SerialReader& r) {
  if (r.variant(2) == 0) {
    DefensiveError d;
    d.subject = read_subject(r);
    d.violation = read_violation(r);
    d.backtrace = read_opt_text(r);
    return StorageError{std::move(d)};
  }
  IoError e;
  e.subject = read_subject(r);
  // The limit of 4 is applied before the cast, which by itself would accept any number.
  e.verb = static_cast<ErrorVerb>(r.variant(4));
  e.source = read_error_record(r);
  e.backtrace = read_opt_text(r);
  return StorageError{std::move(e)};
}

RaftError read_raft_error(SerialReader& r) {
  if (r.variant(2) == 0) {
    (void)r.variant(1);  // the API error's only case: snapshot mismatch
    SnapshotMismatch m;
    m.expected.snapshot_id = std::string(r.text());
    m.expected.offset = r.u64();
    m.got.snapshot_id = std::string(r.text());
    m.got.offset = r.u64();
    return RaftError{std::move(m)};
  }
  // These numbers follow the order of the alternatives in Fatal, as write_raft_error takes them
  // from index().
  switch (r.variant(3)) {
    case 0: return RaftError{Fatal{read_storage_error(r)}};
    case 1: return RaftError{Fatal{Panicked{}}};
    default: return RaftError{Fatal{Stopped{}}};
  }
}

// ---- whole values ----

Bytes encode_log_id(const LogId& v) { return encode_with(write_log_id, v); }
Bytes encode_opt_log_id(const OptLogId& v) { return encode_with(write_opt_log_id, v); }
Bytes encode_vote(const Vote& v) { return encode_with(write_vote, v); }
Bytes encode_stored_membership(const StoredMembership& v) {
  return encode_with(write_stored_membership, v);
}
Bytes encode_entry(const Entry& v) { return encode_with(write_entry, v); }
Bytes encode_snapshot_meta(const SnapshotMeta& v) { return encode_with(write_snapshot_meta, v); }
Bytes encode_storage_error(const StorageError& v) { return encode_with(write_storage_error, v); }
Bytes encode_raft_error(const RaftError& v) { return encode_with(write_raft_error, v); }

Decoded<LogId> decode_log_id(ByteView in) { return decode_with<LogId>(in, read_log_id); }
Decoded<OptLogId> decode_opt_log_id(ByteView in) {
  return decode_with<OptLogId>(in, read_opt_log_id);
}
Decoded<Vote> decode_vote(ByteView in) { return decode_with<Vote>(in, read_vote); }
Decoded<Membership> decode_membership(ByteView in) {
  return decode_with<Membership>(in, read_membership);
}
Decoded<StoredMembership> decode_stored_membership(ByteView in) {
  return decode_with<StoredMembership>(in, read_stored_membership);
}
Decoded<Entry> decode_entry(ByteView in) { return decode_with<Entry>(in, read_entry); }
Decoded<SnapshotMeta> decode_snapshot_meta(ByteView in) {
  return decode_with<SnapshotMeta>(in, read_snapshot_meta);
}
Decoded<StorageError> decode_storage_error(ByteView in) {
  return decode_with<StorageError>(in, read_storage_error);
}
Decoded<RaftError> decode_raft_error(ByteView in) {
  return decode_with<RaftError>(in, read_raft_error);
}

// Copies the bytes without parsing them. They must already be one complete write set, or the entry
// will encode but not decode again.
Entry normal_entry(const LogId& id, ByteView write_set) {
  const auto* p = reinterpret_cast<const std::byte*>(write_set.data());
  return Entry{id, NormalPayload{SharedBytes(std::vector<std::byte>(p, p + write_set.size()))}};
}

// Gives a view of the payload's own bytes, not a copy, so the payload's data must outlive the
// result.
ByteView write_set_bytes(const NormalPayload& p) {
  const auto v = p.write_set.view();
  return ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
}

// Encodes the index at a fixed width with the high byte first, so comparing keys byte by byte
// gives the same order as comparing the numbers. Index 255 ends in 00 FF and 256 in 01 00, so 256
// sorts later; a varint or low-byte-first key would not keep that order.
std::array<std::uint8_t, 8> log_key(std::uint64_t index) {
  SerialWriter w;
  w.be_u64(index);
  std::array<std::uint8_t, 8> k{};
  std::copy(w.data().begin(), w.data().end(), k.begin());
  return k;
}

// Inverse of log_key and meant for keys it made. The reader's error state is not passed on, so a
// caller with a key of another length gets no sign of it.
std::uint64_t index_from_key(ByteView key) {
  SerialReader r(key);
  return r.be_u64();
}

}  // namespace ruvel::raft
