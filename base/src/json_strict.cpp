/*
 * Parses JSON into a tree of values and reports errors with a line and column, without storing an
 * offset in each value. JsonTreeBuilder receives the Boost parser's callbacks and gives each
 * finished value or key a sequence number, its mark. When an error needs a position, the text is
 * parsed again with ReplayHandler up to that mark, and the offset reached becomes a line and
 * column. The document therefore keeps its own text and options, and its typed getters use the
 * same route for their errors.
 */
#include "base/json_strict.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <limits>
#include <utility>

namespace quorv {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// A handler that returns false must also set an error code for the parser to stop. The code itself
// carries no detail; a refusal's message is kept in the builder.
void set_stop(error_code& ec) {
  ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

// Apart from depth, Boost's defaults stay in force, so comments and trailing commas are errors.
// Building and replaying both use this function, which keeps their event numbers aligned.
boost::json::parse_options parser_options(const JsonParseOptions& options) {
  boost::json::parse_options po;
  po.max_depth = options.max_depth;
  return po;
}

// The events that complete a value or a key are numbered from 1; a value's mark is its event's
// number. ReplayHandler stops at a given number, and the parser then reports how far it read:
// that offset is the position of the value. Both handlers must number the same callbacks.
struct ReplayHandler {
  // The Boost parser requires these four limits from its handler; the maximum values leave sizes
  // effectively unlimited.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit ReplayHandler(std::size_t stop) : stop_at(stop) {}

  std::size_t stop_at;
  std::size_t events = 0;

  // Counting happens before the comparison, so the first event is 1 and a stop_at of 0 matches
  // nothing.
  bool tick(error_code& ec) {
    if (++events == stop_at) {
      set_stop(ec);
      return false;
    }
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  // Containers count when they end, not when they begin, as in the builder. In {"a":[5]} the key
  // is 1, the 5 is 2, the array is 3 and the object is 4.
  bool on_array_end(std::size_t, error_code& ec) { return tick(ec); }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code& ec) { return tick(ec); }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code& ec) { return tick(ec); }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code& ec) { return tick(ec); }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return tick(ec); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return tick(ec); }
  bool on_double(double, string_view, error_code& ec) { return tick(ec); }
  bool on_bool(bool, error_code& ec) { return tick(ec); }
  bool on_null(error_code& ec) { return tick(ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Costs another parse of the text up to the mark, which is paid only when an error is reported.
// The error code is ignored because stopping early is the expected result.
std::size_t replay_offset(std::string_view text, std::size_t mark,
                          const JsonParseOptions& options) {
  boost::json::basic_parser<ReplayHandler> parser(parser_options(options), mark);
  error_code ec;
  return parser.write_some(false, text.data(), text.size(), ec);
}

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

}  // namespace

// Builds the tree bottom-up: containers still being read wait on the open stack, and a finished
// value moves into the container below it, or into root if there is none. Its numbering must match
// ReplayHandler's, or errors would point to the wrong place.
struct JsonTreeBuilder {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  struct Open {
    JsonValue value;
    std::string key;  // pending key of an object
    std::size_t key_mark = 0;
  };

  explicit JsonTreeBuilder(bool reject) : reject_duplicates(reject) {}

  bool reject_duplicates;
  std::size_t events = 0;
  std::vector<Open> open;
  // Collects a string or key that the parser delivers in pieces. It must be empty again before the
  // next one starts, so both final callbacks clear it after moving it out.
  std::string part;
  JsonValue root;
  // Set when the builder itself refuses the document (a repeated key).
  std::optional<std::pair<std::string, std::size_t>> refusal;

  bool add(JsonValue v) {
    v.mark_ = ++events;
    if (open.empty()) {
      root = std::move(v);
      return true;
    }
    Open& top = open.back();
    if (auto* arr = std::get_if<JsonArray>(&top.value.data_)) {
      arr->push_back(std::move(v));
    } else {
      // The key was stored by on_key before this value began. A nested container has its own stack
      // entry, so the outer key survives while the inner one is read.
      std::get<JsonObject>(top.value.data_)
          .push_back(JsonMember{std::move(top.key), std::move(v), top.key_mark});
      top.key.clear();
    }
    return true;
  }

  template <class T>
  bool add_scalar(T x) {
    JsonValue v;
    v.data_ = std::move(x);
    return add(std::move(v));
  }

  bool close(error_code& ec) {
    JsonValue v = std::move(open.back().value);
    // The container must leave the stack before add runs, or it would be added to itself instead
    // of to its parent.
    open.pop_back();
    if (reject_duplicates) {
      if (const auto* obj = std::get_if<JsonObject>(&v.data_); obj && obj->size() > 1) {
        if (const JsonMember* dup = first_repeat(*obj)) {
          // The repeated key's mark is lower than the number this object would have received, so a
          // replay reaches it before the closing brace.
          refusal.emplace("duplicate field " + quoted_name(dup->key), dup->key_mark);
          set_stop(ec);
          return false;
        }
      }
    }
    return add(std::move(v));
  }

  // The repeated key that comes first in the document (the second occurrence), or nullptr.
  static const JsonMember* first_repeat(const JsonObject& obj) {
    std::vector<std::size_t> order(obj.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indices leaves the members in document order. Stability keeps equal keys in that
    // order too, so the later one of an adjacent equal pair is a repeat. With keys b, a, b, a at
    // marks 1, 3, 5, 7, the candidates are 7 and 5, and 5 wins.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return obj[a].key < obj[b].key; });
    const JsonMember* best = nullptr;
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (obj[order[i]].key == obj[order[i - 1]].key &&
          (best == nullptr || obj[order[i]].key_mark < best->key_mark)) {
        best = &obj[order[i]];
      }
    }
    return best;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    open.emplace_back();
    open.back().value.data_ = JsonArray{};
    return true;
  }
  bool on_array_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_object_begin(error_code&) {
    open.emplace_back();
    open.back().value.data_ = JsonObject{};
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    std::string str = std::move(part);
    part.clear();
    return add_scalar(std::move(str));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    Open& top = open.back();
    top.key = std::move(part);
    // Keys use the same counter as values, so one replay can locate either.
    top.key_mark = ++events;
    part.clear();
    return true;
  }
  // Pieces of a number can be ignored because the final callback brings the converted value.
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) { return add_scalar(i); }
  // Boost uses this callback for integers too large for int64_t; smaller ones arrive through
  // on_int64, even when they are not negative.
  bool on_uint64(std::uint64_t u, string_view, error_code&) { return add_scalar(u); }
  bool on_double(double d, string_view, error_code&) { return add_scalar(d); }
  bool on_bool(bool b, error_code&) { return add_scalar(b); }
  bool on_null(error_code&) { return add_scalar(std::monostate{}); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

TextPosition text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  TextPosition pos;
  pos.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  pos.column = nl == std::string_view::npos ? offset + 1 : offset - nl;
  return pos;
}

std::string JsonError::display() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

std::string_view json_kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return "boolean";
    case JsonKind::int64:
    case JsonKind::uint64: return "integer";
    case JsonKind::number: return "number";
    case JsonKind::string: return "string";
    case JsonKind::array: return "array";
    case JsonKind::object: return "object";
  }
  return "value";
}

