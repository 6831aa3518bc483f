// The Raft log store over the Raft log file: table "raft_log" (8-byte big-endian index -> entry)
// and table "raft_meta" ("vote", "committed", "last_purged"). Every write is one durably
// committed transaction, except the purge the engine asks for (see purge_upto) and the save of
// the committed log id; reads each run in their own read transaction and never wait.
//
// A LogStore is two shared handles (the database and the durable applied index); copies share
// both, and a copy serves as the log reader of the replication tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvel/bytes.h"
#include "ruvel/error.h"
#include "ruvel/kv.h"
#include "ruvel/raft/durable.h"
#include "ruvel/raft/storage.h"
#include "ruvel/raft/types.h"

namespace ruvel::raft {

inline constexpr std::string_view kLogTable = "raft_log";
inline constexpr std::string_view kLogMetaTable = "raft_meta";
inline constexpr std::string_view kVoteKey = "vote";
inline constexpr std::string_view kCommittedKey = "committed";
inline constexpr std::string_view kLastPurgedKey = "last_purged";
// Rows a purge removes in one transaction.
inline constexpr std::uint64_t kPurgeRowsPerCommit = 64;
inline constexpr std::string_view kLogStoreTarget = "ruvel::raft::log_store";

// Storage errors of the log as a whole, with the failure's display text.
StorageError read_io(const RuvelError& e);
StorageError write_io(const RuvelError& e);

class LogStore final : public RaftLogStorage {
 public:
  // Opens (creating when absent, mode 0600) the Raft log file and makes sure both tables exist,
  // in one durable commit. The durable applied index starts as a fresh, empty handle.
  static std::expected<LogStore, RuvelError> open(const std::filesystem::path& path,
                                                  const kv::Options& options = {});

  LogStore(const LogStore&) = default;
  LogStore& operator=(const LogStore&) = default;

  // The node shares one durable applied index between the state machine and the log store;
  // install it before the engine starts.
  void set_durable(DurableApplied durable) { durable_ = std::move(durable); }
  const DurableApplied& durable() const { return durable_; }

  // ---- direct operations ----

  // The purge marker.
  std::expected<OptLogId, RuvelError> purged() const;
  // First and last index of the rows in the log, none when it is empty. Values are not decoded.
  std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, RuvelError>
  first_last_index() const;
  // The membership of the last membership-change entry in the log.
  std::expected<std::optional<Membership>, RuvelError> last_membership_in_log() const;
  // Raises the marker to `upto` and removes the rows at or below it; false (and no change) when
  // the stored marker's index is already at or above it.
  std::expected<bool, RuvelError> commit_purge(
      const LogId& upto, kv::Durability durability = kv::Durability::Immediate) const;
  // Removes the rows at or below `index` without flushing; the marker stays.
  std::expected<void, RuvelError> remove_upto(std::uint64_t index) const;
  // commit_purge at an installed snapshot's last log id; not clamped.
  std::expected<void, RuvelError> record_installed_snapshot(const LogId& last) const;
  // Removes every row, the purge marker and the committed log id; the vote stays.
  std::expected<void, RuvelError> reset_log() const;
  // Writes the entries in one durable transaction, replacing rows at the same indexes.
  std::expected<void, RuvelError> put_entries(std::span<const Entry> entries) const;

  // ---- raft_meta primitives ----

  StorageResult<std::optional<Bytes>> get_meta(std::string_view key) const;
  StorageResult<void> put_meta(std::string_view key, ByteView value) const;

  // ---- the engine's log storage ----

  StorageResult<LogState> log_state() override;
  // Half-open [start, end); missing rows are simply absent.
  StorageResult<std::vector<Entry>> read_entries(std::uint64_t start, std::uint64_t end) override;
  // Closed [start, end]; the end saturates.
  StorageResult<std::vector<Entry>> read_entries_inclusive(std::uint64_t start,
                                                           std::uint64_t end);
  StorageResult<std::optional<Vote>> read_vote() override;
  StorageResult<void> save_vote(const Vote& vote) override;
  StorageResult<OptLogId> read_committed() override;
  // An absent committed log id is stored as the single byte 00. Not flushed: the next durable
  // write carries it to disk, and a crash may leave an older one (or none), which the engine's
  // start accepts.
  StorageResult<void> save_committed(const OptLogId& committed) override;
  StorageResult<void> append(std::vector<Entry> entries, LogFlushed flushed) override;
  StorageResult<void> truncate(const LogId& since) override;
  // Purges up to `upto`, clamped to the durable applied index; declined without one. Rows go
  // kPurgeRowsPerCommit to a transaction. Nothing is flushed: the next durable write carries
  // the purge to disk, and a purge lost in a crash leaves entries that are already applied and
  // a lower marker, which is a valid log.
  StorageResult<void> purge_upto(const LogId& upto);
  StorageResult<void> purge(const LogId& upto) override { return purge_upto(upto); }
  std::unique_ptr<RaftLogReader> reader() override;

 private:
  LogStore(std::shared_ptr<kv::Database> db, DurableApplied durable)
      : db_(std::move(db)), durable_(std::move(durable)) {}

  std::expected<std::optional<Bytes>, RuvelError> read_meta(std::string_view key) const;
  std::expected<void, RuvelError> write_meta(
      std::string_view key, ByteView value,
      kv::Durability durability = kv::Durability::Immediate) const;
  std::expected<std::vector<Entry>, RuvelError> read_range(std::uint64_t start,
                                                           std::uint64_t end) const;
  std::expected<void, RuvelError> remove_from(std::uint64_t index) const;

  std::shared_ptr<kv::Database> db_;
  DurableApplied durable_;
};

}  // namespace ruvel::raft
