/*
 * Gives stored values and column types their names, one set in upper case and one in mixed case,
 * and formats a value together with its kind for printing. The mixed-case names can be turned back
 * into a column type.
 */
#include "ruvel/types.h"

#include <fmt/format.h>

namespace ruvel {

std::string_view Value::type_name() const noexcept {
  static constexpr std::string_view kNames[] = {"NULL", "INT", "TEXT", "BOOL", "TIMESTAMP", "BLOB"};
  // Indexed by the variant's active alternative, so the names must stand in the order of the
  // alternatives, with Null first.
  return kNames[v_.index()];
}

std::string Value::debug() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Int: return fmt::format("Int({})", *if_int());
    case Kind::Text: return fmt::format("Text({:?})", *if_text());
    case Kind::Bool: return fmt::format("Bool({})", *if_bool());
    case Kind::Timestamp: return fmt::format("Timestamp({})", *if_timestamp());
    // Two hex digits per byte: the bytes ff and 00 print as Blob([ff 00]).
    case Kind::Blob: return fmt::format("Blob([{:02x}])", fmt::join(*if_blob(), " "));
  }
  return "?";
}

std::string_view type_name(ColumnType t) noexcept {
  switch (t) {
    case ColumnType::Int: return "INT";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Bool: return "BOOL";
    case ColumnType::Timestamp: return "TIMESTAMP";
    case ColumnType::Blob: return "BLOB";
  }
  return "?";
}

std::string_view case_name(ColumnType t) noexcept {
  switch (t) {
    case ColumnType::Int: return "Int";
    case ColumnType::Text: return "Text";
    case ColumnType::Bool: return "Bool";
    case ColumnType::Timestamp: return "Timestamp";
    case ColumnType::Blob: return "Blob";
  }
  return "?";
}

std::optional<ColumnType> column_type_from_case_name(std::string_view name) noexcept {
  // Needs the enumerators to run from 0 without gaps. The match is exact, so "text" finds nothing.
  for (std::uint8_t i = 0; i < kColumnTypeCount; ++i) {
    const auto t = static_cast<ColumnType>(i);
    if (case_name(t) == name) return t;
  }
  return std::nullopt;
}

}  // namespace ruvel