// Returns nullptr both for a missing key and for a value that is not an object. If duplicates were
// allowed, the first one wins. The search is linear.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  const JsonObject* obj = if_object();
  if (obj == nullptr) return nullptr;
  for (const JsonMember& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text,
                                                           const JsonParseOptions& options) {
  boost::json::basic_parser<JsonTreeBuilder> parser(parser_options(options),
                                                    options.reject_duplicate_keys);
  error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  JsonTreeBuilder& b = parser.handler();
  // Must be tested before ec, which a refusal also sets; otherwise the caller would see a generic
  // cancellation message instead of the repeated field.
  if (b.refusal) {
    return std::unexpected(
        JsonError{std::move(b.refusal->first),
                  text_position(text, replay_offset(text, b.refusal->second, options))});
  }
  if (ec) return std::unexpected(JsonError{ec.message(), text_position(text, n)});
  // The parser stops without an error once one value is complete, so leftovers such as the 2 in "1
  // 2" have to be caught here.
  if (n < text.size())
    return std::unexpected(JsonError{"trailing characters", text_position(text, n)});

  JsonDocument doc;
  // The copy lets later errors be located after the caller's text is gone.
  doc.text_.assign(text);
  doc.root_ = std::move(b.root);
  doc.options_ = options;
  return doc;
}

