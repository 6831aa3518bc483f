/*
 * Looks rows up in a Store by text key, column value, group, text prefix or whole table, and hands
 * them out as Row values converted by to_row. Lookups by key or index encode the text first and
 * then fetch the full row for each encoded primary key; the others scan and filter. No state is
 * kept between calls. The first error from encoding or from the store ends a read and replaces the
 * rows gathered so far.
 */
#include "ruvel/node_reads.h"

#include "ruvel/codec.h"

namespace ruvel {

namespace {

// Encodes the text as a key of exactly one Text value. The same encoding serves as primary key in
// find_row and as index key in rows_by_column.
std::expected<Bytes, RuvelError> text_key(std::string_view text) {
  const Value v[] = {Value::Text(std::string(text))};
  return encode_key(v);
}

std::vector<Row> rows_of(std::vector<KeyedRow> keyed) {
  std::vector<Row> out;
  out.reserve(keyed.size());
  for (auto& [pk, full] : keyed) out.push_back(to_row(std::move(full)));
  return out;
}

}  // namespace

// Three outcomes: an error, an empty optional when the store has no row under the key, or the row
// itself.
std::expected<std::optional<Row>, RuvelError> find_row(const Store& store, std::string_view table,
                                                       std::string_view key) {
  auto pk = text_key(key);
  if (!pk) return std::unexpected(std::move(pk.error()));
  auto full = store.full_row(table, *pk);
  if (!full) return std::unexpected(std::move(full.error()));
  if (!*full) return std::optional<Row>();
  return std::optional<Row>(to_row(std::move(**full)));
}

std::expected<std::vector<Row>, RuvelError> rows_by_column(const Store& store,
                                                           std::string_view table,
                                                           std::string_view column,
                                                           const std::string& value) {
  auto def = store.table_def(table);
  if (!def) return std::unexpected(std::move(def.error()));
  const IndexDef* index = nullptr;
  // An index serves only if this column is its single column. An index over the column and a
  // second one is passed over, and the read falls back to the scan below.
  for (const auto& ix : def->indexes) {
    if (ix.columns.size() == 1 && ix.columns[0] == column) {
      index = &ix;
      break;
    }
  }
  std::vector<Row> out;
  if (index) {
    const std::string kv_table = index_table(def->name, index->name);
    auto key = text_key(value);
    if (!key) return std::unexpected(std::move(key.error()));
    std::vector<Bytes> pks;
    // A unique index leads from a value to at most one primary key, read directly; the other kind
    // gives a list.
    if (index->unique) {
      auto pk = store.get_encoded(kv_table, *key);
      if (!pk) return std::unexpected(std::move(pk.error()));
      if (*pk) pks.push_back(std::move(**pk));
    } else {
      auto found = store.index_pks(kv_table, *key);
      if (!found) return std::unexpected(std::move(found.error()));
      pks = std::move(*found);
    }
    for (const auto& pk : pks) {
      auto full = store.full_row(table, pk);
      if (!full) return std::unexpected(std::move(full.error()));
      // Gone since the index was read: skipped.
      if (*full) out.push_back(to_row(std::move(**full)));
    }
    return out;
  }
  // Without an index the whole table is read, so the cost grows with the table. A row matches only
  // if the column holds equal text: a missing column or a value of another type does not match.
  auto rows = store.scan_full_rows(table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& [pk, full] : *rows) {
    bool match = false;
    for (const auto& [name, v] : full) {
      if (name != column) continue;
      const std::string* text = v.if_text();
      match = text != nullptr && *text == value;
      break;
    }
    if (match) out.push_back(to_row(std::move(full)));
  }
  return out;
}

std::expected<std::vector<Row>, RuvelError> rows_in_group(const Store& store, std::string_view table,
                                                          std::string_view column, std::string_view value) {
  auto pks = store.group_keys(table, column, value);
  if (!pks) return std::unexpected(std::move(pks.error()));
  std::vector<Row> out;
  out.reserve(pks->size());
  // A key whose row is gone is skipped, so the result can be shorter than the list of group keys.
  for (const Bytes& pk : *pks) {
    auto full = store.full_row(table, pk);
    if (!full) return std::unexpected(std::move(full.error()));
    if (*full) out.push_back(to_row(std::move(**full)));
  }
  return out;
}

std::expected<std::vector<Row>, RuvelError> all_rows(const Store& store, std::string_view table) {
  auto rows = store.scan_full_rows(table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows_of(std::move(*rows));
}

std::expected<std::pair<Bound, Bound>, RuvelError> text_prefix_bounds(
    std::string_view prefix, std::optional<std::string_view> start_after) {
  auto encoded_prefix = encode_text_prefix(prefix);
  if (!encoded_prefix) return std::unexpected(std::move(encoded_prefix.error()));
  Bound lower;
  // The start key replaces the prefix as lower bound, for paging: pass the last key of the page
  // before, which must itself carry the prefix. Being excluded, it is not returned twice.
  if (start_after) {
    auto key = text_key(*start_after);
    if (!key) return std::unexpected(std::move(key.error()));
    lower = Bound::excluded(*key);
  } else {
    lower = Bound::included(*encoded_prefix);
  }
  // The upper bound is the smallest byte string above all those with the prefix. Encoded bytes 61
  // 62 give 61 63; 61 FF drops the FF, which cannot be raised, and gives 62. If nothing but FF
  // bytes were there, no bound exists and the range stays open.
  Bytes succ = std::move(*encoded_prefix);
  while (!succ.empty() && succ.back() == 0xFF) succ.pop_back();
  Bound upper = Bound::unbounded();
  if (!succ.empty()) {
    ++succ.back();
    upper = Bound::excluded(succ);
  }
  return std::pair<Bound, Bound>(std::move(lower), std::move(upper));
}

std::expected<std::vector<Row>, RuvelError> rows_with_text_prefix(
    const Store& store, std::string_view table, std::string_view prefix,
    std::optional<std::string_view> start_after, std::optional<std::size_t> limit) {
  auto bounds = text_prefix_bounds(prefix, start_after);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto rows = store.scan_range_rows(table, bounds->first, bounds->second, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows_of(std::move(*rows));
}

}  // namespace ruvel
