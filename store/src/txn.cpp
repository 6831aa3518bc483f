/*
 * Stages table changes as an ordered list in ops_, which into_write_set hands out at the end. Each
 * row operation finds its table in a catalog snapshot, checks constraints, then queues the row
 * write together with its index writes. Staged changes are not in the store yet, so three overlays
 * record written keys, claimed unique keys and pending rows. Overlay changes are logged in undo_,
 * which lets rollback_to return ops_ and the overlays to a savepoint. An operation that fails may
 * leave part of its work staged until such a rollback.
 */
#include "ruvel/txn.h"

#include <algorithm>

#include "ruvel/codec.h"

namespace ruvel {

namespace {

template <class T>
using Result = std::expected<T, RuvelError>;

// The final return covers a value outside the enumerators: validate_row compares only non-null
// values, so Kind::Null makes such a column fail as a type mismatch.
Value::Kind value_kind_of(ColumnType ty) {
  switch (ty) {
    case ColumnType::Int: return Value::Kind::Int;
    case ColumnType::Text: return Value::Kind::Text;
    case ColumnType::Bool: return Value::Kind::Bool;
    case ColumnType::Timestamp: return Value::Kind::Timestamp;
    case ColumnType::Blob: return Value::Kind::Blob;
  }
  return Value::Kind::Null;
}

// The row's value of the column, or Null when the row has none.
Value value_or_null(const Row& row, std::string_view column) {
  auto it = row.find(column);
  return it != row.end() ? it->second : Value::Null();
}

bool absent_or_null(const Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() || it->second.is_null();
}

// A missing column and an explicit null give the same key, so a later delete computes the same
// bytes as the put did. The order of columns is part of the key.
Result<Bytes> index_key_of(const std::vector<std::string>& columns, const Row& row) {
  std::vector<Value> values;
  values.reserve(columns.size());
  for (const auto& c : columns) values.push_back(value_or_null(row, c));
  return encode_key(values);
}

RuvelError violation(std::string message) {
  return RuvelError::ConstraintViolation{std::move(message)};
}

}  // namespace

// catalog_ reads store_, not the moved-from parameter, so the class must declare store_ before
// catalog_.
Txn::Txn(Store store) : store_(std::move(store)), catalog_(store_.catalog_snapshot()) {}

// ---------------------------------------------------------------------------------------------
// Overlays

void Txn::add_written(OverlayKey key) {
  // Logs only a real insertion. If a repeated key were logged too, rolling back to a savepoint
  // between the two writes would erase the key that the first write still needs.
  auto [it, inserted] = written_keys_.insert(std::move(key));
  if (inserted) undo_.push_back({Undo::Kind::WrittenAdded, *it, std::nullopt});
}

void Txn::add_unique(OverlayKey key) {
  auto [it, inserted] = unique_keys_.insert(std::move(key));
  if (inserted) undo_.push_back({Undo::Kind::UniqueAdded, *it, std::nullopt});
}

void Txn::remove_unique(const OverlayKey& key) {
  // A key held only by the store is absent from the overlay, so nothing is logged and a rollback
  // will not add it by mistake.
  if (unique_keys_.erase(key) > 0) undo_.push_back({Undo::Kind::UniqueRemoved, key, std::nullopt});
}

// Two levels of optional are in play. An inner nullopt is a row deleted in this transaction; an
// outer nullopt in the undo record means the key had no entry at all. Insert then delete of one
// row logs first "no entry", then the inserted row.
void Txn::set_pending(OverlayKey key, std::optional<Row> row) {
  auto it = pending_rows_.find(key);
  if (it == pending_rows_.end()) {
    undo_.push_back({Undo::Kind::PendingSet, key, std::nullopt});
    pending_rows_.emplace(std::move(key), std::move(row));
    return;
  }
  undo_.push_back({Undo::Kind::PendingSet, key, std::optional<std::optional<Row>>(std::move(it->second))});
  it->second = std::move(row);
}

Savepoint Txn::savepoint() const {
  Savepoint sp;
  sp.ops_len = ops_.size();
  sp.undo_len = undo_.size();
  return sp;
}

void Txn::rollback_to(Savepoint sp) {
  if (ops_.size() > sp.ops_len) ops_.resize(sp.ops_len);
  // Newest first, because records for one key build on each other: after insert and delete, the
  // first step restores the inserted row and the second erases the entry. The opposite order would
  // leave the row pending.
  while (undo_.size() > sp.undo_len) {
    Undo& u = undo_.back();
    switch (u.kind) {
      case Undo::Kind::WrittenAdded: written_keys_.erase(u.key); break;
      case Undo::Kind::UniqueAdded: unique_keys_.erase(u.key); break;
      case Undo::Kind::UniqueRemoved: unique_keys_.insert(std::move(u.key)); break;
      case Undo::Kind::PendingSet:
        if (u.previous)
          pending_rows_[u.key] = std::move(*u.previous);
        else
          pending_rows_.erase(u.key);
        break;
    }
    undo_.pop_back();
  }
}

WriteSet Txn::into_write_set() && { return std::move(ops_); }

// ---------------------------------------------------------------------------------------------
// Shared steps

Result<const TableDef*> Txn::lookup(std::string_view table) const {
  const TableDef* def = catalog_.find(table);
  if (def == nullptr) return std::unexpected(RuvelError::UnknownTable{std::string(table)});
  return def;
}

// Names are checked first, then each declared column. A nullable column may be absent or null; the
// type check applies only to values that are present.
Result<void> Txn::validate_row(const TableDef& def, const Row& row) const {
  for (const auto& [name, value] : row) {
    if (def.column(name) == nullptr) return std::unexpected(RuvelError::UnknownColumn{def.name, name});
  }
  for (const ColumnDef& col : def.columns) {
    auto it = row.find(col.name);
    if (it == row.end() || it->second.is_null()) {
      if (col.not_null) return std::unexpected(RuvelError::NotNull{col.name});
      continue;
    }
    if (it->second.kind() != value_kind_of(col.ty))
      return std::unexpected(RuvelError::TypeMismatch{col.name, type_name(col.ty), it->second.type_name()});
  }
  return {};
}

Result<void> Txn::check_foreign_keys(const TableDef& def, const Row& row) const {
  for (const ForeignKey& fk : def.foreign_keys) {
    auto it = row.find(fk.column);
    if (it == row.end() || it->second.is_null()) continue;
    if (!catalog_.contains(fk.ref_table))
      return std::unexpected(RuvelError::UnknownTable{fk.ref_table});
    auto key = encode_key(std::span<const Value>(&it->second, 1));
    if (!key) return std::unexpected(std::move(key.error()));
    std::string ref_rows = row_table(fk.ref_table);
    // A parent written earlier in this transaction is not in the store yet, so the overlay is
    // asked first. This lets a parent and its child be inserted together, parent first.
    if (written_keys_.contains(OverlayKey{ref_rows, *key})) continue;
    auto stored = store_.get_encoded(ref_rows, *key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored)
      return std::unexpected(violation("foreign key " + def.name + "." + fk.column +
                                       " references a missing row in " + fk.ref_table));
  }
  return {};
}

Result<Bytes> Txn::encode_pk(const std::vector<std::string>& pk, const Row& row) const {
  std::vector<Value> values;
  values.reserve(pk.size());
  for (const auto& name : pk) {
    auto it = row.find(name);
    // Key columns must have a value even when their definition does not say not_null.
    if (it == row.end() || it->second.is_null()) return std::unexpected(RuvelError::NotNull{name});
    values.push_back(it->second);
  }
  return encode_key(values);
}

// Gives an error, a row, or nullopt for no row. A pending entry wins over the store even when it
// is nullopt, so a row deleted here stays hidden although the store still has it.
Result<std::optional<Row>> Txn::current_row(std::string_view table, const std::string& row_table_name,
                                            const Bytes& key) const {
  if (auto it = pending_rows_.find(OverlayKey{row_table_name, key}); it != pending_rows_.end())
    return it->second;
  auto stored = store_.full_row(table, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<Row>{};
  return std::optional<Row>(to_row(std::move(**stored)));
}

Result<void> Txn::stage_index_puts(const TableDef& def, const Bytes& pk, const Row& row) {
  for (const IndexDef& index : def.indexes) {
    auto key = index_key_of(index.columns, row);
    if (!key) return std::unexpected(std::move(key.error()));
    std::string name = index_table(def.name, index.name);
    if (!index.unique) {
      ops_.push_back({WriteOp::MultiPut{std::move(name), std::move(*key), pk}});
      continue;
    }
    // A unique index holds no entry for a row with a missing value in its columns.
    if (std::any_of(index.columns.begin(), index.columns.end(),
                    [&](const auto& c) { return absent_or_null(row, c); }))
      continue;
    auto stored = store_.get_encoded(name, *key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A stored entry that points to this same pk is no conflict: an upsert that keeps its unique
    // value finds its own old entry. The overlay has no pk to compare, so stage_row must run
    // stage_index_deletes first to drop the row's earlier claim.
    if ((*stored && **stored != pk) || unique_keys_.contains(OverlayKey{name, *key}))
      return std::unexpected(violation("unique index " + index.name + " violated on table " + def.name));
    add_unique(OverlayKey{name, *key});
    ops_.push_back({WriteOp::Put{std::move(name), std::move(*key), pk}});
  }
  return {};
}

// Needs the row as it was before the change, since the keys to remove come from the old values.
// Rows with a null in a unique index are skipped, matching the puts.
Result<void> Txn::stage_index_deletes(const TableDef& def, const Bytes& pk, const Row& old_row) {
  for (const IndexDef& index : def.indexes) {
    auto key = index_key_of(index.columns, old_row);
    if (!key) return std::unexpected(std::move(key.error()));
    std::string name = index_table(def.name, index.name);
    if (!index.unique) {
      ops_.push_back({WriteOp::MultiDelete{std::move(name), std::move(*key), pk}});
      continue;
    }
    if (std::any_of(index.columns.begin(), index.columns.end(),
                    [&](const auto& c) { return absent_or_null(old_row, c); }))
      continue;
    remove_unique(OverlayKey{name, *key});
    ops_.push_back({WriteOp::Delete{std::move(name), std::move(*key)}});
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Operations

Result<void> Txn::create_table(TableDef def) {
  if (catalog_.contains(def.name))
    return std::unexpected(violation("table " + def.name + " already exists"));
  // Updating the catalog copy lets later operations in this transaction find the new table. It
  // must come before the move of def below.
  catalog_.upsert(def);
  ops_.push_back({WriteOp::CreateTable{std::move(def)}});
  return {};
}

Result<void> Txn::insert(std::string_view table, Row row) { return stage_row(table, std::move(row), false); }

Result<void> Txn::upsert(std::string_view table, Row row) { return stage_row(table, std::move(row), true); }

Result<void> Txn::stage_row(std::string_view table, Row row, bool replace) {
  auto found = lookup(table);
  if (!found) return std::unexpected(std::move(found.error()));
  // A copy, so the definition does not depend on the pointer into catalog_ staying valid.
  const TableDef def = **found;
  if (auto r = validate_row(def, row); !r) return r;
  if (auto r = check_foreign_keys(def, row); !r) return r;
  auto key = encode_pk(def.pk, row);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string rows = row_table(def.name);

  if (replace) {
    auto old = current_row(table, rows, *key);
    if (!old) return std::unexpected(std::move(old.error()));
    // With no old row, an upsert goes on like an insert. Otherwise the old index entries are
    // queued for deletion before the new ones are put, so a value that did not change ends up
    // present.
    if (*old) {
      if (auto r = stage_index_deletes(def, *key, **old); !r) return r;
    }
  } else {
    // Both places are checked because a key inserted earlier in this transaction exists only in
    // the overlay.
    if (written_keys_.contains(OverlayKey{rows, *key}))
      return std::unexpected(RuvelError::DuplicateKey{std::string(table)});
    auto stored = store_.get_encoded(rows, *key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::unexpected(RuvelError::DuplicateKey{std::string(table)});
  }

  auto encoded = encode_row(def, row);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  add_written(OverlayKey{rows, *key});
  ops_.push_back({WriteOp::Put{rows, *key, std::move(*encoded)}});
  if (auto r = stage_index_puts(def, *key, row); !r) return r;
  set_pending(OverlayKey{std::move(rows), std::move(*key)}, std::move(row));
  return {};
}

Result<void> Txn::delete_cascade(std::string_view table, std::span<const Value> pk_values,
                                 std::uint32_t depth) {
  // A row is marked deleted only after its children, so rows that reference each other in a cycle
  // keep finding one another present. This limit ends that recursion.
  if (depth > kMaxCascadeDepth) return std::unexpected(violation("cascade delete too deep (cycle?)"));
  auto found = lookup(table);
  if (!found) return std::unexpected(std::move(found.error()));
  const TableDef def = **found;
  std::string rows = row_table(def.name);
  auto key = encode_key(pk_values);
  if (!key) return std::unexpected(std::move(key.error()));
  auto current = current_row(table, rows, *key);
  if (!current) return std::unexpected(std::move(current.error()));
  // A missing row is a success. This also covers a row reached by two cascade paths: the second
  // visit finds the pending nullopt and queues nothing.
  if (!*current) return {};

  for (const auto& [child, fk] : catalog_.children_of(table)) {
    auto child_found = lookup(child);
    if (!child_found) return std::unexpected(std::move(child_found.error()));
    const TableDef child_def = **child_found;
    // Only an index on exactly the foreign key column will do, because its key is then the
    // encoding of that single value, the same bytes as a one-column parent key.
    auto index = std::find_if(child_def.indexes.begin(), child_def.indexes.end(), [&](const IndexDef& i) {
      return i.columns.size() == 1 && i.columns[0] == fk.column;
    });
    if (index == child_def.indexes.end())
      return std::unexpected(violation("no index on foreign key column " + child + "." + fk.column));

    const std::string index_name = index_table(child, index->name);
    std::vector<Bytes> referencing;
    // A unique index maps a key to at most one pk, while the other kind can list several; both end
    // up in one list.
    if (index->unique) {
      auto pk = store_.get_encoded(index_name, *key);
      if (!pk) return std::unexpected(std::move(pk.error()));
      if (*pk) referencing.push_back(std::move(**pk));
    } else {
      auto pks = store_.index_pks(index_name, *key);
      if (!pks) return std::unexpected(std::move(pks.error()));
      referencing = std::move(*pks);
    }

    // Types follow the order of the child's pk columns, as encode_pk does, so the stored bytes
    // decode back into values for the recursive call.
    std::vector<ColumnType> types;
    for (const auto& name : child_def.pk) {
      const ColumnDef* col = child_def.column(name);
      if (col == nullptr) return std::unexpected(RuvelError::UnknownColumn{child_def.name, name});
      types.push_back(col->ty);
    }
    std::vector<std::vector<Value>> referencing_values;
    for (const Bytes& pk : referencing) {
      auto values = decode_key(pk, types);
      if (!values) return std::unexpected(std::move(values.error()));
      referencing_values.push_back(std::move(*values));
    }

    // Earlier children in the loop may already have queued cascaded deletes when a restriction
    // stops the operation.
    if (fk.on_delete == OnDelete::Restrict) {
      if (!referencing_values.empty())
        return std::unexpected(violation("delete of " + std::string(table) + " restricted: " + child +
                                         " still references it"));
      continue;
    }
    for (const auto& values : referencing_values) {
      if (auto r = delete_cascade(child, values, depth + 1); !r) return r;
    }
  }

  // Runs after the loop, so deletes of children are queued ahead of their parent's.
  if (auto r = stage_index_deletes(def, *key, **current); !r) return r;
  ops_.push_back({WriteOp::Delete{rows, *key}});
  set_pending(OverlayKey{std::move(rows), std::move(*key)}, std::nullopt);
  return {};
}

}  // namespace ruvel