JsonError JsonDocument::error_at_mark(std::size_t mark, std::string message) const {
  return JsonError{std::move(message), text_position(text_, replay_offset(text_, mark, options_))};
}

// For an array or object the position is where it ends, because its mark is given on closing.
JsonError JsonDocument::error_at(const JsonValue& at, std::string message) const {
  return error_at_mark(at.mark_, std::move(message));
}

JsonError JsonDocument::error_at_key(const JsonMember& at, std::string message) const {
  return error_at_mark(at.key_mark, std::move(message));
}

JsonError JsonDocument::wrong_type(const JsonValue& v, std::string_view expected) const {
  std::string msg = "invalid type: ";
  msg += json_kind_name(v.kind());
  msg += ", expected ";
  msg += expected;
  return error_at(v, std::move(msg));
}

// Looks up several fields in one pass, with out[i] receiving the value for names[i]. Absent fields
// stay nullptr and are not an error, and unknown keys are ignored. On failure, out may be partly
// filled.
std::expected<void, JsonError> JsonDocument::members(const JsonValue& object,
                                                     std::span<const std::string_view> names,
                                                     std::span<const JsonValue*> out) const {
  const JsonObject* obj = object.if_object();
  if (obj == nullptr) return std::unexpected(wrong_type(object, "an object"));
  std::fill(out.begin(), out.end(), nullptr);
  const std::size_t count = std::min(names.size(), out.size());
  for (const JsonMember& m : *obj) {
    for (std::size_t i = 0; i < count; ++i) {
      if (m.key != names[i]) continue;
      // Catches repeats of the requested names even when the document was parsed with duplicates
      // allowed.
      if (out[i] != nullptr) {
        return std::unexpected(error_at_key(m, "duplicate field " + quoted_name(m.key)));
      }
      out[i] = &m.value;
      break;
    }
  }
  return {};
}

JsonError JsonDocument::missing(const JsonValue& object, std::string_view name) const {
  return error_at(object, "missing field " + quoted_name(name));
}

// The view points into v's own string, so it must not outlive that value.
std::expected<std::string_view, JsonError> JsonDocument::get_string(const JsonValue& v) const {
  if (const std::string* s = v.if_string()) return std::string_view(*s);
  return std::unexpected(wrong_type(v, "a string"));
}

std::expected<bool, JsonError> JsonDocument::get_bool(const JsonValue& v) const {
  if (const bool* b = v.if_bool()) return *b;
  return std::unexpected(wrong_type(v, "a boolean"));
}

std::expected<std::span<const JsonValue>, JsonError> JsonDocument::get_array(
    const JsonValue& v) const {
  if (const JsonArray* a = v.if_array()) return std::span<const JsonValue>(*a);
  return std::unexpected(wrong_type(v, "an array"));
}

// Small integers are stored as int64, so both forms are tried: 5 is accepted through the second
// test, while -1 and 1.0 are refused.
std::expected<std::uint64_t, JsonError> JsonDocument::get_u64(const JsonValue& v) const {
  if (const std::uint64_t* u = v.if_uint64()) return *u;
  if (const std::int64_t* i = v.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::unexpected(wrong_type(v, "an unsigned integer"));
}

std::expected<std::int64_t, JsonError> JsonDocument::get_i64(const JsonValue& v) const {
  if (const std::int64_t* i = v.if_int64()) return *i;
  // The bound keeps the cast from changing the value; 2^63 and above are reported as a wrong type.
  if (const std::uint64_t* u = v.if_uint64();
      u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*u);
  }
  return std::unexpected(wrong_type(v, "an integer"));
}

}  // namespace quorv
