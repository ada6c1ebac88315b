// Structured logging: every event has a level, a target (the module path of
// the code that logs), a message and optional named fields. Lines go to
// standard output, each written whole, so concurrent events never interleave.
//
// The process-wide filter is installed once by install(), before any other
// thread logs; afterwards every function here is safe to call from any thread.
//
// Call sites check nothing themselves: debug(), info() ... test the filter
// first and build no text when the event is dropped. Field values are views,
// so constructing them formats nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gravlin::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Log targets of the system.
inline constexpr std::string_view kMain = "gravlin";
inline constexpr std::string_view kCache = "gravlin::cache";
inline constexpr std::string_view kEviction = "gravlin::eviction";
inline constexpr std::string_view kRoutes = "gravlin::routes";
inline constexpr std::string_view kUpstream = "gravlin::upstream";
// The HTTP server plumbing logs under its own target, outside "gravlin".
inline constexpr std::string_view kServer = "http::server";
// The access log (access_log.hpp): an opt-in target, see Filter.
inline constexpr std::string_view kAccess = "access";

// One named field of an event.
struct Field {
  enum class Kind : std::uint8_t { Text, Display, Signed, Unsigned, Bool };
  std::string_view name;
  Kind kind;
  std::string_view str{};
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
};

// A text value: written in double quotes, with backslash escapes.
inline Field text(std::string_view name, std::string_view v) {
  return {.name = name, .kind = Field::Kind::Text, .str = v};
}
// A value recorded for display (an error message): written bare. Control
// characters are still escaped, so no value can break or colour a line.
inline Field display(std::string_view name, std::string_view v) {
  return {.name = name, .kind = Field::Kind::Display, .str = v};
}
inline Field num(std::string_view name, std::uint64_t v) {
  return {.name = name, .kind = Field::Kind::Unsigned, .u = v};
}
inline Field num(std::string_view name, std::uint32_t v) { return num(name, std::uint64_t{v}); }
inline Field num(std::string_view name, std::uint8_t v) { return num(name, std::uint64_t{v}); }
inline Field num(std::string_view name, std::int64_t v) {
  return {.name = name, .kind = Field::Kind::Signed, .i = v};
}
inline Field boolean(std::string_view name, bool v) {
  return {.name = name, .kind = Field::Kind::Bool, .b = v};
}

// A filter expression: comma-separated directives, each "target=level",
// a bare level, or a bare target (every level for it). The directive with
// the longest target that prefixes an event's target decides; bare levels
// apply to every other target. Levels: trace, debug, info, warn, error, off.
// Opt-in targets (kAccess and the targets below it, "access::...") are the
// exception: only a directive naming one of them ("access=info", "access")
// admits their events; a bare level or a shorter prefix never does, so no
// filter written without them in mind turns them on.
class Filter {
 public:
  // Returns nothing when any directive does not parse.
  static std::optional<Filter> parse(std::string_view expr);
  // "gravlin=info".
  static Filter default_filter();

  bool admits(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int min_level;       // lowest admitted level; above Error admits nothing
  };
  std::vector<Directive> directives_;  // longest target first
  int lowest_ = 5;                     // lowest level any directive admits
};

struct Options {
  Filter filter = Filter::default_filter();
  bool color = true;
  int fd = 1;
};

// The name of the environment variable that replaces the default filter.
inline constexpr const char* kFilterEnv = "GRAVLIN_LOG";

// Options from the environment: the filter from GRAVLIN_LOG (the default when
// unset or invalid) and colours unless NO_COLOR is set and non-empty.
Options options_from_env();

// Installs the process-wide logger. Call once, before other threads log.
void install(Options options);

bool enabled(Level level, std::string_view target);

// Writes one event unconditionally (callers check enabled() first).
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);

// Formats one line, line feed included. Exposed for tests.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write(level, target, message, {fields.begin(), fields.size()});
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

}  // namespace gravlin::log
