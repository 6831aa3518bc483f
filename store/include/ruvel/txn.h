// A transaction of the relational store: stages inserts, upserts, removals (with what their
// foreign keys demand) and table creations as a write set, checking rows, keys and constraints
// against the committed store and against what it has staged itself. It never writes the store;
// the write set leaves it through into_write_set.
//
// A failed operation may leave part of its work staged; callers roll back to a savepoint taken
// before it, or drop the transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvel/catalog.h"
#include "ruvel/entity.h"
#include "ruvel/error.h"
#include "ruvel/store.h"
#include "ruvel/types.h"
#include "ruvel/writeset.h"

namespace ruvel {

// The deepest chain of cascading removals below the removed row.
inline constexpr std::uint32_t kMaxCascadeDepth = 64;

// A point to roll a transaction back to. Savepoints nest: rolling back to one discards every
// later savepoint.
class Savepoint {
 private:
  friend class Txn;
  std::size_t ops_len = 0;
  std::size_t undo_len = 0;
};

class Txn {
 public:
  // Takes a copy of the store's live catalog; every table lookup of the transaction uses it.
  explicit Txn(Store store);

  // ConstraintViolation "table {} already exists" when the transaction's catalog has the name.
  std::expected<void, RuvelError> create_table(TableDef def);
  // DuplicateKey when the primary key is staged or stored already.
  std::expected<void, RuvelError> insert(std::string_view table, Row row);
  // Replaces an existing row, staging the removal of its index entries first.
  std::expected<void, RuvelError> upsert(std::string_view table, Row row);
  // Removes the row of E's table whose one TEXT primary-key value is `id`, with the rows that
  // cascading foreign keys reach; an absent row stages nothing.
  template <Entity E>
  std::expected<void, RuvelError> remove(std::string_view id) {
    const std::vector<Value> pk{Value::Text(std::string(id))};
    return delete_cascade(E::TABLE, pk, 0);
  }

  Savepoint savepoint() const;
  void rollback_to(Savepoint savepoint);

  WriteSet into_write_set() &&;
  // The operations staged so far, in order.
  std::span<const WriteOp> staged() const { return ops_; }

 private:
  using OverlayKey = std::pair<std::string, Bytes>;  // (key-value table name, key)

  struct Undo {
    enum class Kind : std::uint8_t { WrittenAdded, UniqueAdded, UniqueRemoved, PendingSet };
    Kind kind;
    OverlayKey key;
    std::optional<std::optional<Row>> previous;  // PendingSet: the entry it replaced, if any
  };

  std::expected<void, RuvelError> validate_row(const TableDef& def, const Row& row) const;
  std::expected<void, RuvelError> check_foreign_keys(const TableDef& def, const Row& row) const;
  std::expected<Bytes, RuvelError> encode_pk(const std::vector<std::string>& pk,
                                             const Row& row) const;
  std::expected<std::optional<Row>, RuvelError> current_row(std::string_view table,
                                                            const std::string& row_table_name,
                                                            const Bytes& key) const;
  std::expected<void, RuvelError> stage_index_puts(const TableDef& def, const Bytes& pk,
                                                   const Row& row);
  std::expected<void, RuvelError> stage_index_deletes(const TableDef& def, const Bytes& pk,
                                                      const Row& old_row);
  std::expected<void, RuvelError> delete_cascade(std::string_view table,
                                                 std::span<const Value> pk_values,
                                                 std::uint32_t depth);
  std::expected<const TableDef*, RuvelError> lookup(std::string_view table) const;
  std::expected<void, RuvelError> stage_row(std::string_view table, Row row, bool replace);

  void add_written(OverlayKey key);
  void add_unique(OverlayKey key);
  void remove_unique(const OverlayKey& key);
  void set_pending(OverlayKey key, std::optional<Row> row);

  WriteSet ops_;
  Store store_;
  Catalog catalog_;
  std::set<OverlayKey> written_keys_;
  std::set<OverlayKey> unique_keys_;
  std::map<OverlayKey, std::optional<Row>> pending_rows_;
  // Changes to the three overlays since the transaction began, so that a savepoint costs nothing
  // and a rollback undoes exactly what followed it.
  std::vector<Undo> undo_;
};

}  // namespace ruvel
