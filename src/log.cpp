/*
 * Implements the process-wide logger: parses filter expressions into directive lists sorted
 * longest target first, decides for each event whether the filter admits it, formats the event as
 * one escaped and optionally coloured line, and writes that line to a file descriptor. A single
 * Logger, built on first use, holds the filter, the colour flag and the descriptor. install()
 * overwrites these, and enabled() and write() read them without a lock, so install() has to run
 * before other threads log. Only the write itself takes the mutex, so each line reaches the
 * descriptor whole.
 */
#include "log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/text.hpp"

namespace gravlin::log {
namespace {

// Sits one above Error (4), so "off" gives a min_level that no Level value reaches.
constexpr int kOff = 5;  // a min_level that admits nothing

// Matches case-insensitively by lowering only ASCII capitals in `s`, so "INFO" and "Info" both
// give 2. The numbers equal the Level values.
std::optional<int> parse_level(std::string_view s) {
  auto eq = [&](std::string_view word) {
    return std::ranges::equal(s, word, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
    });
  };
  if (eq("trace")) return 0;
  if (eq("debug")) return 1;
  if (eq("info")) return 2;
  if (eq("warn")) return 3;
  if (eq("error")) return 4;
  if (eq("off")) return kOff;
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return gravlin::trim(s, " \t"); }

// The opt-in target that `target` is or lies below, or "" for none.
std::string_view opt_in_root(std::string_view target) {
  // "access" and "access::x" are opt-in, but "accessor" is not, because what follows the root must
  // start with "::".
  if (target.starts_with(kAccess) &&
      (target.size() == kAccess.size() || target.substr(kAccess.size()).starts_with("::"))) {
    return kAccess;
  }
  return {};
}

// Rejects an empty target and any character outside letters, digits and `_ : - .`; the caller has
// already trimmed surrounding blanks.
bool valid_target(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Appends `s`, escaping control characters (and, for quoted text, quotes and
// backslashes) so that no value can end a line or emit a terminal sequence.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '"':
      case '\\':
        if (quoted) out += '\\';
        out += static_cast<char>(c);
        continue;
      default: break;
    }
    // The remaining C0 controls and DEL become \xNN; byte 0x1b, for example, is written as the
    // four characters \x1b, so no escape sequence reaches a terminal.
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // A C1 control character (U+0080..U+009F): CSI among them.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

struct Style {
  const char* dim;
  const char* italic;
  const char* reset;
};

// Padded to five characters so the target column lines up. Both tables are indexed by the Level
// value.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr const char* kLevelColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                        "\x1b[31m"};

struct Logger {
  Filter filter = Filter::default_filter();
  bool color = true;
  int fd = 1;
  std::mutex write_mutex;
};

Logger& logger() {
  // A function-local static, built on first call with thread-safe initialisation, so logging
  // before install() uses the default filter, colour and standard output.
  static Logger instance;
  return instance;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view expr) {
  Filter f;
  std::size_t start = 0;
  bool any = false;
  // The `<=` lets the text after the last comma still be read. A trailing comma yields an empty
  // item, and `start` then moves past the end, which ends the loop.
  while (start <= expr.size()) {
    std::size_t comma = expr.find(',', start);
    if (comma == std::string_view::npos) comma = expr.size();
    std::string_view item = trim(expr.substr(start, comma - start));
    start = comma + 1;
    // Empty items are skipped, but an expression made only of commas or blanks is rejected below
    // through `any`.
    if (item.empty()) continue;
    any = true;
    Directive d;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      auto target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      d = {std::string(target), *level};
    } else if (auto level = parse_level(item)) {
      d = {std::string(), *level};
    } else if (valid_target(item)) {
      // A bare target admits every level, because min_level 0 is Trace.
      d = {std::string(item), 0};
    } else {
      return std::nullopt;
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  if (!any) return std::nullopt;
  // A stable sort by length alone, so targets of equal length keep their written order. admits()
  // relies on the longest target coming first.
  std::ranges::stable_sort(f.directives_, std::greater{},
                           [](const Directive& d) { return d.target.size(); });
  // lowest_ starts at 5 and ends as the smallest min_level; "gravlin=info,access=debug" gives 1.
  for (const auto& d : f.directives_) f.lowest_ = std::min(f.lowest_, d.min_level);
  return f;
}

// The fixed expression parses, so the result is dereferenced without a check.
Filter Filter::default_filter() { return *parse("gravlin=info"); }

bool Filter::admits(Level level, std::string_view target) const {
  const int l = static_cast<int>(level);
  // Example with "gravlin=info,access=debug": (Debug, "gravlin::cache") passes this check, matches
  // "gravlin" first, and fails 1 >= 2. (Debug, "access::x") skips "gravlin", matches "access",
  // whose length equals its opt-in root, and is admitted.
  if (l < lowest_) return false;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Directives are longest first: when the first match is shorter than the
    // opt-in root, no directive names it.
    if (d.target.size() < opt_in_root(target).size()) return false;
    return l >= d.min_level;
  }
  return false;
}

Options options_from_env() {
  Options o;
  if (const char* v = std::getenv(kFilterEnv)) {
    // An unparsable value is ignored without a report, and the default filter stays.
    if (auto f = Filter::parse(v)) o.filter = std::move(*f);
  }
  const char* nc = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  o.color = nc == nullptr || *nc == '\0';
  return o;
}

void install(Options options) {
  auto& l = logger();
  l.filter = std::move(options.filter);
  l.color = options.color;
  l.fd = options.fd;
}

bool enabled(Level level, std::string_view target) { return logger().filter.admits(level, target); }

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color) {
  const Style st = color ? Style{"\x1b[2m", "\x1b[3m", "\x1b[0m"} : Style{"", "", ""};
  std::string out;
  // 96 bytes covers the timestamp, level, colour codes and a short target; longer lines simply
  // grow.
  out.reserve(96 + message.size());
  auto it = std::back_inserter(out);

  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  // floor keeps micros in 0..999999 even for times before the epoch. A time 1.5 s past a whole
  // second gives .500000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  fmt::format_to(it, "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} ", st.dim, tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, st.reset);
  const auto li = static_cast<std::size_t>(level);
  if (color) out += kLevelColors[li];
  out += kLevelNames[li];
  out += st.reset;
  fmt::format_to(it, " {}{}:{} ", st.dim, target, st.reset);
  append_escaped(out, message, false);
  for (const Field& f : fields) {
    // Writes " name=", with the name in italics and the "=" dimmed. The value follows without
    // styling.
    fmt::format_to(it, " {}{}{}{}={}", st.italic, f.name, st.reset, st.dim, st.reset);
    switch (f.kind) {
      case Field::Kind::Text:
        out += '"';
        // Only Text values are quoted, so only they escape `"` and `\`.
        append_escaped(out, f.str, true);
        out += '"';
        break;
      case Field::Kind::Display: append_escaped(out, f.str, false); break;
      case Field::Kind::Signed: fmt::format_to(it, "{}", f.i); break;
      case Field::Kind::Unsigned: fmt::format_to(it, "{}", f.u); break;
      case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
    }
  }
  out += '\n';
  return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  auto& l = logger();
  // The line is formatted before the lock is taken, so threads wait only for each other's writes.
  const std::string line =
      format_line(std::chrono::system_clock::now(), level, target, message, fields, l.color);
  std::lock_guard lock(l.write_mutex);
  std::string_view rest = line;
  // ::write may accept fewer bytes than asked for; the loop sends the rest and retries after
  // EINTR.
  while (!rest.empty()) {
    const ssize_t n = ::write(l.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string report = fmt::format("failed to write log line: {}\n", std::strerror(errno));
      // On any other error the report goes to descriptor 2 and the rest of the line is dropped.
      // The result of this second write is discarded.
      [[maybe_unused]] auto ignored = ::write(2, report.data(), report.size());
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace gravlin::log
