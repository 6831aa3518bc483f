/*
 * Builds and looks up table definitions and carries them to and from two forms, JSON text and the
 * serial binary form. Both JSON directions rest on small helpers: the writer appends to one
 * string, while the readers pull members by name and pass the first error up to
 * table_def_from_json, which turns it into a RuvelError. The binary pair has no member names, so
 * its writer and reader must visit the fields in the same order. Only TableDef::make compares the
 * primary key with the columns; the readers check form alone.
 */
#include "ruvel/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json_strict.h"
#include "ruvel/serial.h"

namespace ruvel {

// Fails on an empty key before looking at the columns, then on the first key column that is not
// declared. With columns id and name, a key of {id, zip} gives UnknownColumn for zip. The
// definition starts with no indexes.
std::expected<TableDef, RuvelError> TableDef::make(std::string_view name,
                                                   std::vector<ColumnDef> columns,
                                                   std::vector<std::string> pk) {
  TableDef def;
  def.name = std::string(name);
  if (pk.empty()) {
    return std::unexpected(
        RuvelError::Codec{fmt::format("table {} needs at least one PK column", def.name)});
  }
  for (const std::string& key : pk) {
    const bool found = std::any_of(columns.begin(), columns.end(),
                                   [&](const ColumnDef& c) { return c.name == key; });
    if (!found) return std::unexpected(RuvelError::UnknownColumn{def.name, key});
  }
  // Moved only after the loop, which still reads the column names.
  def.columns = std::move(columns);
  def.pk = std::move(pk);
  return def;
}

// Consumes the definition and hands it back, so calls can be chained on a temporary. An index name
// already present keeps its first definition, even when the new columns or uniqueness differ.
TableDef TableDef::with_index(std::string_view index_name, std::vector<std::string> index_columns,
                              bool unique) && {
  const bool exists = std::any_of(indexes.begin(), indexes.end(),
                                  [&](const IndexDef& i) { return i.name == index_name; });
  if (!exists)
    indexes.push_back(IndexDef{std::string(index_name), std::move(index_columns), unique});
  return std::move(*this);
}

// The pointer leads into the columns vector, so it is valid only until that vector is changed or
// the definition is moved or destroyed.
const ColumnDef* TableDef::column(std::string_view column_name) const noexcept {
  for (const ColumnDef& c : columns) {
    if (c.name == column_name) return &c;
  }
  return nullptr;
}

bool TableDef::is_pk_column(std::string_view column_name) const noexcept {
  return std::find(pk.begin(), pk.end(), column_name) != pk.end();
}

// An existing table of that name is replaced whole; its indexes and foreign keys are not merged.
void Catalog::upsert(TableDef def) {
  // A copy, not a move out of def.name: the stored definition keeps its own name, which
  // children_of reads.
  std::string key = def.name;
  tables.insert_or_assign(std::move(key), std::move(def));
}

// Searches the foreign keys of all tables for those that point at the given one. A child with two
// such keys appears twice, once for each, and a table that refers to itself is among its own
// children. The results are copies, so they survive later changes to the catalog.
std::vector<std::pair<std::string, ForeignKey>> Catalog::children_of(std::string_view table) const {
  std::vector<std::pair<std::string, ForeignKey>> out;
  for (const auto& [name, def] : tables) {
    for (const ForeignKey& fk : def.foreign_keys) {
      if (fk.ref_table == table) out.emplace_back(def.name, fk);
    }
  }
  return out;
}

// Returns nullptr for an unknown name. The definition stays owned by the catalog, so the pointer
// must not outlive its entry.
const TableDef* Catalog::find(std::string_view name) const noexcept {
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

// ---- JSON form ----

namespace {

// These spellings must stay equal to the ones read_foreign_key compares with, or written
// definitions can no longer be read.
std::string_view case_name(OnDelete d) { return d == OnDelete::Cascade ? "Cascade" : "Restrict"; }

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass the test for
    // control characters below; as unsigned it is 195 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          // Control characters without a short escape get four hex digits: byte 0x1f ends in 001f.
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void json_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each item but the first, so an empty list gives [] and no comma
    // trails.
    if (i) out += ',';
    json_string(out, list[i]);
  }
  out += ']';
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

using quorv::JsonDocument;
using quorv::JsonError;
using quorv::JsonValue;

// Reads the members of one record object; a required member that is absent fails.
template <std::size_t N>
struct Record {
  // Slot i belongs to names[i]. The braces start all slots as nullptr, which is how an absent
  // member shows.
  std::array<const JsonValue*, N> at{};
};

// Only the first `required` names are checked for presence, so a key array must list its required
// names before its optional ones. After success those slots can be dereferenced without a test;
// later ones may still be nullptr.
template <std::size_t N>
std::expected<Record<N>, JsonError> read_record(const JsonDocument& doc, const JsonValue& v,
                                                const std::array<std::string_view, N>& names,
                                                std::size_t required) {
  Record<N> rec;
  if (auto ok = doc.members(v, names, rec.at); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < required; ++i) {
    if (rec.at[i] == nullptr) return std::unexpected(doc.missing(v, names[i]));
  }
  return rec;
}

std::expected<std::string, JsonError> read_string(const JsonDocument& doc, const JsonValue& v) {
  auto s = doc.get_string(v);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

// Stops at the first item that is not a string; no partial list is returned.
std::expected<std::vector<std::string>, JsonError> read_strings(const JsonDocument& doc,
                                                                const JsonValue& v) {
  auto arr = doc.get_array(v);
  if (!arr) return std::unexpected(arr.error());
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const JsonValue& item : *arr) {
    auto s = read_string(doc, item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Takes a pointer so that an optional slot of a Record can be passed as it is. read_one turns one
// item into a T or an error, and the first error ends the list.
template <class T, class F>
std::expected<std::vector<T>, JsonError> read_list(const JsonDocument& doc, const JsonValue* v,
                                                   F&& read_one) {
  std::vector<T> out;
  if (v == nullptr) return out;  // an absent optional list
  auto arr = doc.get_array(*v);
  if (!arr) return std::unexpected(arr.error());
  out.reserve(arr->size());
  for (const JsonValue& item : *arr) {
    auto one = read_one(item);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// The readers address these names by position, as in rec->at[1] for the second. Reordering an
// array means changing its reader too.
constexpr std::array<std::string_view, 3> kColumnKeys{"name", "ty", "not_null"};
constexpr std::array<std::string_view, 3> kIndexKeys{"name", "columns", "unique"};
constexpr std::array<std::string_view, 3> kForeignKeyKeys{"column", "ref_table", "on_delete"};
// The first three are required; indexes and foreign_keys come last because they may be absent.
constexpr std::array<std::string_view, 5> kTableKeys{"name", "columns", "pk", "indexes",
                                                     "foreign_keys"};

// All three members are required; not_null has no default.
std::expected<ColumnDef, JsonError> read_column(const JsonDocument& doc, const JsonValue& v) {
  auto rec = read_record(doc, v, kColumnKeys, 3);
  if (!rec) return std::unexpected(rec.error());
  ColumnDef c;
  auto name = read_string(doc, *rec->at[0]);
  if (!name) return std::unexpected(name.error());
  c.name = std::move(*name);
  auto ty = doc.get_string(*rec->at[1]);
  if (!ty) return std::unexpected(ty.error());
  // Matches the catalog spelling such as "Int", not the "INT" that type_name gives.
  auto parsed = column_type_from_case_name(*ty);
  if (!parsed) {
    // The error is placed at the ty value itself, not at the column object around it.
    return std::unexpected(doc.error_at(
        *rec->at[1], fmt::format("unknown variant `{}`, expected one of `Int`, `Text`, `Bool`, "
                                 "`Timestamp`, `Blob`",
                                 *ty)));
  }
  c.ty = *parsed;
  auto not_null = doc.get_bool(*rec->at[2]);
  if (!not_null) return std::unexpected(not_null.error());
  c.not_null = *not_null;
  return c;
}

std::expected<IndexDef, JsonError> read_index(const JsonDocument& doc, const JsonValue& v) {
  auto rec = read_record(doc, v, kIndexKeys, 3);
  if (!rec) return std::unexpected(rec.error());
  IndexDef i;
  auto name = read_string(doc, *rec->at[0]);
  if (!name) return std::unexpected(name.error());
  i.name = std::move(*name);
  auto cols = read_strings(doc, *rec->at[1]);
  if (!cols) return std::unexpected(cols.error());
  i.columns = std::move(*cols);
  auto unique = doc.get_bool(*rec->at[2]);
  if (!unique) return std::unexpected(unique.error());
  i.unique = *unique;
  return i;
}

// The action is matched exactly, so "cascade" in lower case is an unknown variant.
std::expected<ForeignKey, JsonError> read_foreign_key(const JsonDocument& doc, const JsonValue& v) {
  auto rec = read_record(doc, v, kForeignKeyKeys, 3);
  if (!rec) return std::unexpected(rec.error());
  ForeignKey fk;
  auto column = read_string(doc, *rec->at[0]);
  if (!column) return std::unexpected(column.error());
  fk.column = std::move(*column);
  auto ref = read_string(doc, *rec->at[1]);
  if (!ref) return std::unexpected(ref.error());
  fk.ref_table = std::move(*ref);
  auto action = doc.get_string(*rec->at[2]);
  if (!action) return std::unexpected(action.error());
  if (*action == "Cascade") {
    fk.on_delete = OnDelete::Cascade;
  } else if (*action == "Restrict") {
    fk.on_delete = OnDelete::Restrict;
  } else {
    return std::unexpected(doc.error_at(
        *rec->at[2],
        fmt::format("unknown variant `{}`, expected `Cascade` or `Restrict`", *action)));
  }
  return fk;
}

// Missing required members are reported before any member's content is read. After that the
// members are read in the order of kTableKeys, so a bad column is reported ahead of a bad index.
std::expected<TableDef, JsonError> read_table(const JsonDocument& doc) {
  const JsonValue& v = doc.root();
  auto rec = read_record(doc, v, kTableKeys, 3);
  if (!rec) return std::unexpected(rec.error());
  TableDef def;
  auto name = read_string(doc, *rec->at[0]);
  if (!name) return std::unexpected(name.error());
  def.name = std::move(*name);
  auto columns = read_list<ColumnDef>(doc, rec->at[1],
                                      [&](const JsonValue& c) { return read_column(doc, c); });
  if (!columns) return std::unexpected(columns.error());
  def.columns = std::move(*columns);
  auto pk = read_strings(doc, *rec->at[2]);
  if (!pk) return std::unexpected(pk.error());
  def.pk = std::move(*pk);
  // Slots 3 and 4 may be nullptr, which read_list turns into an empty list.
  auto indexes =
      read_list<IndexDef>(doc, rec->at[3], [&](const JsonValue& i) { return read_index(doc, i); });
  if (!indexes) return std::unexpected(indexes.error());
  def.indexes = std::move(*indexes);
  auto fks = read_list<ForeignKey>(doc, rec->at[4],
                                   [&](const JsonValue& f) { return read_foreign_key(doc, f); });
  if (!fks) return std::unexpected(fks.error());
  def.foreign_keys = std::move(*fks);
  return def;
}

}  // namespace

// Writes compact text with a fixed member order, and writes empty lists too, so equal definitions
// give equal text. A table t with one required TEXT key column id gives
// {"name":"t","columns":[{"name":"id","ty":"Text","not_null":true}],"pk":["id"],"indexes":[],"foreign_keys":[]}.
std::string table_def_to_json(const TableDef& def) {
  std::string out;
  out.reserve(128);
  out += "{\"name\":";
  json_string(out, def.name);
  out += ",\"columns\":[";
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    const ColumnDef& c = def.columns[i];
    if (i) out += ',';
    out += "{\"name\":";
    json_string(out, c.name);
    out += ",\"ty\":\"";
    // Case names are fixed words with nothing to escape, so they skip json_string; the quotes are
    // part of the literals around them.
    out += case_name(c.ty);
    out += "\",\"not_null\":";
    out += json_bool(c.not_null);
    out += '}';
  }
  out += "],\"pk\":";
  json_strings(out, def.pk);
  out += ",\"indexes\":[";
  for (std::size_t i = 0; i < def.indexes.size(); ++i) {
    const IndexDef& idx = def.indexes[i];
    if (i) out += ',';
    out += "{\"name\":";
    json_string(out, idx.name);
    out += ",\"columns\":";
    json_strings(out, idx.columns);
    out += ",\"unique\":";
    out += json_bool(idx.unique);
    out += '}';
  }
  out += "],\"foreign_keys\":[";
  for (std::size_t i = 0; i < def.foreign_keys.size(); ++i) {
    const ForeignKey& fk = def.foreign_keys[i];
    if (i) out += ',';
    out += "{\"column\":";
    json_string(out, fk.column);
    out += ",\"ref_table\":";
    json_string(out, fk.ref_table);
    out += ",\"on_delete\":\"";
    out += case_name(fk.on_delete);
    out += "\"}";
  }
  out += "]}";
  return out;
}

std::expected<TableDef, RuvelError> table_def_from_json(std::string_view json) {
  // Repeats of keys the records do not list are skipped like any unlisted key.
  auto doc = JsonDocument::parse(json, {.reject_duplicate_keys = false});
  if (!doc) return std::unexpected(serialization_error(doc.error()));
  auto def = read_table(*doc);
  if (!def) return std::unexpected(serialization_error(def.error()));
  // The inner result carries a JsonError and the outer a RuvelError, so the definition is moved
  // out and wrapped again.
  return std::move(*def);
}

// ---- binary form ----

void write_table_def(SerialWriter& w, const TableDef& def) {
  // Shared by the primary key and the column list of each index, both plain sequences of strings.
  const auto text = [](SerialWriter& out, const std::string& t) { out.text(t); };
  w.text(def.name);
  w.seq(def.columns, [](SerialWriter& out, const ColumnDef& c) {
    out.text(c.name);
    // The enum's number is what gets written, so renumbering ColumnType or OnDelete would change
    // the meaning of bytes already stored.
    out.variant(static_cast<std::uint32_t>(c.ty));
    out.boolean(c.not_null);
  });
  w.seq(def.pk, text);
  w.seq(def.indexes, [&](SerialWriter& out, const IndexDef& i) {
    out.text(i.name);
    out.seq(i.columns, text);
    out.boolean(i.unique);
  });
  w.seq(def.foreign_keys, [](SerialWriter& out, const ForeignKey& fk) {
    out.text(fk.column);
    out.text(fk.ref_table);
    out.variant(static_cast<std::uint32_t>(fk.on_delete));
  });
}

// Has no error result of its own: a definition comes back even from bad input, and the failure
// must be looked up in the reader before the definition is used.
TableDef read_table_def(SerialReader& r) {
  // Columns, indexes and foreign keys take at least three bytes each.
  constexpr std::size_t kMinRecord = 3;
  const auto text = [](SerialReader& in) { return std::string(in.text()); };
  TableDef def;
  def.name = r.text();
  def.columns = r.seq(
      [](SerialReader& in) {
        ColumnDef c;
        c.name = in.text();
        // The argument is the number of known types, so a new ColumnType also needs
        // kColumnTypeCount raised.
        c.ty = static_cast<ColumnType>(in.variant(kColumnTypeCount));
        c.not_null = in.boolean();
        return c;
      },
      kMinRecord);
  def.pk = r.seq(text);
  def.indexes = r.seq(
      [&](SerialReader& in) {
        IndexDef i;
        i.name = in.text();
        i.columns = in.seq(text);
        i.unique = in.boolean();
        return i;
      },
      kMinRecord);
  def.foreign_keys = r.seq(
      [](SerialReader& in) {
        ForeignKey fk;
        fk.column = in.text();
        fk.ref_table = in.text();
        // The 2 counts the actions of OnDelete, Cascade and Restrict, and must grow with that
        // enum.
        fk.on_delete = static_cast<OnDelete>(in.variant(2));
        return fk;
      },
      kMinRecord);
  return def;
}

}  // namespace ruvel
