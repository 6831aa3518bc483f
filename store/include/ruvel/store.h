// The store file: the relational store's tables, indexes, catalog and meta rows as key-value
// tables of one file, the reads over them, applied write sets, durable checkpoints, and the
// consistent dumps and restores that serve as Raft snapshots.
//
// Layout: "_ruvel_catalog" (table name -> compact JSON definition), "t:{table}" (encoded primary
// key -> encoded row), "i:{table}:{index}" (encoded index key -> encoded primary key; a plain
// table for a unique index, a multimap for a non-unique one), "_ruvel_meta" (meta key -> bytes).
// An absent table reads as an empty one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvel/bytes.h"
#include "ruvel/catalog.h"
#include "ruvel/error.h"
#include "ruvel/kv.h"
#include "ruvel/types.h"
#include "ruvel/writeset.h"

namespace ruvel {

namespace detail {
struct GroupSpec;
struct GroupSummary;
}  // namespace detail

inline constexpr std::string_view kCatalogTable = "_ruvel_catalog";
inline constexpr std::string_view kMetaTable = "_ruvel_meta";
inline constexpr std::string_view kDurableCkptKey = "_durable_ckpt";

// A row as the reads return it: the non-key columns in declared order, then the primary-key
// columns in primary-key order.
using FullRow = std::vector<std::pair<std::string, Value>>;
// (encoded primary key, full row)
using KeyedRow = std::pair<Bytes, FullRow>;
// (meta key, value)
using MetaRow = std::pair<std::string, Bytes>;
using Bound = kv::Bound;

// Collects the pairs of a full row into a Row.
Row to_row(FullRow pairs);

// A copy of the catalog rows and row tables of a store file, without index tables and meta rows.
struct StoreDump {
  struct Table {
    std::string name;  // the key-value table's full name
    std::vector<std::pair<Bytes, Bytes>> pairs;  // ascending key order

    bool operator==(const Table&) const = default;
  };
  std::vector<Table> tables;

  // Table count, then per table its name, pair count and each key and value (varint form).
  Bytes serialize() const;
  // The whole input must be one dump; anything else is Serialization.
  static std::expected<StoreDump, RuvelError> decode(ByteView bytes);

  bool operator==(const StoreDump&) const = default;
};

// Opens the key-value database in the file, creating it (mode 0600) when absent. While another
// handle holds the file it retries every 10 ms, 100 times, then returns the last attempt's result.
std::expected<std::shared_ptr<kv::Database>, RuvelError> open_database(
    const std::filesystem::path& path, const kv::Options& options = {});

// The catalog recorded in "_ruvel_catalog" (empty when the table is absent).
std::expected<Catalog, RuvelError> load_catalog(kv::Database& db);

// encode_key of the index's columns taken from the row (Null for a column the row lacks).
std::expected<Bytes, RuvelError> index_key_for(const IndexDef& index, const FullRow& row);

// The handle of an open store file. Copies share the database and the live catalog.
//
// Reads each run in their own read transaction and never wait for the writer. The write
// operations (apply_write_set, put_meta, checkpoint_reading, restore) run as the file's one
// write transaction and wait for each other.
class Store {
 public:
  static std::expected<Store, RuvelError> open(const std::filesystem::path& path,
                                               const kv::Options& options = {});

  // Reads. A missing key-value table reads as empty; a relational table that the live catalog
  // does not hold is UnknownTable.
  std::expected<std::optional<Bytes>, RuvelError> get_encoded(std::string_view kv_table,
                                                              ByteView key) const;
  std::expected<std::optional<FullRow>, RuvelError> full_row(std::string_view table,
                                                             ByteView pk) const;
  std::expected<std::vector<KeyedRow>, RuvelError> scan_full_rows(std::string_view table) const;
  std::expected<std::vector<KeyedRow>, RuvelError> scan_range_rows(
      std::string_view table, const Bound& lower, const Bound& upper,
      std::optional<std::size_t> limit) const;
  std::expected<std::vector<Bytes>, RuvelError> index_pks(std::string_view kv_table,
                                                          ByteView index_key) const;

