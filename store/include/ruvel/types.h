// Typed cells, column types and rows of the relational store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ruvel/bytes.h"

namespace ruvel {

// A typed cell. The case index is the cell tag of the row encoding, so the order is fixed.
class Value {
 public:
  enum class Kind : std::uint8_t { Null = 0, Int = 1, Text = 2, Bool = 3, Timestamp = 4, Blob = 5 };
  using Storage =
      std::variant<std::monostate, std::int64_t, std::string, bool, std::int64_t, Bytes>;

  Value() = default;  // Null
  static Value Null() { return Value(); }
  static Value Int(std::int64_t v) { return Value(std::in_place_index<1>, v); }
  static Value Text(std::string v) { return Value(std::in_place_index<2>, std::move(v)); }
  static Value Bool(bool v) { return Value(std::in_place_index<3>, v); }
  static Value Timestamp(std::int64_t v) { return Value(std::in_place_index<4>, v); }
  static Value Blob(Bytes v) { return Value(std::in_place_index<5>, std::move(v)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }

  // Accessors return nullptr for another case.
  const std::int64_t* if_int() const noexcept { return std::get_if<1>(&v_); }
  const std::string* if_text() const noexcept { return std::get_if<2>(&v_); }
  std::string* if_text() noexcept { return std::get_if<2>(&v_); }
  const bool* if_bool() const noexcept { return std::get_if<3>(&v_); }
  const std::int64_t* if_timestamp() const noexcept { return std::get_if<4>(&v_); }
  const Bytes* if_blob() const noexcept { return std::get_if<5>(&v_); }
  Bytes* if_blob() noexcept { return std::get_if<5>(&v_); }

  // "NULL", "INT", "TEXT", "BOOL", "TIMESTAMP" or "BLOB".
  std::string_view type_name() const noexcept;
  // For diagnostics and test output: Int(5), Text("a"), Blob([ff]), ...
  std::string debug() const;

  bool operator==(const Value&) const = default;

 private:
  template <std::size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  Storage v_;
};

// The declared type of a column; the number is its variant index in the binary form.
enum class ColumnType : std::uint8_t { Int = 0, Text = 1, Bool = 2, Timestamp = 3, Blob = 4 };
inline constexpr std::uint32_t kColumnTypeCount = 5;

// "INT", "TEXT", "BOOL", "TIMESTAMP", "BLOB".
std::string_view type_name(ColumnType t) noexcept;
// "Int", "Text", "Bool", "Timestamp", "Blob": the name in the catalog JSON.
std::string_view case_name(ColumnType t) noexcept;
std::optional<ColumnType> column_type_from_case_name(std::string_view name) noexcept;

// Column name to value, in byte order of the names; absent columns have no entry.
using Row = std::map<std::string, Value, std::less<>>;

}  // namespace ruvel
