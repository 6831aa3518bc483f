/*
 * Keeps typed tables, their indexes and meta rows in a key-value database and answers reads from
 * its snapshots. A cached catalog of table definitions, guarded by a shared mutex, tells how to
 * decode rows. Writes go through one transaction per call, and the catalog and the group views are
 * brought up to date only after it has committed. Group sums and key sets are built from a
 * snapshot on first use and then kept current by the row changes that each write set notes. Dumps
 * carry the catalog and the rows, and a restore builds the indexes anew from them.
 */
#include "ruvel/store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

#include "group_views.h"
#include "ruvel/codec.h"
#include "ruvel/serial.h"

namespace ruvel {

// `mu` guards the catalog only. The group views are used without holding it.
struct Store::Shared {
  mutable std::shared_mutex mu;
  Catalog catalog;
  detail::GroupViews views;
};

namespace {

template <class T>
using Result = std::expected<T, RuvelError>;

// Up to 100 pauses of 10 ms, so opening gives up after roughly one second.
constexpr int kOpenRetries = 100;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(10);

RuvelError from_kv(const kv::Error& e) {
  // I/O errors keep their own kind, so callers can tell a failing disk from other database errors.
  return e.kind == kv::ErrorKind::Io ? io_error(e.message) : kv_error(e.message);
}

// Call it only on a result known to hold an error. It does not depend on the value type, so one
// helper serves tables, transactions and values.
template <class T>
std::unexpected<RuvelError> kv_fail(const kv::Result<T>& r) {
  return std::unexpected(from_kv(r.error()));
}

// The primary-key column types in primary-key order, for decode_key.
Result<std::vector<ColumnType>> pk_types(const TableDef& def) {
  std::vector<ColumnType> types;
  types.reserve(def.pk.size());
  for (const auto& name : def.pk) {
    const ColumnDef* col = def.column(name);
    if (col == nullptr)
      return std::unexpected(RuvelError::UnknownColumn{def.name, name});
    types.push_back(col->ty);
  }
  return types;
}

// The non-key cells of the value, then the primary-key values decoded from the key.
Result<FullRow> build_full_row(const TableDef& def, std::span<const ColumnType> types,
                               ByteView key, ByteView value) {
  auto cells = decode_row(def, value);
  if (!cells) return std::unexpected(std::move(cells.error()));
  auto pk = decode_key(key, types);
  if (!pk) return std::unexpected(std::move(pk.error()));
  FullRow row = std::move(*cells);
  row.reserve(row.size() + def.pk.size());
  for (std::size_t i = 0; i < def.pk.size(); ++i) row.emplace_back(def.pk[i], std::move((*pk)[i]));
  return row;
}

// Every row of an open row table as (key, full row), in key order.
Result<std::vector<KeyedRow>> read_rows(const kv::PlainTable& table, const TableDef& def,
                                        const Bound& lower, const Bound& upper,
                                        std::optional<std::size_t> limit) {
  auto types = pk_types(def);
  if (!types) return std::unexpected(std::move(types.error()));
  std::vector<KeyedRow> out;
  std::optional<RuvelError> failure;
  auto r = table.range(lower, upper, [&](ByteView k, ByteView v) {
    // Tested before the row is decoded, so a limit of 0 gives an empty result and a bad row past
    // the limit does no harm.
    if (limit && out.size() >= *limit) return false;
    auto row = build_full_row(def, *types, k, v);
    if (!row) {
      // The callback can only say "stop", so the decoding error leaves through `failure` and is
      // checked after the range call.
      failure = std::move(row.error());
      return false;
    }
    out.emplace_back(Bytes(k.begin(), k.end()), std::move(*row));
    return true;
  });
  if (!r) return kv_fail(r);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// Write-set operations and dump tables always name a table; an empty name is malformed input.
bool has_empty_table_name(const WriteSet& ops) {
  for (const auto& op : ops) {
    const bool empty = std::visit(
        [](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          // A new table has its name inside the definition, while the other operations must have a
          // `table` member to compile here.
          if constexpr (std::is_same_v<T, WriteOp::CreateTable>) return o.def.name.empty();
          else return o.table.empty();
        },
        op.op);
    if (empty) return true;
  }
  return false;
}

// Works inside the caller's transaction and leaves the commit to it, so the meta rows take effect
// together with whatever else that transaction writes.
Result<void> write_meta(kv::WriteTxn& w, std::span<const MetaRow> meta) {
  auto table = w.open_plain(kMetaTable);
  if (!table) return kv_fail(table);
  for (const auto& [key, value] : meta) {
    if (auto r = table->insert(as_bytes(key), value); !r) return kv_fail(r);
  }
  return {};
}

// `plain` must match the kind the table was created as: plain for a unique index, multimap for any
// other.
kv::Result<void> empty_table(kv::WriteTxn& w, std::string_view name, bool plain) {
  if (plain) {
    auto t = w.open_plain(name);
    if (!t) return std::unexpected(t.error());
    return t->clear();
  }
  auto t = w.open_multimap(name);
  if (!t) return std::unexpected(t.error());
  return t->clear();
}

// Gives one value per key, in the order of `keys`. A null `meta` stands for a missing table and
// yields nullopt for each key. On an error the vector is empty and `failure` is set, so callers
// must test `failure` and not the size.
std::vector<std::optional<Bytes>> read_meta_values(const kv::PlainTable* meta,
                                                   std::span<const std::string> keys,
                                                   std::optional<RuvelError>& failure) {
  std::vector<std::optional<Bytes>> values;
  values.reserve(keys.size());
  for (const auto& key : keys) {
    if (meta == nullptr) {
      values.emplace_back();
      continue;
    }
    auto v = meta->get(as_bytes(key));
    if (!v) {
      failure = from_kv(v.error());
      return {};
    }
    values.push_back(std::move(*v));
  }
  return values;
}

// The shares, before and after, of a row that a write replaces or removes, for every grouping
// over its table. Rows that do not decode belong to no group.
Result<void> note_row_change(detail::GroupViews::Apply& views, const kv::PlainTable& table,
                             std::string_view kv_table, ByteView pk, std::optional<ByteView> after) {
  const auto watches = views.watching(kv_table);
  // Without a grouping over this table the extra read of the old row is saved.
  if (watches.empty()) return {};
  auto before = table.get(pk);
  if (!before) return kv_fail(before);
  for (const auto& watch : watches) {
    auto types = pk_types(*watch.def);
    if (!types) return std::unexpected(std::move(types.error()));
    const auto share = [&](ByteView value) -> std::optional<detail::RowShare> {
      auto row = build_full_row(*watch.def, *types, pk, value);
      // An undecodable row gives no share instead of an error, so it does not block the write.
      if (!row) return std::nullopt;
      return detail::share_of(*watch.spec, *row);
    };
    std::optional<detail::RowShare> old_share;
    std::optional<detail::RowShare> new_share;
    // A row that moves from one group to another has both shares, and the view needs the pair to
    // take the amount from the old group and give it to the new one.
    if (*before) old_share = share(**before);
    if (after) new_share = share(*after);
    views.note(*watch.spec, pk, old_share, new_share);
  }
  return {};
}

// The group's rows in the snapshot: through a one-column index on the group column when there
// is one, else by reading the whole table.
Result<detail::GroupSummary> group_from_snapshot(kv::ReadTxn& txn, const TableDef& def,
                                                 const detail::GroupSpec& spec, const std::string& value) {
  detail::GroupSummary out;
  auto rows = txn.open_plain(row_table(def.name));
  if (!rows) {
    // A missing row table means that there are no rows, so the group is empty.
    if (rows.error().kind == kv::ErrorKind::NoSuchTable) return out;
    return kv_fail(rows);
  }
  auto types = pk_types(def);
  if (!types) return std::unexpected(std::move(types.error()));
  std::optional<RuvelError> failure;
  // Adds one row to the summary. It returns false only for a row that fails to decode; rows of
  // other groups are skipped with true so that a scan goes on.
  const auto add = [&](ByteView pk, ByteView encoded) {
    auto row = build_full_row(def, *types, pk, encoded);
    if (!row) {
      failure = std::move(row.error());
      return false;
    }
    const auto share = detail::share_of(spec, *row);
    // A full scan passes rows of every group, so the value is compared here. Rows found through an
    // index go through the same test.
    if (!share || share->value != value) return true;
    out.sum += share->amount;
    // Keys are gathered only for a grouping without a sum column, which spares sum groupings a set
    // of all their keys.
    if (spec.sum_column.empty()) out.keys.emplace(pk.begin(), pk.end());
    return true;
  };

  // The lookups below need the complete index key, and the group value alone gives that only when
  // the index has this one column.
  const auto index = std::find_if(def.indexes.begin(), def.indexes.end(), [&](const IndexDef& ix) {
    return ix.columns.size() == 1 && ix.columns[0] == spec.column;
  });
  if (index == def.indexes.end()) {
    auto r = rows->for_each(add);
    // `failure` is tested before the scan's own result, since it tells why the scan was stopped.
    if (failure) return std::unexpected(std::move(*failure));
    if (!r) return kv_fail(r);
    return out;
  }
  const Value key_values[] = {Value::Text(value)};
  // Encoded in the same way as index_key_for does for the stored entries, so the bytes match.
  auto key = encode_key(key_values);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string index_name = index_table(def.name, index->name);
  std::vector<Bytes> pks;
  // A unique index is a plain table with one primary key per index key, and any other index is a
  // multimap with several. The wrong kind of open would not fit the stored table. A missing index
  // table leaves `pks` empty.
  if (index->unique) {
    auto ix = txn.open_plain(index_name);
    if (!ix && ix.error().kind != kv::ErrorKind::NoSuchTable) return kv_fail(ix);
    if (ix) {
      auto pk = ix->get(*key);
      if (!pk) return kv_fail(pk);
      if (*pk) pks.push_back(std::move(**pk));
    }
  } else {
    auto ix = txn.open_multimap(index_name);
    if (!ix && ix.error().kind != kv::ErrorKind::NoSuchTable) return kv_fail(ix);
    if (ix) {
      auto found = ix->get(*key);
      if (!found) return kv_fail(found);
      pks = std::move(*found);
    }
  }
  for (const Bytes& pk : pks) {
    auto encoded = rows->get(pk);
    if (!encoded) return kv_fail(encoded);
    // An index entry whose row is gone is skipped. `add` fails only after setting `failure`, so
    // reading it here is valid.
    if (*encoded && !add(pk, **encoded)) return std::unexpected(std::move(*failure));
  }
  return out;
}

}  // namespace

Row to_row(FullRow pairs) {
  Row row;
  for (auto& [name, value] : pairs) row.emplace(std::move(name), std::move(value));
  return row;
}

// Used to rebuild indexes, where each stored key must have one part per index column.
std::expected<Bytes, RuvelError> index_key_for(const IndexDef& index, const FullRow& row) {
  std::vector<Value> values;
  values.reserve(index.columns.size());
  for (const auto& column : index.columns) {
    auto it = std::find_if(row.begin(), row.end(), [&](const auto& p) { return p.first == column; });
    // A column that the row lacks counts as null, so the number of parts and their places stay
    // fixed.
    values.push_back(it != row.end() ? it->second : Value::Null());
  }
  return encode_key(values);
}

// ---------------------------------------------------------------------------------------------
// StoreDump

Bytes StoreDump::serialize() const {
  SerialWriter w;
  w.count(tables.size());
  for (const auto& table : tables) {
    w.text(table.name);
    w.count(table.pairs.size());
    for (const auto& [key, value] : table.pairs) {
      w.bytes(key);
      w.bytes(value);
    }
  }
  return w.take();
}

std::expected<StoreDump, RuvelError> StoreDump::decode(ByteView bytes) {
  SerialReader r(bytes);
  StoreDump dump;
  const std::size_t tables = r.count(2);  // a name length and a pair count at least
  // The reader gives zeros and empty views after its first error, so `ok` is tested in both loops
  // to leave early and to keep half-read pairs and tables out.
  for (std::size_t t = 0; r.ok() && t < tables; ++t) {
    Table table;
    table.name = std::string(r.text());
    const std::size_t pairs = r.count(2);  // two lengths at least
    for (std::size_t p = 0; r.ok() && p < pairs; ++p) {
      const ByteView key = r.bytes();
      const ByteView value = r.bytes();
      // `key` and `value` point into the input, and the dump needs copies that outlive it.
      if (r.ok()) table.pairs.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    }
    if (r.ok()) dump.tables.push_back(std::move(table));
  }
  if (r.ok()) r.expect_end();
  // The one check for all the reads above, since the reader keeps the first error.
  if (!r.ok()) return std::unexpected(serialization_error(*r.error()));
  return dump;
}

// ---------------------------------------------------------------------------------------------
// Opening

std::expected<std::shared_ptr<kv::Database>, RuvelError> open_database(
    const std::filesystem::path& path, const kv::Options& options) {
  for (int sleeps = 0;; ++sleeps) {
    auto db = kv::Database::open(path, options);
    if (db) return std::move(*db);
    // Only a database that is still open elsewhere is worth waiting for. Other errors are returned
    // at once.
    if (db.error().kind == kv::ErrorKind::AlreadyOpen && sleeps < kOpenRetries) {
      std::this_thread::sleep_for(kOpenRetryDelay);
      continue;
    }
    return std::unexpected(from_kv(db.error()));
  }
}

std::expected<Catalog, RuvelError> load_catalog(kv::Database& db) {
  auto txn = db.begin_read();
  if (!txn) return kv_fail(txn);
  Catalog catalog;
  auto table = txn->open_plain(kCatalogTable);
  if (!table) {
    // A new database has no catalog table yet, which counts as an empty catalog.
    if (table.error().kind == kv::ErrorKind::NoSuchTable) return catalog;
    return kv_fail(table);
  }
  std::optional<RuvelError> failure;
  // The key is ignored because the JSON definition holds the table name itself.
  auto r = table->for_each([&](ByteView, ByteView value) {
    auto def = table_def_from_json(as_chars(value));
    if (!def) {
      failure = std::move(def.error());
      return false;
    }
    catalog.upsert(std::move(*def));
    return true;
  });
  if (!r) return kv_fail(r);
  if (failure) return std::unexpected(std::move(*failure));
  return catalog;
}

// The catalog is loaded before the Store exists, so no caller can see a store whose tables are not
// known yet.
std::expected<Store, RuvelError> Store::open(const std::filesystem::path& path,
                                             const kv::Options& options) {
  auto db = open_database(path, options);
  if (!db) return std::unexpected(std::move(db.error()));
  auto catalog = load_catalog(**db);
  if (!catalog) return std::unexpected(std::move(catalog.error()));  // drops the database
  auto shared = std::make_shared<Shared>();
  shared->catalog = std::move(*catalog);
  return Store(std::move(*db), std::move(shared));
}

// ---------------------------------------------------------------------------------------------
// Reads

std::expected<TableDef, RuvelError> Store::table_def(std::string_view table) const {
  std::shared_lock lock(shared_->mu);
  const TableDef* def = shared_->catalog.find(table);
  if (def == nullptr) return std::unexpected(RuvelError::UnknownTable{std::string(table)});
  return *def;
}

bool Store::has_table(std::string_view table) const {
  std::shared_lock lock(shared_->mu);
  return shared_->catalog.contains(table);
}

Catalog Store::catalog_snapshot() const {
  std::shared_lock lock(shared_->mu);
  return shared_->catalog;
}

// A missing table and a missing key both give nullopt. Each call reads its own snapshot, so two
// calls can see different states.
std::expected<std::optional<Bytes>, RuvelError> Store::get_encoded(std::string_view kv_table,
                                                                   ByteView key) const {
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  auto table = txn->open_plain(kv_table);
  if (!table) {
    if (table.error().kind == kv::ErrorKind::NoSuchTable) return std::nullopt;
    return kv_fail(table);
  }
  auto value = table->get(key);
  if (!value) return kv_fail(value);
  return std::move(*value);
}

// An unknown table is an error, whereas a known table without this key gives nullopt.
std::expected<std::optional<FullRow>, RuvelError> Store::full_row(std::string_view table,
                                                                  ByteView pk) const {
  auto def = table_def(table);
  if (!def) return std::unexpected(std::move(def.error()));
  auto value = get_encoded(row_table(table), pk);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  auto types = pk_types(*def);
  if (!types) return std::unexpected(std::move(types.error()));
  auto row = build_full_row(*def, *types, pk, **value);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(*row);
}

std::expected<std::vector<KeyedRow>, RuvelError> Store::scan_full_rows(std::string_view table) const {
  return scan_range_rows(table, Bound::unbounded(), Bound::unbounded(), std::nullopt);
}

std::expected<std::vector<KeyedRow>, RuvelError> Store::scan_range_rows(
    std::string_view table, const Bound& lower, const Bound& upper,
    std::optional<std::size_t> limit) const {
  auto def = table_def(table);
  if (!def) return std::unexpected(std::move(def.error()));
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  auto rows = txn->open_plain(row_table(table));
  if (!rows) {
    // The catalog knows the table but nothing is stored for it, so the scan is empty. A name that
    // the catalog lacks has already failed above.
    if (rows.error().kind == kv::ErrorKind::NoSuchTable) return std::vector<KeyedRow>{};
    return kv_fail(rows);
  }
  return read_rows(*rows, *def, lower, upper, limit);
}

// For indexes kept as multimaps. A unique index is a plain table, so its single primary key is
// read with get_encoded.
std::expected<std::vector<Bytes>, RuvelError> Store::index_pks(std::string_view kv_table,
                                                               ByteView index_key) const {
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  auto table = txn->open_multimap(kv_table);
  if (!table) {
    if (table.error().kind == kv::ErrorKind::NoSuchTable) return std::vector<Bytes>{};
    return kv_fail(table);
  }
  auto values = table->get(index_key);
  if (!values) return kv_fail(values);
  return std::move(*values);
}

// Answers from the group views when they hold the group. Otherwise this call builds it from a
// snapshot and hands the result to the views, which combine it with the writes noted meanwhile.
std::expected<detail::GroupSummary, RuvelError> Store::group_summary(const detail::GroupSpec& spec,
                                                                     const std::string& value) const {
  auto def = table_def(spec.table);
  if (!def) return std::unexpected(std::move(def.error()));
  const auto typed = [&](const std::string& name, ColumnType ty) {
    const ColumnDef* col = def->column(name);
    return col != nullptr && col->ty == ty;
  };
  // Groups are formed over text columns and sums over integer columns. A column of another type is
  // reported like a missing one.
  if (!typed(spec.column, ColumnType::Text))
    return std::unexpected(RuvelError::UnknownColumn{spec.table, spec.column});
  if (!spec.sum_column.empty() && !typed(spec.sum_column, ColumnType::Int))
    return std::unexpected(RuvelError::UnknownColumn{spec.table, spec.sum_column});
  const std::string kv_table = row_table(spec.table);
  for (;;) {
    std::optional<kv::ReadTxn> txn;
    std::optional<kv::Error> opened;
    // The snapshot is opened inside ready_or_build and not before it, so that the views can line
    // up its start with the changes they note for this build.
    auto step = shared_->views.ready_or_build(spec, *def, kv_table, value, [&] {
      auto t = db_->begin_read();
      if (t) {
        txn.emplace(std::move(*t));
      } else {
        opened = std::move(t.error());
      }
    });
    if (auto* ready = std::get_if<detail::GroupSummary>(&step)) return std::move(*ready);
    const auto& build = std::get<detail::GroupViews::Build>(step);
    // A build step without a transaction means that the callback failed, and `opened` then holds
    // the reason.
    if (!txn) {
      // Each failure path has to give the build up, or it would stay registered with no one to
      // finish it.
      shared_->views.abandon(spec, value, build);
      return std::unexpected(from_kv(*opened));
    }
    auto read = group_from_snapshot(*txn, *def, spec, value);
    // The snapshot is released as soon as it has been read, before the views are called.
    txn.reset();
    if (!read) {
      shared_->views.abandon(spec, value, build);
      return std::unexpected(std::move(read.error()));
    }
    // A restore in between: the snapshot is stale, read again.
    if (auto done = shared_->views.finish(spec, value, build, std::move(*read))) return std::move(*done);
  }
}

std::expected<std::optional<std::int64_t>, RuvelError> Store::group_sum(std::string_view table,
                                                                        std::string_view column,
                                                                        std::string_view value,
                                                                        std::string_view sum_column) const {
  const detail::GroupSpec spec{std::string(table), std::string(column), std::string(sum_column)};
  // An empty sum column would ask for a grouping by keys, which has no sum, so it is refused.
  if (spec.sum_column.empty()) return std::unexpected(RuvelError::UnknownColumn{spec.table, spec.sum_column});
  auto summary = group_summary(spec, std::string(value));
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The total is compared with the 64-bit limits before the cast, and nullopt tells the caller
  // that it does not fit.
  if (summary->sum < std::numeric_limits<std::int64_t>::min() || summary->sum > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(summary->sum);
}

std::expected<std::vector<Bytes>, RuvelError> Store::group_keys(std::string_view table, std::string_view column,
                                                                std::string_view value) const {
  // The empty sum column makes this a key grouping, the only form for which the primary keys are
  // collected.
  const detail::GroupSpec spec{std::string(table), std::string(column), {}};
  auto summary = group_summary(spec, std::string(value));
  if (!summary) return std::unexpected(std::move(summary.error()));
  return std::vector<Bytes>(std::make_move_iterator(summary->keys.begin()),
                            std::make_move_iterator(summary->keys.end()));
}

// ---------------------------------------------------------------------------------------------
// Writes

std::expected<std::size_t, RuvelError> Store::apply_write_set(const WriteSet& ops,
                                                              std::span<const MetaRow> meta) const {
  if (has_empty_table_name(ops))
    return std::unexpected(kv_error("write set names a table with an empty name"));
  // Begun before the write transaction, as in restore. Keep the same order in both.
  auto views = shared_->views.begin_apply();
  // The commit does not wait for the disk. checkpoint_reading later makes such commits durable.
  auto txn = db_->begin_write(kv::Durability::None);
  if (!txn) return kv_fail(txn);
  kv::WriteTxn& w = *txn;
  // Points into `ops`, which outlives the call, so the definitions need no copy.
  std::vector<const TableDef*> created;

  for (const WriteOp& op : ops) {
    // Starts as success. The two delete branches check their own result and leave it so.
    kv::Result<void> done;
    if (const auto* c = std::get_if<WriteOp::CreateTable>(&op.op)) {
      const TableDef& def = c->def;
      // Opening a table in a write transaction creates it, so an empty new table and its indexes
      // exist from the start.
      if (auto t = w.open_plain(row_table(def.name)); !t) return kv_fail(t);
      for (const IndexDef& index : def.indexes) {
        const std::string name = index_table(def.name, index.name);
        if (index.unique) {
          if (auto t = w.open_plain(name); !t) return kv_fail(t);
        } else {
          if (auto t = w.open_multimap(name); !t) return kv_fail(t);
        }
      }
      auto cat = w.open_plain(kCatalogTable);
      if (!cat) return kv_fail(cat);
      done = cat->insert(as_bytes(def.name), as_bytes(table_def_to_json(def)));
      created.push_back(&def);
    } else if (const auto* p = std::get_if<WriteOp::Put>(&op.op)) {
      auto t = w.open_plain(p->table);
      if (!t) return kv_fail(t);
      // Must stay before the insert, which would overwrite the old row that the group views need.
      if (auto r = note_row_change(views, *t, p->table, p->key, ByteView(p->value)); !r) return std::unexpected(std::move(r.error()));
      done = t->insert(p->key, p->value);
    } else if (const auto* d = std::get_if<WriteOp::Delete>(&op.op)) {
      auto t = w.open_plain(d->table);
      if (!t) return kv_fail(t);
      if (auto r = note_row_change(views, *t, d->table, d->key, std::nullopt); !r) return std::unexpected(std::move(r.error()));
      if (auto r = t->remove(d->key); !r) return kv_fail(r);
    } else if (const auto* mp = std::get_if<WriteOp::MultiPut>(&op.op)) {
      auto t = w.open_multimap(mp->table);
      if (!t) return kv_fail(t);
      // Multimaps hold index entries and not rows, so these operations have nothing to note for
      // the groups.
      done = t->insert(mp->key, mp->value);
    } else if (const auto* md = std::get_if<WriteOp::MultiDelete>(&op.op)) {
      auto t = w.open_multimap(md->table);
      if (!t) return kv_fail(t);
      if (auto r = t->remove(md->key, md->value); !r) return kv_fail(r);
    }
    if (!done) return kv_fail(done);
  }
  if (!meta.empty()) {
    if (auto r = write_meta(w, meta); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = w.commit(); !r) return kv_fail(r);
  // Only a successful commit may reach the views. Confirmed earlier, they would count rows that a
  // failed commit never stored.
  views.committed();

  if (!created.empty()) {
    // The catalog follows the commit for the same reason, and the exclusive lock is skipped when
    // no table was created.
    std::unique_lock lock(shared_->mu);
    for (const TableDef* def : created) shared_->catalog.upsert(*def);
  }
  // Counts the operations given, also deletes that found nothing.
  return ops.size();
}

std::expected<void, RuvelError> Store::put_meta(std::span<const MetaRow> meta) const {
  // Unlike a write set, this is committed with immediate durability, so the rows are on disk when
  // the call returns.
  auto txn = db_->begin_write(kv::Durability::Immediate);
  if (!txn) return kv_fail(txn);
  if (auto r = write_meta(*txn, meta); !r) return r;
  if (auto r = txn->commit(); !r) return kv_fail(r);
  return {};
}

// Makes earlier commits durable and returns the meta values of exactly that state. Each call also
// raises a stored counter by one.
std::expected<std::vector<std::optional<Bytes>>, RuvelError> Store::checkpoint_reading(
    std::span<const std::string> keys) const {
  // Committed without durability and then synced outside the write lock: the applies that wait
  // for that lock never wait for the disk.
  auto txn = db_->begin_write(kv::Durability::None);
  if (!txn) return kv_fail(txn);
  auto meta = txn->open_plain(kMetaTable);
  if (!meta) return kv_fail(meta);
  auto current = meta->get(as_bytes(kDurableCkptKey));
  if (!current) return kv_fail(current);
  // The first checkpoint of a database writes 1.
  std::uint64_t counter = 1;
  if (*current) {
    const Bytes& v = **current;
    if (v.size() < 8)
      return std::unexpected(RuvelError::Codec{"durable checkpoint counter is " +
                                               std::to_string(v.size()) + " bytes long"});
    std::uint64_t stored = 0;
    // Little-endian, so the loop runs from the highest byte down. Bytes 0x2C 0x01 and six zeros
    // give 300, and the counter becomes 301. Bytes after the eighth are not read.
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | v[static_cast<std::size_t>(i)];
    counter = stored + 1;
  }
  Bytes encoded(8);
  for (std::size_t i = 0; i < 8; ++i) encoded[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  if (auto r = meta->insert(as_bytes(kDurableCkptKey), encoded); !r) return kv_fail(r);

  std::optional<RuvelError> failure;
  // Read within the write transaction, so no other write can come between these values and the
  // commit.
  auto values = read_meta_values(&*meta, keys, failure);
  if (failure) return std::unexpected(std::move(*failure));
  if (auto r = txn->commit(); !r) return kv_fail(r);
  // Must follow the commit. The sync covers what the log holds at this point, so an earlier one
  // would miss this commit.
  if (auto r = db_->sync_wal(); !r) return kv_fail(r);
  return values;
}

// ---------------------------------------------------------------------------------------------
// Dump and restore

const std::filesystem::path& Store::path() const { return db_->path(); }

// Feeds one snapshot to the visitor: the number of tables, then each table's name and pair count
// followed by its pairs. The meta values come from the same snapshot and so belong to exactly
// these rows. An error from the visitor ends the walk.
std::expected<std::vector<std::optional<Bytes>>, RuvelError> Store::visit_dump(
    std::span<const std::string> meta_keys, const DumpVisitor& visit) const {
  std::vector<std::string> names{std::string(kCatalogTable)};
  {
    std::shared_lock lock(shared_->mu);
    // Index tables are left out, since restore rebuilds them from the rows. The block ends the
    // lock before the long read begins.
    for (const auto& [name, def] : shared_->catalog.tables) names.push_back(row_table(name));
  }
  auto txn = db_->begin_read();
  if (!txn) return kv_fail(txn);
  // Opened up front because the number of existing tables must be known before the first one is
  // visited. The pointers refer to `names`, which no longer changes.
  std::vector<std::pair<const std::string*, kv::PlainTable>> tables;
  for (const auto& name : names) {
    auto table = txn->open_plain(name);
    if (!table) {
      if (table.error().kind == kv::ErrorKind::NoSuchTable) continue;
      return kv_fail(table);
    }
    tables.emplace_back(&name, *table);
  }
  if (auto r = visit.tables(tables.size()); !r) return std::unexpected(std::move(r.error()));
  std::optional<RuvelError> failure;
  for (auto& [name, table] : tables) {
    // The count goes before the pairs in the encoded form. It comes from the same snapshot, so it
    // agrees with the pairs that follow.
    auto pairs = table.count();
    if (!pairs) return kv_fail(pairs);
    if (auto r = visit.table(*name, *pairs); !r) return std::unexpected(std::move(r.error()));
    auto r = table.for_each([&](ByteView k, ByteView v) {
      if (auto p = visit.pair(k, v); !p) {
        failure = std::move(p.error());
        return false;
      }
      return true;
    });
    // The visitor's own error goes first, as it is the reason why the walk stopped.
    if (failure) return std::unexpected(std::move(*failure));
    if (!r) return kv_fail(r);
  }
  std::optional<kv::PlainTable> meta;
  // A missing meta table is normal and gives nullopt for each key. Other errors end the dump.
  if (auto m = txn->open_plain(kMetaTable); m) {
    meta = *m;
  } else if (m.error().kind != kv::ErrorKind::NoSuchTable) {
    return kv_fail(m);
  }
  auto values = read_meta_values(meta ? &*meta : nullptr, meta_keys, failure);
  if (failure) return std::unexpected(std::move(*failure));
  return values;
}

// Holds the whole dump in memory. Use dump_consistent_to where the data may be large.
std::expected<std::pair<StoreDump, std::vector<std::optional<Bytes>>>, RuvelError>
Store::dump_consistent(std::span<const std::string> meta_keys) const {
  StoreDump dump;
  const DumpVisitor collect{
      .tables = [&](std::size_t n) -> std::expected<void, RuvelError> {
        dump.tables.reserve(n);
        return {};
      },
      .table = [&](std::string_view name, std::uint64_t) -> std::expected<void, RuvelError> {
        dump.tables.push_back({std::string(name), {}});
        return {};
      },
      .pair = [&](ByteView k, ByteView v) -> std::expected<void, RuvelError> {
        // `back` is the right table because visit_dump announces a table before it passes the
        // pairs.
        dump.tables.back().pairs.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
        return {};
      },
  };
  auto values = visit_dump(meta_keys, collect);
  if (!values) return std::unexpected(std::move(values.error()));
  return std::pair{std::move(dump), std::move(*values)};
}

// Writes the bytes StoreDump::serialize would give, but keeps only about one block in memory, plus
// the piece that filled it. If a later read fails, the sink has already received part of the dump.
std::expected<std::vector<std::optional<Bytes>>, RuvelError> Store::dump_consistent_to(
    std::span<const std::string> meta_keys, const DumpSink& sink) const {
  // Pieces go out in blocks, so that a sink that writes a file is called rarely.
  constexpr std::size_t kBlock = 1 << 20;
  Bytes block;
  // The extra 4096 bytes let a small piece run past the block size without the buffer growing.
  block.reserve(kBlock + 4096);
  // Sends the block when it is larger than `above`: with kBlock while pieces arrive, and with 0 at
  // the end for what is left. An empty block is not sent.
  auto flush_if = [&](std::size_t above) -> std::expected<void, RuvelError> {
    if (block.size() <= above) return {};
    auto r = sink(block);
    block.clear();
    return r;
  };
  // The varint form SerialWriter gives, appended to the block without a writer per piece.
  auto put = [&](auto&& write) {
    // The buffer moves into the writer and back, which keeps its capacity. `block` is empty in
    // between, so `write` must not touch it.
    SerialWriter w(std::move(block));
    write(w);
    block = w.take();
  };
  const DumpVisitor encode{
      .tables = [&](std::size_t n) -> std::expected<void, RuvelError> {
        put([&](SerialWriter& w) { w.count(n); });
        return {};
      },
      .table = [&](std::string_view name, std::uint64_t pairs) -> std::expected<void, RuvelError> {
        put([&](SerialWriter& w) {
          w.text(name);
          w.count(pairs);
        });
        return flush_if(kBlock);
      },
      .pair = [&](ByteView k, ByteView v) -> std::expected<void, RuvelError> {
        put([&](SerialWriter& w) {
          w.bytes(k);
          w.bytes(v);
        });
        return flush_if(kBlock);
      },
  };
  auto values = visit_dump(meta_keys, encode);
  if (!values) return values;
  // The rest goes out only after a complete walk.
  if (auto r = flush_if(0); !r) return std::unexpected(std::move(r.error()));
  return values;
}

std::expected<void, RuvelError> Store::restore(const StoreDump& dump,
                                               std::span<const MetaRow> meta) const {
  // The catalog is decoded before any transaction begins, so a dump with a bad definition or an
  // empty table name fails with the database unchanged.
  Catalog catalog;
  for (const auto& table : dump.tables) {
    if (table.name.empty()) return std::unexpected(kv_error("dump holds a table with an empty name"));
    if (table.name != kCatalogTable) continue;
    for (const auto& [key, value] : table.pairs) {
      auto def = table_def_from_json(as_chars(value));
      if (!def) return std::unexpected(std::move(def.error()));
      catalog.upsert(std::move(*def));
    }
  }

  auto views = shared_->views.begin_apply();
  // Durable at commit, so a restore that reports success is on disk.
  auto txn = db_->begin_write(kv::Durability::Immediate);
  if (!txn) return kv_fail(txn);
  kv::WriteTxn& w = *txn;

  for (const auto& table : dump.tables) {
    auto t = w.open_plain(table.name);
    if (!t) return kv_fail(t);
    // Old rows of the table must go first, or keys that the dump lacks would survive next to the
    // restored ones.
    if (auto r = t->clear(); !r) return kv_fail(r);
    for (const auto& [key, value] : table.pairs) {
      if (auto r = t->insert(key, value); !r) return kv_fail(r);
    }
  }

  // The dump holds no index tables, so they are built here from the rows just inserted, inside the
  // same transaction.
  for (const auto& [name, def] : catalog.tables) {
    if (def.indexes.empty()) continue;
    auto rows_table = w.open_plain(row_table(name));
    if (!rows_table) return kv_fail(rows_table);
    // Read once and used for all indexes of the table, which means that its decoded rows are in
    // memory together.
    auto rows = read_rows(*rows_table, def, Bound::unbounded(), Bound::unbounded(), std::nullopt);
    if (!rows) return std::unexpected(std::move(rows.error()));

    for (const IndexDef& index : def.indexes) {
      const std::string index_name = index_table(name, index.name);
      // Rebuilding onto old entries would leave stale ones behind: when the table cannot be
      // removed, it is emptied instead, and when that fails too the restore fails.
      if (auto dropped = w.delete_table(index_name); !dropped) {
        // If emptying fails as well, the error of the first attempt is the one returned.
        if (!empty_table(w, index_name, index.unique)) return kv_fail(dropped);
      }
      // The kind must match what apply_write_set creates and group_from_snapshot opens.
      if (index.unique) {
        auto t = w.open_plain(index_name);
        if (!t) return kv_fail(t);
        for (const auto& [pk, row] : *rows) {
          auto key = index_key_for(index, row);
          if (!key) return std::unexpected(std::move(key.error()));
          if (auto r = t->insert(*key, pk); !r) return kv_fail(r);
        }
      } else {
        auto t = w.open_multimap(index_name);
        if (!t) return kv_fail(t);
        for (const auto& [pk, row] : *rows) {
          auto key = index_key_for(index, row);
          if (!key) return std::unexpected(std::move(key.error()));
          if (auto r = t->insert(*key, pk); !r) return kv_fail(r);
        }
      }
    }
  }

  if (!meta.empty()) {
    if (auto r = write_meta(w, meta); !r) return r;
  }
  if (auto r = w.commit(); !r) return kv_fail(r);
  // The rows were written without noting changes, so the groups cannot be adjusted and must be
  // dropped. A group_summary that was reading an older snapshot is told by `finish` to start
  // again.
  views.replaced();

  std::unique_lock lock(shared_->mu);
  // Replaced as a whole and not merged, so definitions that the dump lacks disappear from the
  // cache. It comes after the commit, so a failed restore leaves the old catalog in use.
  shared_->catalog = std::move(catalog);
  return {};
}

}  // namespace ruvel