  // Summaries of the rows whose Text column `column` holds `value`, kept in memory and never
  // stored: the first call for a value reads its rows (through a one-column index on `column`
  // when there is one), later calls answer from memory that every applied write set keeps
  // current. A column of another type or none is UnknownColumn.
  //
  // The sum of their Int column `sum_column`; nullopt when it lies outside the signed 64-bit
  // range. For non-negative numbers that is exactly when adding them up one by one overflows.
  std::expected<std::optional<std::int64_t>, RuvelError> group_sum(std::string_view table,
                                                                   std::string_view column,
                                                                   std::string_view value,
                                                                   std::string_view sum_column) const;
  // Their encoded primary keys, ascending.
  std::expected<std::vector<Bytes>, RuvelError> group_keys(std::string_view table,
                                                           std::string_view column,
                                                           std::string_view value) const;

  std::expected<TableDef, RuvelError> table_def(std::string_view table) const;
  bool has_table(std::string_view table) const;
  // The store file.
  const std::filesystem::path& path() const;
  Catalog catalog_snapshot() const;

  // Applies the operations in order and the meta rows in one transaction committed without
  // durability; then adds the created tables to the live catalog. Returns the operation count.
  // On error nothing of the call is in the file.
  std::expected<std::size_t, RuvelError> apply_write_set(const WriteSet& ops,
                                                         std::span<const MetaRow> meta) const;
  // Writes the meta rows durably (creating "_ruvel_meta" even for an empty list).
  std::expected<void, RuvelError> put_meta(std::span<const MetaRow> meta) const;
  // Raises "_durable_ckpt" by one in a commit that is durable when this returns, as is every
  // earlier applied write set, and returns the meta values that commit holds, one per key. The
  // disk is waited for after the write lock is released.
  std::expected<std::vector<std::optional<Bytes>>, RuvelError> checkpoint_reading(
      std::span<const std::string> keys) const;

  // The catalog rows and the row tables of the live catalog's tables, and the meta values, all
  // from one committed state.
  std::expected<std::pair<StoreDump, std::vector<std::optional<Bytes>>>, RuvelError>
  dump_consistent(std::span<const std::string> meta_keys) const;
  // The same dump in StoreDump's byte form, handed to `sink` in pieces as it is read, so that
  // memory does not grow with the store. A sink error ends the dump and is returned.
  using DumpSink = std::function<std::expected<void, RuvelError>(ByteView)>;
  std::expected<std::vector<std::optional<Bytes>>, RuvelError> dump_consistent_to(
      std::span<const std::string> meta_keys, const DumpSink& sink) const;
  // Makes the file hold the dump's tables, every index rebuilt from the rows, and the meta rows,
  // in one durable commit; then replaces the live catalog. On error nothing changes.
  std::expected<void, RuvelError> restore(const StoreDump& dump,
                                          std::span<const MetaRow> meta) const;

  struct Shared;

 private:
  // What a dump meets, in order: the number of tables, then per table its name and pair count
  // followed by its pairs in key order.
  struct DumpVisitor {
    std::function<std::expected<void, RuvelError>(std::size_t tables)> tables;
    std::function<std::expected<void, RuvelError>(std::string_view name, std::uint64_t pairs)> table;
    std::function<std::expected<void, RuvelError>(ByteView key, ByteView value)> pair;
  };
  std::expected<detail::GroupSummary, RuvelError> group_summary(const detail::GroupSpec& spec,
                                                               const std::string& value) const;

  // One read transaction: the catalog table and the live catalog's row tables, then the meta
  // values of the same state.
  std::expected<std::vector<std::optional<Bytes>>, RuvelError> visit_dump(
      std::span<const std::string> meta_keys, const DumpVisitor& visit) const;

  Store(std::shared_ptr<kv::Database> db, std::shared_ptr<Shared> shared)
      : db_(std::move(db)), shared_(std::move(shared)) {}

  std::shared_ptr<kv::Database> db_;
  std::shared_ptr<Shared> shared_;  // the live catalog and its lock
};

}  // namespace ruvel
