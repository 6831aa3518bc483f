/*
 * Applies Raft entries to the store and makes or installs snapshots of it. The applied log id and
 * the membership are stored as meta rows with the data, so create can pick up the position after a
 * restart, and are cached in Inner under its mutex. SnapshotBuilder shares that Inner, so a
 * snapshot it builds is what current_snapshot then returns. In these paths the store is written
 * first and the cache follows.
 */
#include "ruvel/raft/state_machine.h"

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/overload.h"
#include "raft/snapshot_file.h"
#include "ruvel/raft/records.h"
#include "ruvel/writeset.h"

namespace ruvel::raft {

namespace {

namespace log = quorv::log;

using quorv::Overload;

// Failures of this file are reported as write errors on the state machine, even when a read or a
// decode failed; the type name and message tell them apart.
StorageError state_machine_error(std::string type_name, std::string message) {
  ErrorRecord rec;
  rec.type_name = std::move(type_name);
  rec.message = std::move(message);
  return StorageError{IoError{subject::StateMachine{}, ErrorVerb::write, std::move(rec),
                              std::nullopt}};
}

// A missing row is not an error and gives `absent`; a row that is there but doesn't decode is one.
template <class T>
std::expected<T, RuvelError> decode_meta(const std::optional<Bytes>& bytes,
                                         Decoded<T> (*decode)(ByteView), T absent) {
  if (!bytes) return absent;
  auto v = decode(*bytes);
  if (!v) return std::unexpected(serialization_error(v.error()));
  return std::move(*v);
}

std::expected<OptLogId, RuvelError> decode_applied(const std::optional<Bytes>& bytes) {
  if (!bytes) return OptLogId{};
  auto v = decode_log_id(*bytes);
  if (!v) return std::unexpected(serialization_error(v.error()));
  return OptLogId{*v};
}

// Reinterprets the bytes without copying, so the view must not outlive the storage behind b.
ByteView view_of(const SharedBytes& b) {
  const auto v = b.view();
  return ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
}

const std::string kAppliedKeyText(kAppliedKey);
const std::string kMembershipKeyText(kMembershipKey);

}  // namespace

std::expected<OptLogId, RuvelError> read_applied(const Store& store) {
  auto v = store.get_encoded(kMetaTable, as_bytes(kAppliedKey));
  if (!v) return std::unexpected(std::move(v.error()));
  return decode_applied(*v);
}

std::expected<StoredMembership, RuvelError> read_membership(const Store& store) {
  auto v = store.get_encoded(kMetaTable, as_bytes(kMembershipKey));
  if (!v) return std::unexpected(std::move(v.error()));
  return decode_meta<StoredMembership>(*v, decode_stored_membership, StoredMembership{});
}

// Reads the applied id through the checkpoint call itself rather than with a separate read, which
// could see a later position than the one checkpointed.
std::expected<OptLogId, RuvelError> checkpointed_applied(const Store& store) {
  const std::string keys[] = {kAppliedKeyText};
  auto values = store.checkpoint_reading(keys);
  if (!values) return std::unexpected(std::move(values.error()));
  return decode_applied(values->at(0));
}

// The two rows go together into each applied entry's write, so the stored membership is rewritten
// even when it hasn't changed.
std::vector<MetaRow> meta_for(const LogId& applied, const StoredMembership& membership) {
  std::vector<MetaRow> rows;
  rows.emplace_back(kAppliedKeyText, encode_log_id(applied));
  rows.emplace_back(kMembershipKeyText, encode_stored_membership(membership));
  return rows;
}

StorageError sm_err(const RuvelError& e) {
  return state_machine_error("ruvel::RuvelError", e.to_string());
}

StorageError sm_err(const SerialError& e) {
  return state_machine_error("ruvel::SerialError", e.to_string());
}

// ---- StateMachine ----

std::expected<StateMachine, RuvelError> StateMachine::create(Store store,
                                                             SnapshotClock last_snapshot_ns,
                                                             DurableApplied durable,
                                                             LogStore log_store) {
  auto applied = read_applied(store);
  if (!applied) return std::unexpected(std::move(applied.error()));
  auto membership = read_membership(store);
  if (!membership) return std::unexpected(std::move(membership.error()));
  // What the store holds when it is opened counts as durable from the start.
  durable.advance_to(*applied);
  auto inner = std::make_shared<Inner>();
  inner->last_applied = *applied;
  inner->last_membership = std::move(*membership);
  // A caller that doesn't want the time may pass null; build_snapshot stores into the clock
  // without a check.
  if (!last_snapshot_ns) last_snapshot_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
  return StateMachine(std::move(store), std::move(inner), std::move(last_snapshot_ns),
                      std::move(durable), std::move(log_store));
}

StorageResult<AppliedState> StateMachine::applied_state() {
  std::lock_guard lock(inner_->mu);
  return AppliedState{inner_->last_applied, inner_->last_membership};
}

// Entries are applied in order, each with its own store write, under one lock for the batch. If
// entries 5, 6 and 7 come in and 6 fails, 5 stays applied, last_applied is 5, 7 isn't tried, and
// the caller gets the error without the reply for 5.
StorageResult<std::vector<ApplyReply>> StateMachine::apply(std::span<const Entry> entries) {
  std::lock_guard lock(inner_->mu);
  std::vector<ApplyReply> replies;
  replies.reserve(entries.size());
  for (const Entry& entry : entries) {
    const LogId& id = entry.log_id;
    // The visitor's lambdas can't return from apply, so they leave their error here for the check
    // after the visit.
    std::optional<StorageError> failure;
    ApplyReply reply = 0;
    std::visit(
        Overload{
            [&](const NormalPayload& p) {
              auto ws = decode_write_set(write_set_bytes(p));
              if (!ws) {
                failure = sm_err(ws.error());
                return;
              }
              // The entry's position goes in by the same call as its changes, so the store isn't
              // asked to record one without the other.
              auto n = store_.apply_write_set(*ws, meta_for(id, inner_->last_membership));
              if (!n) {
                failure = sm_err(n.error());
                return;
              }
              reply = *n;
            },
            [&](const BlankPayload&) {
              // A blank entry changes no data, but its id must still be stored, or the applied
              // position would fall behind the log. Its reply stays 0.
              if (auto r = store_.put_meta(meta_for(id, inner_->last_membership)); !r)
                failure = sm_err(r.error());
            },
            [&](const MembershipPayload& p) {
              log::info(kStateMachineTarget, "applying membership change",
                        {{"index", id.index}, {"membership", to_string(p.membership)}});
              StoredMembership next{id, p.membership};
              if (auto r = store_.put_meta(meta_for(id, next)); !r) {
                failure = sm_err(r.error());
                return;
              }
              // The cache changes only after the store took the new membership; otherwise later
              // entries would write a membership that was never accepted.
              inner_->last_membership = std::move(next);
            },
        },
        entry.payload);
    if (failure) return std::unexpected(std::move(*failure));
    inner_->last_applied = id;
    replies.push_back(reply);
  }
  return replies;
}

std::unique_ptr<RaftSnapshotBuilder> StateMachine::snapshot_builder() {
  return std::make_unique<SnapshotBuilder>(builder());
}

// The builder gets the same Inner and clock, not copies, so its results show up in this state
// machine.
SnapshotBuilder StateMachine::builder() const {
  return SnapshotBuilder(store_, inner_, last_snapshot_ns_, durable_);
}

StorageResult<void> StateMachine::install_snapshot(const SnapshotMeta& meta, SharedBytes data) {
  log::info(kStateMachineTarget, "installing snapshot",
            {{"bytes", static_cast<std::uint64_t>(data.size())},
             {"last_log_id", to_string(meta.last_log_id)}});
  // Decoded before anything is written, so bytes that don't parse leave the store as it was.
  auto dump = StoreDump::decode(view_of(data));
  if (!dump) return std::unexpected(sm_err(dump.error()));

  std::vector<MetaRow> rows;
  // Position and membership come from the snapshot's metadata. A snapshot without a last log id
  // writes no applied row, and the durable position and the log store are left alone below.
  if (meta.last_log_id) rows.emplace_back(kAppliedKeyText, encode_log_id(*meta.last_log_id));
  rows.emplace_back(kMembershipKeyText, encode_stored_membership(meta.last_membership));
  if (auto r = store_.restore(*dump, rows); !r) return std::unexpected(sm_err(r.error()));

  if (meta.last_log_id) {
    // Advanced only once restore has succeeded, since the durable position must not name an entry
    // the store doesn't hold.
    durable_.advance_to(meta.last_log_id);
    if (auto r = log_store_.record_installed_snapshot(*meta.last_log_id); !r)
      return std::unexpected(sm_err(r.error()));
  }

  // The received bytes become the current snapshot, so this node can hand them on without a build
  // of its own.
  std::lock_guard lock(inner_->mu);
  inner_->last_applied = meta.last_log_id;
  inner_->last_membership = meta.last_membership;
  inner_->current_snapshot = Snapshot{meta, std::move(data)};
  return {};
}

StorageResult<std::optional<Snapshot>> StateMachine::current_snapshot() {
  std::lock_guard lock(inner_->mu);
  return inner_->current_snapshot;
}

// ---- SnapshotBuilder ----

StorageResult<Snapshot> SnapshotBuilder::build_snapshot() {
  const auto started = std::chrono::steady_clock::now();

  // The checkpoint comes before the dump and moves the durable position forward even if a later
  // step of the build fails.
  auto checkpointed = checkpointed_applied(store_);
  if (!checkpointed) return std::unexpected(sm_err(checkpointed.error()));
  durable_.advance_to(*checkpointed);

  // The dump goes straight from one read transaction into the snapshot's file: a build costs
  // a block of memory whatever the size of the store.
  auto file = SnapshotFile::create(store_.path().parent_path());
  if (!file) return std::unexpected(sm_err(file.error()));
  // The order matters: the applied id is read back below as at(0) and the membership as at(1).
  const std::string keys[] = {kAppliedKeyText, kMembershipKeyText};
  // The values come from the same consistent read as the dump. Taking them from Inner could pair
  // the bytes with a later position, as the mutex isn't held here and entries may be applied
  // meanwhile. A failed append comes back as this call's error.
  auto values = store_.dump_consistent_to(keys, [&](ByteView piece) { return file->append(piece); });
  if (!values) return std::unexpected(sm_err(values.error()));
  auto data = file->finish();
  if (!data) return std::unexpected(sm_err(data.error()));

  SnapshotMeta meta;
  auto last = decode_applied(values->at(0));
  if (!last) return std::unexpected(sm_err(last.error()));
  meta.last_log_id = *last;
  auto membership = decode_meta<StoredMembership>(values->at(1), decode_stored_membership,
                                                  StoredMembership{});
  if (!membership) return std::unexpected(sm_err(membership.error()));
  meta.last_membership = std::move(*membership);

  Snapshot snapshot{std::move(meta), std::move(*data)};
  {
    // Held only to number and publish the snapshot, so the long dump doesn't block apply.
    std::lock_guard lock(inner_->mu);
    ++inner_->snapshot_counter;
    // Index 120 with the counter at 3 gives "120-3"; the counter keeps two builds at the same
    // index apart. The id is set before the copy below, so the published and returned snapshots
    // carry the same one.
    snapshot.meta.snapshot_id =
        std::to_string(index_of(snapshot.meta.last_log_id)) + "-" +
        std::to_string(inner_->snapshot_counter);
    inner_->current_snapshot = snapshot;  // the bytes are immutable and shared
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A system clock set before 1970 gives a negative count, stored as 0 rather than wrapping to a
  // huge value. The duration below uses the steady clock, which clock changes don't affect.
  last_snapshot_ns_->store(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  log::info(kStateMachineTarget, "built snapshot",
            {{"index", index_of(snapshot.meta.last_log_id)},
             {"bytes", static_cast<std::uint64_t>(snapshot.data.size())},
             {"duration_ms", static_cast<std::uint64_t>(ms)}});
  return snapshot;
}

}  // namespace ruvel::raft
