/*
 * Keeps a raft log in one key-value database: entries in a table keyed by index, and the vote, the
 * committed id and the purge marker in a second table. The engine-facing calls at the end sit on
 * primitives that open their own transactions, and they turn a primitive's error into a read or
 * write StorageError. A change that must move rows and marker together uses one transaction, and
 * an early return before the commit abandons it. Purging also depends on durable_, which limits
 * how far it may go.
 */
#include "ruvel/raft/log_store.h"

#include "base/log.h"
#include "ruvel/raft/records.h"
#include "ruvel/serial.h"
#include "ruvel/store.h"

namespace ruvel::raft {

namespace {

namespace log = quorv::log;

// Only the Io kind survives the conversion. Other kinds become a general kv error that keeps just
// the message, so callers can't branch on them.
RuvelError from_kv(const kv::Error& e) {
  if (e.kind == kv::ErrorKind::Io) return io_error(e.message);
  return kv_error(e.message);
}

// Call it only after the result has tested as failed, since it reads the error unconditionally.
// Being a template, it serves transactions, tables, scans and commits alike.
template <class T>
std::unexpected<RuvelError> kv_fail(const kv::Result<T>& r) {
  return std::unexpected(from_kv(r.error()));
}

std::unexpected<RuvelError> serial_fail(const SerialError& e) {
  return std::unexpected(serialization_error(e));
}

// Flattens the error to a type name and text, so the structured RuvelError ends here. Failures on
// the vote and the committed id pass through as well and carry the same Logs subject.
StorageError io(ErrorVerb verb, const RuvelError& e) {
  ErrorRecord rec;
  rec.type_name = "ruvel::RuvelError";
  rec.message = e.to_string();
  return StorageError{IoError{subject::Logs{}, verb, std::move(rec), std::nullopt}};
}

// The view borrows the array, so callers keep the key in a named local until the table call is
// over.
ByteView key_view(const std::array<std::uint8_t, 8>& k) { return ByteView(k.data(), k.size()); }

// Keys of the rows within the bounds, in ascending order.
kv::Result<std::vector<Bytes>> collect_keys(const kv::PlainTable& t, const kv::Bound& lo,
                                            const kv::Bound& hi) {
  std::vector<Bytes> keys;
  auto r = t.range(lo, hi, [&](ByteView k, ByteView) {
    // Copied, because the keys are used after the scan has ended.
    keys.emplace_back(k.begin(), k.end());
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return keys;
}

// Removes the rows within the bounds; how many there were.
kv::Result<std::size_t> remove_range(kv::PlainTable& t, const kv::Bound& lo, const kv::Bound& hi) {
  // Keys are gathered first so that no row is removed while the scan is still walking the table. A
  // failure partway leaves some removals in the transaction, so the caller must drop it rather
  // than commit.
  auto keys = collect_keys(t, lo, hi);
  if (!keys) return std::unexpected(keys.error());
  for (const auto& k : *keys) {
    auto r = t.remove(k);
    if (!r) return std::unexpected(r.error());
  }
  return keys->size();
}

}  // namespace

StorageError read_io(const RuvelError& e) { return io(ErrorVerb::read, e); }
StorageError write_io(const RuvelError& e) { return io(ErrorVerb::write, e); }

std::expected<LogStore, RuvelError> LogStore::open(const std::filesystem::path& path,
                                                   const kv::Options& options) {
  auto db = open_database(path, options);
  if (!db) return std::unexpected(std::move(db.error()));
  // On any failure below the database handle is dropped, which closes the file.
  auto txn = (*db)->begin_write(kv::Durability::Immediate);
  if (!txn) return kv_fail(txn);
  if (auto t = txn->open_plain(kLogTable); !t) return kv_fail(t);
  if (auto t = txn->open_plain(kLogMetaTable); !t) return kv_fail(t);
  if (auto c = txn->commit(); !c) return kv_fail(c);
  // purge_upto declines for as long as this DurableApplied holds no index.
  return LogStore(std::move(*db), DurableApplied{});
}

// ---- meta primitives ----

std::expected<std::optional<Bytes>, RuvelError> LogStore::read_meta(std::string_view key) const {
  // A missing key is a success with an empty optional. Each call has its own transaction, so two
  // calls may see different states of the database.
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  auto t = txn->open_plain(kLogMetaTable);
  if (!t) return kv_fail(t);
  auto v = t->get(as_bytes(key));
  if (!v) return kv_fail(v);
  return std::move(*v);
}

// Writes a single key in its own transaction. A value that must change together with log rows
// can't go through here; commit_purge writes the marker itself for that reason.
std::expected<void, RuvelError> LogStore::write_meta(std::string_view key, ByteView value,
                                                     kv::Durability durability) const {
  auto txn = db_->begin_write(durability);
  if (!txn) return kv_fail(txn);
  auto t = txn->open_plain(kLogMetaTable);
  if (!t) return kv_fail(t);
  if (auto r = t->insert(as_bytes(key), value); !r) return kv_fail(r);
  if (auto c = txn->commit(); !c) return kv_fail(c);
  return {};
}

StorageResult<std::optional<Bytes>> LogStore::get_meta(std::string_view key) const {
  auto v = read_meta(key);
  if (!v) return std::unexpected(read_io(v.error()));
  return std::move(*v);
}

StorageResult<void> LogStore::put_meta(std::string_view key, ByteView value) const {
  // No durability is passed, so write_meta's declared default governs how the vote is stored.
  auto r = write_meta(key, value);
  if (!r) return std::unexpected(write_io(r.error()));
  return {};
}

// ---- direct operations ----

std::expected<OptLogId, RuvelError> LogStore::purged() const {
  auto v = read_meta(kLastPurgedKey);
  if (!v) return std::unexpected(std::move(v.error()));
  // Nothing purged yet. A marker that exists but can't be decoded is an error instead, never taken
  // for an absent one.
  if (!*v) return OptLogId{};
  auto id = decode_log_id(**v);
  if (!id) return serial_fail(id.error());
  return OptLogId{*id};
}

std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, RuvelError>
LogStore::first_last_index() const {
  // Both scans share this transaction, so the two ends belong to the same view of the log. Each
  // stops at its first row, which keeps the cost independent of the log's length. Rows 5 to 9 give
  // {5, 9}, and a single row 5 gives {5, 5}.
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  auto t = txn->open_plain(kLogTable);
  if (!t) return kv_fail(t);
  std::optional<std::uint64_t> first, last;
  auto all = kv::Bound::unbounded();
  auto r = t->range(all, all, [&](ByteView k, ByteView) {
    first = index_from_key(k);
    return false;
  });
  if (!r) return kv_fail(r);
  if (!first) return std::nullopt;
  r = t->range(
      all, all,
      [&](ByteView k, ByteView) {
        last = index_from_key(k);
        return false;
      },
      kv::Order::Descending);
  if (!r) return kv_fail(r);
  return std::pair{*first, last.value_or(*first)};
}

// Decodes the whole log and lets each later membership replace the earlier one, so it relies on
// for_each visiting rows in ascending order. The cost grows with the log, and one undecodable
// entry fails the call even if a membership was already found.
std::expected<std::optional<Membership>, RuvelError> LogStore::last_membership_in_log() const {
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  auto t = txn->open_plain(kLogTable);
  if (!t) return kv_fail(t);
  std::optional<Membership> last;
  // The callback can only say whether to go on, so a decoding error is carried out through this
  // variable and checked after the scan.
  std::optional<SerialError> bad;
  auto r = t->for_each([&](ByteView, ByteView v) {
    auto e = decode_entry(v);
    if (!e) {
      bad = e.error();
      return false;
    }
    // Copied out, since the pointer refers into the entry that ends with this callback.
    if (const Membership* m = e->membership()) last = *m;
    return true;
  });
  if (!r) return kv_fail(r);
  if (bad) return serial_fail(*bad);
  return last;
}

// Removes rows up to and including the index but leaves the marker alone. purge_upto uses it for
// the early pieces and must finish with commit_purge.
std::expected<void, RuvelError> LogStore::remove_upto(std::uint64_t index) const {
  auto txn = db_->begin_write(kv::Durability::None);
  if (!txn) return kv_fail(txn);
  auto rows = txn->open_plain(kLogTable);
  if (!rows) return kv_fail(rows);
  const auto hi = log_key(index);
  auto removed = remove_range(*rows, kv::Bound::unbounded(), kv::Bound::included(key_view(hi)));
  if (!removed) return kv_fail(removed);
  if (auto c = txn->commit(); !c) return kv_fail(c);
  return {};
}

// Removes rows up to and including upto and raises the marker in one transaction, so neither is
// committed without the other. The result tells whether the marker moved. With a stored marker at
// 40, a request for 35 or 40 changes nothing and gives false; 50 removes rows through 50 and gives
// true. The log needn't reach upto: the marker is raised even if no row was there.
std::expected<bool, RuvelError> LogStore::commit_purge(const LogId& upto,
                                                      kv::Durability durability) const {
  const Bytes marker = encode_log_id(upto);
  auto txn = db_->begin_write(durability);
  if (!txn) return kv_fail(txn);
  auto meta = txn->open_plain(kLogMetaTable);
  if (!meta) return kv_fail(meta);
  auto stored = meta->get(as_bytes(kLastPurgedKey));
  if (!stored) return kv_fail(stored);
  if (*stored) {
    auto prev = decode_log_id(**stored);
    if (!prev) return serial_fail(prev.error());
    // Keeps the marker from moving backwards. Only the index is compared, not the rest of the id.
    if (prev->index >= upto.index) return false;  // dropping the transaction abandons it
  }
  auto rows = txn->open_plain(kLogTable);
  if (!rows) return kv_fail(rows);
  const auto hi = log_key(upto.index);
  auto removed = remove_range(*rows, kv::Bound::unbounded(), kv::Bound::included(key_view(hi)));
  if (!removed) return kv_fail(removed);
  log::debug(kLogStoreTarget, "purged raft log entries",
             {{"upto", upto.index}, {"removed", static_cast<std::uint64_t>(*removed)}});
  if (auto r = meta->insert(as_bytes(kLastPurgedKey), marker); !r) return kv_fail(r);
  if (auto c = txn->commit(); !c) return kv_fail(c);
  return true;
}

// Unlike purge_upto, this neither consults durable_ nor splits the removal, so the caller must be
// sure the snapshot covers everything up to last. A marker already at or past it counts as
// success.
std::expected<void, RuvelError> LogStore::record_installed_snapshot(const LogId& last) const {
  auto raised = commit_purge(last);
  if (!raised) return std::unexpected(std::move(raised.error()));
  if (*raised)
    log::info(kLogStoreTarget, "recorded installed snapshot's log boundary", {{"upto", last.index}});
  return {};
}

std::expected<void, RuvelError> LogStore::reset_log() const {
  auto txn = db_->begin_write(kv::Durability::Immediate);
  if (!txn) return kv_fail(txn);
  auto rows = txn->open_plain(kLogTable);
  if (!rows) return kv_fail(rows);
  auto removed = remove_range(*rows, kv::Bound::unbounded(), kv::Bound::unbounded());
  if (!removed) return kv_fail(removed);
  auto meta = txn->open_plain(kLogMetaTable);
  if (!meta) return kv_fail(meta);
  // The vote is left in place on purpose: a raft node that forgot its vote could vote twice in the
  // same term.
  for (auto key : {kLastPurgedKey, kCommittedKey})
    if (auto r = meta->remove(as_bytes(key)); !r) return kv_fail(r);
  if (auto c = txn->commit(); !c) return kv_fail(c);
  return {};
}

// The batch commits as a whole or not at all, and is durable on success. Gaps and order among the
// indexes aren't checked here.
std::expected<void, RuvelError> LogStore::put_entries(std::span<const Entry> entries) const {
  auto txn = db_->begin_write(kv::Durability::Immediate);
  if (!txn) return kv_fail(txn);
  auto rows = txn->open_plain(kLogTable);
  if (!rows) return kv_fail(rows);
  SerialWriter w;
  for (const Entry& e : entries) {
    // A fresh writer per entry, or each row would also contain the bytes of the entries before it.
    w = SerialWriter{};
    write_entry(w, e);
    const auto key = log_key(e.log_id.index);
    if (auto r = rows->insert(key_view(key), w.data()); !r) return kv_fail(r);
  }
  if (auto c = txn->commit(); !c) return kv_fail(c);
  return {};
}

// The range is half-open, and indexes without a row are skipped silently. With rows 7 to 12,
// reading from 5 to 10 gives entries 7, 8 and 9, so a caller that needs a full run must check what
// it received.
std::expected<std::vector<Entry>, RuvelError> LogStore::read_range(std::uint64_t start,
                                                                   std::uint64_t end) const {
  std::vector<Entry> out;
  if (start >= end) return out;
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  auto t = txn->open_plain(kLogTable);
  if (!t) return kv_fail(t);
  const auto lo = log_key(start);
  const auto hi = log_key(end);
  std::optional<SerialError> bad;
  auto r = t->range(kv::Bound::included(key_view(lo)), kv::Bound::excluded(key_view(hi)),
                    [&](ByteView, ByteView v) {
                      auto e = decode_entry(v);
                      if (!e) {
                        bad = e.error();
                        return false;
                      }
                      out.push_back(std::move(*e));
                      return true;
                    });
  if (!r) return kv_fail(r);
  if (bad) return serial_fail(*bad);
  return out;
}

// Removes the row at index too: from rows 5 to 10, index 8 leaves 5 to 7.
std::expected<void, RuvelError> LogStore::remove_from(std::uint64_t index) const {
  auto txn = db_->begin_write(kv::Durability::Immediate);
  if (!txn) return kv_fail(txn);
  auto rows = txn->open_plain(kLogTable);
  if (!rows) return kv_fail(rows);
  const auto lo = log_key(index);
  auto removed = remove_range(*rows, kv::Bound::included(key_view(lo)), kv::Bound::unbounded());
  if (!removed) return kv_fail(removed);
  if (auto c = txn->commit(); !c) return kv_fail(c);
  return {};
}

// ---- the engine's log storage ----

StorageResult<LogState> LogStore::log_state() {
  auto marker = purged();
  if (!marker) return std::unexpected(read_io(marker.error()));
  // The last id starts as the marker, so a log whose rows are all purged still reports its
  // position. With the marker at 50 and no rows, last is 50; with rows up to 60 it becomes 60.
  LogState state{*marker, *marker};

  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(read_io(from_kv(txn.error())));
  auto t = txn->open_plain(kLogTable);
  if (!t) return std::unexpected(read_io(from_kv(t.error())));
  // Two layers: the outer one is empty when the log has no rows, the inner one holds either the
  // entry or its decoding error.
  std::optional<Decoded<Entry>> last;
  auto all = kv::Bound::unbounded();
  auto r = t->range(
      all, all,
      [&](ByteView, ByteView v) {
        last = decode_entry(v);
        return false;
      },
      kv::Order::Descending);
  if (!r) return std::unexpected(read_io(from_kv(r.error())));
  if (last) {
    if (!*last) return std::unexpected(read_io(serialization_error(last->error())));
    state.last_log_id = (*last)->log_id;
  }
  return state;
}

StorageResult<std::vector<Entry>> LogStore::read_entries(std::uint64_t start, std::uint64_t end) {
  auto r = read_range(start, end);
  if (!r) return std::unexpected(read_io(r.error()));
  return std::move(*r);
}

StorageResult<std::vector<Entry>> LogStore::read_entries_inclusive(std::uint64_t start,
                                                                   std::uint64_t end) {
  // Adding one to the largest index would wrap to 0 and make the range empty. The end stays put
  // there, so the range stops just short of that index.
  const std::uint64_t past = end == UINT64_MAX ? end : end + 1;
  return read_entries(start, past);
}

StorageResult<std::optional<Vote>> LogStore::read_vote() {
  auto v = get_meta(kVoteKey);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<Vote>{};
  auto vote = decode_vote(**v);
  if (!vote) return std::unexpected(read_io(serialization_error(vote.error())));
  return std::optional<Vote>{*vote};
}

StorageResult<void> LogStore::save_vote(const Vote& vote) {
  return put_meta(kVoteKey, encode_vote(vote));
}

StorageResult<OptLogId> LogStore::read_committed() {
  auto v = get_meta(kCommittedKey);
  if (!v) return std::unexpected(std::move(v.error()));
  // A key never written and a stored empty id give the caller the same answer.
  if (!*v) return OptLogId{};
  auto id = decode_opt_log_id(**v);
  if (!id) return std::unexpected(read_io(serialization_error(id.error())));
  return *id;
}

StorageResult<void> LogStore::save_committed(const OptLogId& committed) {
  // Not flushed: the next durable write carries it to the disk. A committed log id that a power
  // loss takes back only costs the restart some work: the engine learns it again.
  auto r = write_meta(kCommittedKey, encode_opt_log_id(committed), kv::Durability::None);
  if (!r) return std::unexpected(write_io(r.error()));
  return {};
}

StorageResult<void> LogStore::append(std::vector<Entry> entries, LogFlushed flushed) {
  auto r = put_entries(entries);
  if (!r) return std::unexpected(write_io(r.error()));
  // Runs on the calling thread, before append returns and after the durable commit, so the entries
  // are on disk when the engine hears of it. On failure the callback isn't called, and the
  // returned error is the only report.
  if (flushed) flushed(StorageResult<void>{});
  return {};
}

StorageResult<void> LogStore::truncate(const LogId& since) {
  // Only the index counts, and the entry at since goes as well. The marker and the committed id
  // stay as they are.
  auto r = remove_from(since.index);
  if (!r) return std::unexpected(write_io(r.error()));
  return {};
}

StorageResult<void> LogStore::purge_upto(const LogId& upto) {
  const OptLogId durable = durable_.get();
  LogId target = upto;
  // Entries not yet durably applied may be needed for replay after a restart, so without a known
  // applied index nothing is removed. Declining is still a success to the engine.
  if (!durable) {
    log::warn(kLogStoreTarget, "log purge declined: no durable applied index yet",
              {{"requested", upto.index}});
    return {};
  }
  if (durable->index < upto.index) {
    log::warn(kLogStoreTarget, "log purge clamped to the durable applied index",
              {{"requested", upto.index}, {"durable_applied", durable->index}});
    // For a request of 100 with 80 durably applied, the purge ends at 80.
    target = *durable;
  }
  // A bounded number of rows per transaction, the marker with the last: the appends that wait
  // for the log's write lock wait for one piece, not for the whole purge. A crash in between
  // leaves a log that starts above its marker, with a gap only below the applied index.
  auto range = first_last_index();
  if (!range) return std::unexpected(write_io(range.error()));
  if (*range) {
    // The strict comparison leaves the final piece to commit_purge, which writes the marker with
    // it. If the limit were 100, with first 1 and target 250, the loop would remove through 100
    // and 200, and commit_purge the remaining 201 to 250. A target within the first piece skips
    // the loop.
    for (std::uint64_t end = (*range)->first + kPurgeRowsPerCommit - 1; end < target.index;
         end += kPurgeRowsPerCommit) {
      if (auto r = remove_upto(end); !r) return std::unexpected(write_io(r.error()));
    }
  }
  // Not flushed: should a power loss undo it, the returning rows are already applied and a later
  // purge can remove them again.
  auto r = commit_purge(target, kv::Durability::None);
  if (!r) return std::unexpected(write_io(r.error()));
  return {};
}

// The reader is a separate LogStore copied from this one, not a reference to it.
std::unique_ptr<RaftLogReader> LogStore::reader() { return std::make_unique<LogStore>(*this); }

}  // namespace ruvel::raft
