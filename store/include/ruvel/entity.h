// How a record type becomes a table of the store: FieldValue converts one field, Entity a whole
// record.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ruvel/catalog.h"
#include "ruvel/error.h"
#include "ruvel/types.h"

namespace ruvel {

// Conversion of one field type to and from a Value; specialised per field type.
template <class T>
struct FieldValue;

// Codec "FieldValue: expected {expected}, got {type of v}".
RuvelError field_type_error(std::string_view expected, const Value& v);

// Signed 64-bit fields read Int and Timestamp and are written as Int.
template <>
struct FieldValue<std::int64_t> {
  static constexpr std::string_view kTypeName = "INT";
  static std::expected<std::int64_t, RuvelError> from_value(Value v) {
    if (const std::int64_t* n = v.if_int()) return *n;
    if (const std::int64_t* n = v.if_timestamp()) return *n;
    return std::unexpected(field_type_error(kTypeName, v));
  }
  static Value into_value(std::int64_t v) { return Value::Int(v); }
};

// Text fields read only Text (the string is moved out).
template <>
struct FieldValue<std::string> {
  static constexpr std::string_view kTypeName = "TEXT";
  static std::expected<std::string, RuvelError> from_value(Value v) {
    if (std::string* s = v.if_text()) return std::move(*s);
    return std::unexpected(field_type_error(kTypeName, v));
  }
  static Value into_value(std::string v) { return Value::Text(std::move(v)); }
};

// Takes a field's column out of the row (Null when absent) and converts it; for from_row.
template <class T>
std::expected<T, RuvelError> take_field(Row& row, std::string_view column) {
  Value v;
  if (auto it = row.find(column); it != row.end()) v = std::move(row.extract(it).mapped());
  return FieldValue<T>::from_value(std::move(v));
}

// A record type stored as one table. from_row takes the fields in declaration order with
// take_field, returns the first error, and ignores columns it does not know; to_row gives every
// column. table_def() builds with TableDef::make and with_index; a refused definition is a
// programming error (see table_def_or_die).
template <class E>
concept Entity = requires(const E& e, Row row) {
  { E::TABLE } -> std::convertible_to<std::string_view>;
  { E::table_def() } -> std::same_as<TableDef>;
  { e.to_row() } -> std::same_as<Row>;
  { E::from_row(std::move(row)) } -> std::same_as<std::expected<E, RuvelError>>;
};

// Unwraps a fixed definition; a refusal stops the process.
TableDef table_def_or_die(std::expected<TableDef, RuvelError> def);

}  // namespace ruvel
