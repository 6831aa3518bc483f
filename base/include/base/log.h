// Structured logging: every event has a level, a target (a "::"-separated module path such as
// "quorv_s3::handlers"), a message and named fields. Events are written as one line each:
//   2026-12-12T16:00:00.123Z WARN quorv_s3::placement: placement refresh failed error="timed out"
// The filter comes from SPDLOG_LEVEL: a comma list of "level" or "target=level" entries; a target
// entry applies to that target and every target below it ("ruvel=debug" covers
// "ruvel::raft::log_store"); the longest matching entry wins. Default level: info.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// One named field; the value is rendered to text when the event is built.
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
};

// Reads SPDLOG_LEVEL (or the given text) into the filter and installs the stdout writer.
// Safe to call more than once; the last call wins.
void init_from_env();
void set_filter(std::string_view spec);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::error, t, m, f);
}

// Renders one event the way the writer prints it (without timestamp): used by the writer and
// handy in tests.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, or nullopt when the event has none of that name.
  std::optional<std::string> field(std::string_view key) const;
};

// While alive, records every event of every level and target (the filter does not apply), in
// addition to the normal output. For tests; several may be alive at once.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorv::log
