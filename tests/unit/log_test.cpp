/*
 * Tests the logging module through four of its entry points: format_line, Filter::parse with
 * admits, install, and the level helpers such as info and debug. The format_line tests pass the
 * fixed instant from at(), so every expected line can be compared byte for byte. One group checks
 * the plain and coloured layouts, another checks that request-derived text cannot add a line or
 * colour output, and a third checks how filter expressions are parsed and which level and target
 * pairs they admit. The write test installs an fd, logs from many threads, then installs default
 * Options again before closing that fd and reading the file back.
 */
#include "log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace gravlin::log {
namespace {

using std::chrono::system_clock;

// The microseconds become the six-digit fraction of the timestamp: at(31250) is written ".031250"
// and at(5) is written ".000005".
system_clock::time_point at(int micros) {
  // 2025-03-01T08:05:42Z
  return system_clock::time_point(std::chrono::seconds(1740816342)) +
         std::chrono::microseconds(micros);
}

TEST(LogLineTest, LaysOutTimeLevelTargetMessageAndFields) {
  struct Case {
    const char* name;
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    std::string expected;
  };
  // The level is right-aligned in five columns, so "INFO" gets two spaces before it and "ERROR"
  // gets one. Fields follow the message as key=value in the order given. Text values are quoted
  // and escaped while display values are bare, and the uint32 case shows 4294967295 printed in
  // full.
  const Case cases[] = {
      {"info, no fields", Level::Info, kMain, "Starting gravlin on 0.0.0.0:8080", {},
       "2025-03-01T08:05:42.031250Z  INFO gravlin: Starting gravlin on 0.0.0.0:8080\n"},
      {"every level is five wide", Level::Warn, kRoutes, "w", {},
       "2025-03-01T08:05:42.031250Z  WARN gravlin::routes: w\n"},
      {"error", Level::Error, kEviction, "e", {},
       "2025-03-01T08:05:42.031250Z ERROR gravlin::eviction: e\n"},
      {"debug with fields in declared order",
       Level::Debug,
       kRoutes,
       "cache hit",
       {text("layer", "osm"), num("z", std::uint8_t{3}), num("x", std::uint32_t{5}),
        num("y", std::uint32_t{4294967295u})},
       "2025-03-01T08:05:42.031250Z DEBUG gravlin::routes: cache hit layer=\"osm\" z=3 x=5 "
       "y=4294967295\n"},
      {"text values are quoted and escaped, display values bare",
       Level::Warn,
       kRoutes,
       "Primary upstream failed",
       {text("layer", "a\"b\\c\nd"), display("err", "Upstream 500 Internal Server Error for http://x"),
        num("n", std::int64_t{-3}), boolean("ok", true)},
       "2025-03-01T08:05:42.031250Z  WARN gravlin::routes: Primary upstream failed "
       "layer=\"a\\\"b\\\\c\\nd\" err=Upstream 500 Internal Server Error for http://x n=-3 ok=true\n"},
      {"trace", Level::Trace, "x", "t", {}, "2025-03-01T08:05:42.031250Z TRACE x: t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing false asks for the uncoloured layout.
    EXPECT_EQ(format_line(at(31250), c.level, c.target, c.message, c.fields, false), c.expected);
  }
}

TEST(LogLineTest, NoRequestTextCanForgeOrColourALine) {
  // A layer name from a URL ends up in messages and fields.
  const std::string evil = "x\n2025-01-01T00:00:00.000000Z ERROR gravlin: forged\x1b[31m\r\x7f\xc2\x9b";
  // The same hostile string goes into a text field, a display field and the message, so each of
  // the three paths has to neutralise it.
  const Field fields[] = {text("layer", evil), display("err", evil)};
  const std::string line = format_line(at(0), Level::Warn, kRoutes, "Unknown layer '" + evil + "'",
                                       fields, false);
  // The only newline allowed is the terminating one, so the injected newline must not start a
  // second line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(line.find("Unknown layer 'x\\n2025-01-01T00:00:00.000000Z ERROR gravlin: forged\\x1b[31m\\r\\x7f\\u{9b}'"),
            std::string::npos)
      << line;
}

TEST(LogLineTest, ColoursWrapTheSameCharacters) {
  const Field fields[] = {text("layer", "osm")};
  const std::string line = format_line(at(5), Level::Info, kCache, "m", fields, true);
  // Colour only wraps pieces of the plain line. The timestamp, the target and the '=' are dim, the
  // level is coloured (green for INFO), and the key is italic. Each piece is followed by a reset,
  // while the message and the value stay unwrapped.
  EXPECT_EQ(line,
            "\x1b[2m2025-03-01T08:05:42.000005Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mgravlin::cache:\x1b[0m "
            "m \x1b[3mlayer\x1b[0m\x1b[2m=\x1b[0m\"osm\"\n");
  // These are the codes for the other four levels; INFO's green is checked by the exact line
  // above.
  const std::pair<Level, std::string_view> colours[] = {{Level::Trace, "\x1b[35m"},
                                                        {Level::Debug, "\x1b[34m"},
                                                        {Level::Warn, "\x1b[33m"},
                                                        {Level::Error, "\x1b[31m"}};
  for (const auto& [level, code] : colours) {
    EXPECT_NE(format_line(at(0), level, "t", "m", {}, true).find(code), std::string::npos);
  }
}

TEST(LogFilterTest, AdmitsByLongestMatchingTargetThenBareLevel) {
  struct Case {
    std::string_view expr;
    Level level;
    std::string_view target;
    bool admitted;
  };
  // The most specific matching directive wins whatever its position, so
  // "gravlin::routes=debug,gravlin=off" still admits routes at debug. Targets match on "::"
  // boundaries: "acc" does not cover "access", and "access" does not cover "accessible". A bare
  // level covers only targets that no directive matches, and a bare target admits every level.
  // Targets under "access" need a directive that names them.
  const Case cases[] = {
      {"gravlin=info", Level::Info, "gravlin", true},
      {"gravlin=info", Level::Error, "gravlin::cache", true},
      {"gravlin=info", Level::Debug, "gravlin::routes", false},
      {"gravlin=info", Level::Error, "hyper", false},
      {"gravlin=info", Level::Error, "http::server", false},
      {"gravlin=debug", Level::Debug, "gravlin::routes", true},
      {"gravlin=debug", Level::Trace, "gravlin::routes", false},
      {"warn", Level::Warn, "anything", true},
      {"warn", Level::Info, "gravlin", false},
      {"gravlin=info,gravlin::routes=debug", Level::Debug, "gravlin::routes", true},
      {"gravlin=info,gravlin::routes=debug", Level::Debug, "gravlin::cache", false},
      {"gravlin::routes=debug,gravlin=off", Level::Error, "gravlin::cache", false},
      {"gravlin::routes=debug,gravlin=off", Level::Debug, "gravlin::routes", true},
      {"error,gravlin=trace", Level::Trace, "gravlin::upstream", true},
      {"error,gravlin=trace", Level::Warn, "other", false},
      {" gravlin = WARN , ", Level::Warn, "gravlin", true},
      {"gravlin", Level::Trace, "gravlin::cache", true},
      // The access log is admitted only by a directive that names it.
      {"gravlin=info", Level::Info, "access", false},
      {"info", Level::Info, "access", false},
      {"trace", Level::Error, "access", false},
      {"info", Level::Info, "http::server", true},
      {"gravlin=info,access=info", Level::Info, "access", true},
      {"gravlin=info,access=info", Level::Debug, "access", false},
      {"access=warn", Level::Info, "access", false},
      {"access", Level::Trace, "access", true},
      {"access=info", Level::Info, "access::more", true},
      {"debug,access=info", Level::Info, "access", true},
      {"info,access=off", Level::Error, "access", false},
      {"acc=trace", Level::Error, "access", false},
      {"access::more=info", Level::Info, "access", false},
      {"trace", Level::Info, "accessible", true},
      {"trace", Level::Info, "access::more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " / " + std::string(c.target));
    auto f = Filter::parse(c.expr);
    ASSERT_TRUE(f.has_value());
    // A level is admitted when it is at least as severe as the threshold of the winning directive;
    // "off" admits nothing at all.
    EXPECT_EQ(f->admits(c.level, c.target), c.admitted);
  }
}

TEST(LogFilterTest, RejectsExpressionsWithABadDirective) {
  // An expression with no directive at all fails, even though a trailing comma after a real
  // directive is accepted. An unknown level, an empty target, a space inside a target and a second
  // '=' also fail.
  for (std::string_view bad : {"", ",", "gravlin=loud", "=info", "gravlin=info,what ever",
                               "gravlin=info=debug", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Filter::parse(bad).has_value());
  }
}

TEST(LogWriteTest, ConcurrentLinesAreWrittenWhole) {
  test::TempDir dir;
  const auto path = dir.path() / "log";
  // O_APPEND makes each write land at the current end of the file, so only a split write could
  // interleave lines.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  install(Options{.filter = Filter::default_filter(), .color = false, .fd = fd});

  // This gives 8 × 300 = 2400 lines of over 6000 bytes each. Any torn or interleaved line fails
  // the regex, and any lost line changes the count.
  constexpr int kThreads = 8, kLines = 300;
  const std::string payload(6000, 'p');  // longer than an atomic pipe write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        info(kMain, "line", {num("t", std::uint64_t(t)), text("p", payload)});
      }
    });
  }
  for (auto& th : threads) th.join();
  // This is logged after the threads finish. It must be filtered out, or it would be a 2401st line
  // that the regex rejects.
  debug(kMain, "dropped by the default filter");
  // The default Options are installed before close(fd), so nothing is logged to the descriptor
  // once it is closed.
  install(Options{});
  ::close(fd);

  std::istringstream in(test::read_file(path));
  const std::regex line_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO gravlin: line t=\d p="p{6000}")");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, line_re)) << line.substr(0, 120);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace gravlin::log
