// The node's typed reads over its local store file: one record by primary key, the records whose
// text column has a value (read from the file, or from the keys the store keeps per value), every
// record of a table, and an ordered, bounded scan of records whose
// text primary key starts with a prefix. No Raft exchange and no write lock: each store call runs
// in its own read transaction. A read that fails returns nothing partial.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvel/entity.h"
#include "ruvel/error.h"
#include "ruvel/store.h"

namespace ruvel {

// The rows behind the typed reads, collected into Rows.
std::expected<std::optional<Row>, RuvelError> find_row(const Store& store, std::string_view table,
                                                       std::string_view key);
// Through the first one-column index on exactly `column` (unique or not), else by scanning.
std::expected<std::vector<Row>, RuvelError> rows_by_column(const Store& store,
                                                           std::string_view table,
                                                           std::string_view column,
                                                           const std::string& value);
// The rows of Store::group_keys, by primary key; a row gone since the keys were read is left out.
std::expected<std::vector<Row>, RuvelError> rows_in_group(const Store& store, std::string_view table,
                                                          std::string_view column, std::string_view value);
std::expected<std::vector<Row>, RuvelError> all_rows(const Store& store, std::string_view table);
std::expected<std::vector<Row>, RuvelError> rows_with_text_prefix(
    const Store& store, std::string_view table, std::string_view prefix,
    std::optional<std::string_view> start_after, std::optional<std::size_t> limit);

// The key range of a prefix scan: after `start_after` (exclusive) or from the encoded prefix
// (inclusive), up to the prefix's successor (exclusive; unbounded when there is none).
std::expected<std::pair<Bound, Bound>, RuvelError> text_prefix_bounds(
    std::string_view prefix, std::optional<std::string_view> start_after);

template <Entity E>
std::expected<std::vector<E>, RuvelError> records_of(std::expected<std::vector<Row>, RuvelError> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<E> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto rec = E::from_row(std::move(row));
    if (!rec) return std::unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

template <Entity E>
std::expected<std::optional<E>, RuvelError> find_record(const Store& store, std::string_view key) {
  auto row = find_row(store, E::TABLE, key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<E>();
  auto rec = E::from_row(std::move(**row));
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<E>(std::move(*rec));
}

}  // namespace ruvel
