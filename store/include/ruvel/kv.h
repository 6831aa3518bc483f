// The embedded key-value store under the store file and the Raft log file: named plain tables
// (key -> value) and named multimap tables (key -> ordered set of values) in one file, keys and
// values ordered by unsigned byte-wise comparison (a proper prefix sorts first).
//
// One write transaction at a time per database (a second one waits); any number of read
// transactions, each a consistent snapshot of the last committed state, never waiting for the
// writer. A write transaction commits either durably (on disk when commit returns) or without
// durability (visible at once, on disk with the next durable commit); after a crash the file holds
// at least the state of the last durable commit, and every state it holds is a whole commit.
//
// SQLite in WAL mode serves underneath; nothing SQL-shaped leaves this module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ruvel/bytes.h"

namespace ruvel::kv {

using ruvel::as_bytes;
using ruvel::Bytes;
using ruvel::ByteView;

enum class ErrorKind : std::uint8_t {
  AlreadyOpen,   // another handle (this process or another) holds the file
  NoSuchTable,   // a read transaction opened a table that does not exist
  WrongKind,     // a plain table opened as a multimap or the reverse
  Io,            // the file system refused (create, lock, chmod)
  Storage,       // the engine failed (open, transaction, I/O, corruption, commit)
  Usage,         // a call this layer does not allow (empty table name, write in a read transaction)
};

struct Error {
  ErrorKind kind;
  std::string message;

  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

enum class TableKind : std::uint8_t { Plain, Multimap };

enum class Durability : std::uint8_t {
  None,       // visible at once, reaches the disk with the next durable commit
  Immediate,  // on disk when commit returns; also makes every earlier commit durable
};

// One end of a key range.
struct Bound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  Bytes key;

  static Bound unbounded() { return {}; }
  static Bound included(ByteView k) { return {Kind::Included, Bytes(k.begin(), k.end())}; }
  static Bound excluded(ByteView k) { return {Kind::Excluded, Bytes(k.begin(), k.end())}; }
};

enum class Order : std::uint8_t { Ascending, Descending };

// Called per entry; returning false stops the iteration early. The views are valid only for the
// duration of the call.
using Visitor = std::function<bool(ByteView key, ByteView value)>;

struct Options {
  // Name of a registered SQLite VFS; empty for the default. Tests use it to simulate power loss.
  std::string vfs;
};

class Database;
class Connection;
struct TableSlot;

// A table opened in a transaction; valid while that transaction lives. The mutating calls fail
// with Usage in a read transaction.
class PlainTable {
 public:
  Result<std::optional<Bytes>> get(ByteView key) const;
  // Inserts the pair, replacing any value stored under the key.
  Result<void> insert(ByteView key, ByteView value);
  // Removes the key; an absent key is no error. Returns whether a pair was removed.
  Result<bool> remove(ByteView key);
  // Removes every pair.
  Result<void> clear();
  // The number of pairs.
  Result<std::uint64_t> count() const;
  // Visits the pairs between the bounds in key order.
  Result<void> range(const Bound& lower, const Bound& upper, const Visitor& visit,
                     Order order = Order::Ascending) const;
  Result<void> for_each(const Visitor& visit) const {
    return range(Bound::unbounded(), Bound::unbounded(), visit);
  }

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  PlainTable(Connection* conn, TableSlot* slot, bool writable)
      : conn_(conn), slot_(slot), writable_(writable) {}
  Connection* conn_;
  TableSlot* slot_;
  bool writable_;
};

class MultimapTable {
 public:
  // The values stored under the key, ascending; empty when the key is absent.
  Result<std::vector<Bytes>> get(ByteView key) const;
  // Adds the pair; adding a present pair changes nothing.
  Result<void> insert(ByteView key, ByteView value);
  // Removes the one pair; an absent pair is no error. Returns whether a pair was removed.
  Result<bool> remove(ByteView key, ByteView value);
  Result<void> clear();
  // Visits every (key, value) pair in (key, value) order.
  Result<void> for_each(const Visitor& visit) const;

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  MultimapTable(Connection* conn, TableSlot* slot, bool writable)
      : conn_(conn), slot_(slot), writable_(writable) {}
  Connection* conn_;
  TableSlot* slot_;
  bool writable_;
};

// A snapshot of the last state committed before begin_read returned.
class ReadTxn {
 public:
  ReadTxn(ReadTxn&&) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ~ReadTxn();

  // NoSuchTable when the table does not exist in this snapshot; WrongKind when it is the other
  // kind.
  Result<PlainTable> open_plain(std::string_view name);
  Result<MultimapTable> open_multimap(std::string_view name);

 private:
  friend class Database;
  ReadTxn(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn);
  std::shared_ptr<Database> db_;
  std::unique_ptr<Connection> conn_;
};

// The one write transaction of its database. Dropping it uncommitted discards its changes.
class WriteTxn {
 public:
  WriteTxn(WriteTxn&&) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  ~WriteTxn();

  // Opens the table, creating it empty when absent; WrongKind when it exists as the other kind.
  Result<PlainTable> open_plain(std::string_view name);
  Result<MultimapTable> open_multimap(std::string_view name);
  // Removes the table of that name, whichever its kind, with its contents. Returns whether one
  // existed. Tables opened before from this transaction under that name must be opened again
  // before use, and no iteration of this transaction may be running.
  Result<bool> delete_table(std::string_view name);
  // Ends the transaction; on failure its changes are discarded.
  Result<void> commit();

 private:
  friend class Database;
  WriteTxn(std::shared_ptr<Database> db);
  Result<TableSlot*> open(std::string_view name, TableKind kind);
  std::shared_ptr<Database> db_;
  bool open_ = false;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens the database file, creating it (mode 0600) when absent. Fails with AlreadyOpen while
  // another handle, in this process or another, holds the file; the caller decides whether to
  // retry. Whatever the file holds is forced to disk before this returns, so that what a reader
  // sees after a crash is durable.
  static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path,
                                                const Options& options = {});

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<ReadTxn> begin_read();
  // Waits while another write transaction of this database runs.
  Result<WriteTxn> begin_write(Durability durability = Durability::Immediate);
  // Makes every commit made so far durable, as a durable commit would, without taking the write
  // lock: writers go on while the disk works.
  Result<void> sync_wal();

  const std::filesystem::path& path() const;

  struct Impl;

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  Database();
  void release_reader(std::unique_ptr<Connection> conn);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvel::kv
