// The schema catalog: table definitions, their JSON form (catalog rows) and binary form (write
// sets, snapshots).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvel/error.h"
#include "ruvel/types.h"

namespace ruvel {

class SerialReader;
class SerialWriter;

struct ColumnDef {
  std::string name;
  ColumnType ty = ColumnType::Int;
  bool not_null = false;  // forbids Null and an absent cell

  bool operator==(const ColumnDef&) const = default;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;  // key order
  bool unique = false;

  bool operator==(const IndexDef&) const = default;
};

// The number is the variant index in the binary form.
enum class OnDelete : std::uint8_t { Cascade = 0, Restrict = 1 };

struct ForeignKey {
  std::string column;     // a column of the owning table
  std::string ref_table;  // looked up by its one-column primary key
  OnDelete on_delete = OnDelete::Restrict;

  bool operator==(const ForeignKey&) const = default;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;  // declared order = cell order of an encoded row
  std::vector<std::string> pk;     // key order, at least one
  std::vector<IndexDef> indexes;
  std::vector<ForeignKey> foreign_keys;

  // A definition without indexes or foreign keys. Fails with Codec when `pk` is empty and with
  // UnknownColumn for the first pk name that names no column; nothing else is checked.
  static std::expected<TableDef, RuvelError> make(std::string_view name,
                                                  std::vector<ColumnDef> columns,
                                                  std::vector<std::string> pk);

  // Adds an index at the end; when an index of that name exists the definition is returned
  // unchanged (the first index of a name wins).
  TableDef with_index(std::string_view index_name, std::vector<std::string> index_columns,
                      bool unique) &&;

  const ColumnDef* column(std::string_view column_name) const noexcept;
  bool is_pk_column(std::string_view column_name) const noexcept;

  bool operator==(const TableDef&) const = default;
};

// Table name to definition, in byte order of the names.
struct Catalog {
  std::map<std::string, TableDef, std::less<>> tables;

  // Stores the definition under its own name, replacing any previous one.
  void upsert(TableDef def);
  // Every (referencing table name, foreign key) whose ref_table is `table`: tables in name
  // order, foreign keys in list order. A self-reference counts.
  std::vector<std::pair<std::string, ForeignKey>> children_of(std::string_view table) const;

  const TableDef* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return tables.contains(name); }

  bool operator==(const Catalog&) const = default;
};

// The compact JSON document of a catalog row.
std::string table_def_to_json(const TableDef& def);
// Reads a catalog row strictly; failures are Serialization with the reader's message and
// position.
std::expected<TableDef, RuvelError> table_def_from_json(std::string_view json);

// The binary form: the five fields in order, as a record.
void write_table_def(SerialWriter& w, const TableDef& def);
TableDef read_table_def(SerialReader& r);  // check r.ok() afterwards

}  // namespace ruvel
