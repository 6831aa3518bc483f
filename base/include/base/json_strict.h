// Strict JSON reading for documents we store or receive (catalog rows, control-plane answers).
//
// The reader keeps every object member in document order, duplicates included, so that a caller
// can decide which repeated keys matter; with the default options any repeated key in any object is
// an error. Errors carry the line and column (1-based, in bytes) of the place they refer to; the
// position of an error found after parsing (a missing member, a wrong type) is recovered by
// replaying the parse up to the offending value, so the success path pays nothing for it. A value's
// position is the closing quote of a string or key, the closing bracket of an array or object, the
// first byte of true/false/null, and the byte just after a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorv {

struct TextPosition {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, counted in bytes

  bool operator==(const TextPosition&) const = default;
};

// The line and column of byte `offset` of `text` (an offset at the end names the end).
TextPosition text_position(std::string_view text, std::size_t offset);

struct JsonError {
  std::string message;
  std::optional<TextPosition> position;

  // "{message} at line {} column {}", or the message alone when there is no position.
  std::string display() const;
};

enum class JsonKind : std::uint8_t { null, boolean, int64, uint64, number, string, array, object };

// "null", "boolean", "integer", "number", "string", "array", "object".
std::string_view json_kind_name(JsonKind kind);

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;  // document order, duplicates kept

class JsonValue {
 public:
  JsonKind kind() const noexcept { return static_cast<JsonKind>(data_.index()); }
  bool is_null() const noexcept { return kind() == JsonKind::null; }

  // Accessors return nullptr when the value is of another kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  const std::int64_t* if_int64() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* if_uint64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  const double* if_double() const noexcept { return std::get_if<double>(&data_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  const JsonArray* if_array() const noexcept { return std::get_if<JsonArray>(&data_); }
  const JsonObject* if_object() const noexcept { return std::get_if<JsonObject>(&data_); }

  // The first member named `key` of an object, or nullptr.
  const JsonValue* find(std::string_view key) const noexcept;

 private:
  friend class JsonDocument;
  friend struct JsonTreeBuilder;

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray,
               JsonObject>
      data_;
  std::size_t mark_ = 0;  // ordinal of the parser event that completed this value
};

struct JsonMember {
  std::string key;
  JsonValue value;
  std::size_t key_mark = 0;  // ordinal of the parser event of the key
};

struct JsonParseOptions {
  // When true, a key that occurs twice in any one object fails the parse. When false, repeats are
  // kept and the caller checks the keys it reads (JsonDocument::members).
  bool reject_duplicate_keys = true;
  std::size_t max_depth = 64;
};

// A parsed document: the value tree plus a copy of the text, which error positions are taken from.
class JsonDocument {
 public:
  // Parses exactly one JSON value (surrounding whitespace allowed). Comments, trailing commas,
  // invalid UTF-8 and trailing data are errors.
  static std::expected<JsonDocument, JsonError> parse(std::string_view text,
                                                      const JsonParseOptions& options = {});

  const JsonValue& root() const noexcept { return root_; }
  std::string_view text() const noexcept { return text_; }

  // An error whose position is that of `at` (a value of this document).
  JsonError error_at(const JsonValue& at, std::string message) const;
  JsonError error_at_key(const JsonMember& at, std::string message) const;

  // Looks up the listed member names of an object: out[i] is the value of names[i], or nullptr
  // when absent. Unlisted members are ignored whatever their value. Fails when `object` is not an
  // object or a listed name occurs twice ("duplicate field `{}`"). `out` must be as long as
  // `names`.
  std::expected<void, JsonError> members(const JsonValue& object,
                                         std::span<const std::string_view> names,
                                         std::span<const JsonValue*> out) const;

  // "missing field `{}`", positioned at the object.
  JsonError missing(const JsonValue& object, std::string_view name) const;

  // Typed reads; a value of another kind fails with "invalid type: {kind}, expected {what}".
  std::expected<std::string_view, JsonError> get_string(const JsonValue& v) const;
  std::expected<bool, JsonError> get_bool(const JsonValue& v) const;
  std::expected<std::span<const JsonValue>, JsonError> get_array(const JsonValue& v) const;
  std::expected<std::uint64_t, JsonError> get_u64(const JsonValue& v) const;
  std::expected<std::int64_t, JsonError> get_i64(const JsonValue& v) const;

 private:
  JsonError error_at_mark(std::size_t mark, std::string message) const;
  JsonError wrong_type(const JsonValue& v, std::string_view expected) const;

  std::string text_;
  JsonValue root_;
  JsonParseOptions options_;
};

}  // namespace quorv
