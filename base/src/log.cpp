/*
 * Filters log events by level and target, prints those that pass as one text line through spdlog,
 * and hands a copy of each event to the live captures. All shared state sits in one registry:
 * setting the filter swaps in a new rule list, and emit reads rules, captures and writer under the
 * shared lock, then formats and prints with it released. Each capture's event list has its own
 * mutex, so storing events does not hold up the registry. No set-up call is required first: the
 * rules start at info and the writer is made when first needed.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace quorv::log {

// Owned jointly by the Capture and the registry's list. emit copies the pointer too, so a Capture
// destroyed during an emit leaves the storage valid until that emit is done.
struct Capture::State {
  mutable std::mutex mu;
  std::vector<Event> events;
};

namespace {

struct Rule {
  std::string target;  // empty: the default
  Level level;
};

struct Registry {
  std::shared_mutex mu;
  std::vector<Rule> rules{{"", Level::info}};
  std::vector<std::shared_ptr<Capture::State>> captures;
  // True while `captures` is not empty. Written under `mu` but read without it in enabled(), so
  // another thread may see a change slightly late.
  std::atomic<bool> capturing{false};
  std::shared_ptr<spdlog::logger> writer;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: events may be logged during exit
  return *r;
}

// A rule covers its target and whatever is nested below it by "::". Rule "a::b" matches "a::b" and
// "a::b::c", but not "a::bc".
bool target_matches(std::string_view rule, std::string_view target) {
  if (rule.empty()) return true;
  if (!target.starts_with(rule)) return false;
  return target.size() == rule.size() || target.substr(rule.size()).starts_with("::");
}

Level threshold(const std::vector<Rule>& rules, std::string_view target) {
  const Rule* best = nullptr;
  for (const Rule& r : rules) {
    // The longest matching target wins, and `>=` lets the later of two equal ones win. So an item
    // "=debug", whose target is empty, overrides the default at the front.
    if (target_matches(r.target, target) && (best == nullptr || r.target.size() >= best->target.size())) {
      best = &r;
    }
  }
  return best ? best->level : Level::info;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
  // there and pass for control characters.
  return std::any_of(v.begin(), v.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Control characters without a short escape become two hex digits, 0x1b giving \x1b, so a
        // value cannot break the line.
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::shared_ptr<spdlog::logger> make_writer() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("quorv", std::move(sink));
  // The Z is literal text; the utc argument is what makes it true.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc);
  // spdlog's own level lets everything through, as the rules have already decided. Its default of
  // info would drop debug and trace events.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

}  // namespace

// "{}" gives the shortest text that reads back as the same number: 0.1 becomes "0.1", not
// "0.100000".
Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error},
      {"err", Level::error},   {"off", Level::off},
  };
  std::string lower(text);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [name, level] : names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// Replaces the whole filter, keeping nothing of the previous one. "warn,net::http=debug" sets the
// default to warn and net::http to debug; items whose level does not parse are skipped, and an
// empty spec means info for all targets.
void set_filter(std::string_view spec) {
  std::vector<Rule> rules{{"", Level::info}};
  while (!spec.empty()) {
    const size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    // npos + 1 would wrap to 0 and yield the same spec again, so the loop would never end.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) rules.front().level = *l;
      continue;
    }
    if (auto l = parse_level(item.substr(eq + 1))) {
      rules.push_back(Rule{std::string(item.substr(0, eq)), *l});
    }
  }
  Registry& r = registry();
  // Parsing is done by now, so loggers wait only for the swap.
  std::unique_lock lock(r.mu);
  r.rules = std::move(rules);
}

// May be called again: the filter is read anew, but an existing writer stays.
void init_from_env() {
  const char* spec = std::getenv("SPDLOG_LEVEL");
  set_filter(spec ? spec : "");
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (!r.writer) r.writer = make_writer();
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  Registry& r = registry();
  // Captures receive events whatever the filter says, so callers that ask first must not skip
  // them. emit() checks the threshold again before printing.
  if (r.capturing.load(std::memory_order_relaxed)) return true;
  std::shared_lock lock(r.mu);
  return level >= threshold(r.rules, target);
}

// Yields for example: WARN net: retry n=3 why="timed out"
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  line.append(level_name(level));
  line.push_back(' ');
  line.append(target);
  line.append(": ");
  line.append(message);
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    append_value(line, f.value);
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (level == Level::off) return;
  Registry& r = registry();
  std::shared_ptr<spdlog::logger> writer;
  bool print = false;
  std::vector<std::shared_ptr<Capture::State>> captures;
  {
    std::shared_lock lock(r.mu);
    print = level >= threshold(r.rules, target);
    if (!r.captures.empty()) captures = r.captures;
    writer = r.writer;
  }
  if (print) {
    if (!writer) {
      // The shared lock had to go first, as it cannot be upgraded. Another thread may have made
      // the writer in between, hence the second check.
      std::unique_lock lock(r.mu);
      if (!r.writer) r.writer = make_writer();
      writer = r.writer;
    }
    // The line is passed as an argument, so braces in it are not read as format placeholders.
    writer->log(to_spdlog(level), "{}", format_event(level, target, message, fields));
  }
  if (!captures.empty()) {
    Event e{level, std::string(target), std::string(message), {}};
    for (const Field& f : fields) e.fields.emplace_back(std::string(f.key), f.value);
    for (auto& c : captures) {
      std::lock_guard lock(c->mu);
      c->events.push_back(e);
    }
  }
}

// With duplicate keys the first one counts.
std::optional<std::string> Event::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Capture::Capture() : state_(std::make_shared<State>()) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.captures.push_back(state_);
  r.capturing.store(true);
}

Capture::~Capture() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  std::erase(r.captures, state_);
  // Captures may overlap: the flag stays set until the last one is gone.
  r.capturing.store(!r.captures.empty());
}

// Returns a copy, as other threads may append once the lock is released.
std::vector<Event> Capture::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::vector<Event> out;
  std::lock_guard lock(state_->mu);
  for (const Event& e : state_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

}  // namespace quorv::log
