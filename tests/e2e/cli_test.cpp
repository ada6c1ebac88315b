// The command line, the start-up banner and the failure report of the real
// binary.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <sstream>

#include "config_text.hpp"
#include "process.hpp"
#include "server/startup.hpp"
#include "temp_dir.hpp"

namespace gravlin {
namespace {

// A config that passes loading; its bind_addr has no port, so start-up
// stops with an error once the banner is written.
std::string config_text(std::string_view max_gb = "10", std::string_view ttl = "30",
                        std::string_view cache_dir = "cache") {
  return fmt::format(R"(bind_addr = "0.0.0.0"
cache_dir = "{}"
max_cache_size_gb = {}
tile_ttl_days = {}
user_agent = "gravlin-test"
eviction_interval_secs = 3600
[layers.osm]
upstream_url = "http://127.0.0.1:1/{{z}}/{{x}}/{{y}}.png"
{})",
                     cache_dir, max_gb, ttl, test::kSeedTable);
}

class CliTest : public ::testing::Test {
 protected:
  // GRAVLIN_LOG and NO_COLOR are removed from the inherited environment, so the caller's shell
  // cannot change what the exact comparisons see.
  test::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    test::ProcessOptions o{.args = std::move(args), .env = std::move(env),
                           .unset_env = {"GRAVLIN_LOG", "NO_COLOR"}, .cwd = dir_.str()};
    // NO_COLOR defaults to 1 for colourless output; a test that passes its own value, even an
    // empty one, keeps it.
    if (!o.env.contains("NO_COLOR")) o.env["NO_COLOR"] = "1";
    return test::run_process(GRAVLIN_BINARY, o);
  }
  test::TempDir dir_;
};

TEST_F(CliTest, WithoutArgumentsReadsConfigTomlFromTheWorkingDirectory) {
  // The temp directory is empty here, so the default config.toml is missing; the binary exits 1
  // with the error on stderr alone.
  auto r = run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Failed to read config \"config.toml\": No such file or directory (os error 2)\n");
}

TEST_F(CliTest, EveryFormOfTheConfigOptionLoadsTheFile) {
  dir_.write("my.toml", config_text());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-c", "my.toml"}, {"-cmy.toml"}, {"--config", "my.toml"}, {"--config=my.toml"}}) {
    SCOPED_TRACE(args.front());
    auto r = run(args);
    EXPECT_NE(r.out.find("Starting gravlin on 0.0.0.0\n"), std::string::npos) << r.out << r.err;
  }
}

TEST_F(CliTest, RejectedCommandLinesExitWithStatus2) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", "8080"}, {"-c"}, {"--config"}, {"-c", "a", "-c", "b"}, {"extra"}, {"--version"},
           {"-V"}}) {
    SCOPED_TRACE(args.front());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: gravlin [OPTIONS]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, HelpPrintsAboutUsageAndTheTwoOptionsWithoutReadingAFile) {
  auto r = run({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Murel HTTP tile proxy with LRU cache\n")) << r.out;
  EXPECT_NE(r.out.find("Usage: gravlin [OPTIONS]"), std::string::npos) << r.out;
  // The options are help and the config file, nothing else (no version).
  std::vector<std::string> options;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // An option row is indented and its first non-space character is '-'. The usage line starts at
    // column 0, so it is not counted; for example "  -h,--help  Print help" yields "-h,--help
    // Print help".
    const auto text = line.find_first_not_of(' ');
    if (text != std::string::npos && text > 0 && line[text] == '-') options.push_back(line.substr(text));
  }
  ASSERT_EQ(options.size(), 2u) << r.out;
  EXPECT_TRUE(options[0].starts_with("-h,--help ")) << options[0];
  EXPECT_EQ(options[1], "-c,--config <CONFIG> [default: config.toml]");
  // The long form must print exactly what the short one did.
  EXPECT_EQ(run({"--help"}).out, r.out);
}

TEST_F(CliTest, BannerShowsTheConfiguredValues) {
  struct Case {
    std::string gb, ttl, max_line, ttl_line;
  };
  // The nan and -inf rows check that non-finite sizes still reach the banner, spelled NaN and -inf
  // as in the FormatGbTest cases below.
  const Case cases[] = {{"10", "30", "Max cache : 10 GB (per layer)", "TTL       : 30 days"},
                        {"0.5", "0", "Max cache : 0.5 GB (per layer)", "TTL       : 0 days"},
                        {"2.25", "7", "Max cache : 2.25 GB (per layer)", "TTL       : 7 days"},
                        {"nan", "1", "Max cache : NaN GB (per layer)", "TTL       : 1 days"},
                        {"-inf", "1", "Max cache : -inf GB (per layer)", "TTL       : 1 days"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gb);
    // The space in the cache_dir value checks that the banner prints the path verbatim.
    dir_.write("config.toml", config_text(c.gb, c.ttl, "tiles dir"));
    auto r = run({});
    // This matches a UTC timestamp with microseconds and a Z, two spaces, the INFO level and the
    // gravlin target.
    const std::string prefix = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO gravlin: )";
    // The replace escapes '.', '(' and ')', so "Max cache : 0.5 GB (per layer)" matches literally
    // as "0\.5 GB \(per layer\)". The ttl_line values contain none of these characters. The
    // trailing (.|\n)* accepts whatever follows, such as the bind error.
    const std::regex banner(prefix + "Starting gravlin on 0\\.0\\.0\\.0\n" + prefix +
                            "Cache dir : tiles dir\n" + prefix + std::regex_replace(c.max_line, std::regex(R"([.()])"), "\\$&") +
                            "\n" + prefix + c.ttl_line + "\n(.|\n)*");
    EXPECT_TRUE(std::regex_match(r.out, banner)) << r.out;
  }
}

TEST_F(CliTest, ColoursAreOnUnlessNoColorIsSetAndNonEmpty) {
  dir_.write("config.toml", config_text());
  EXPECT_EQ(run({}, {{"NO_COLOR", "1"}}).out.find("\x1b["), std::string::npos);
  // An empty NO_COLOR counts as unset, so colour stays on and the INFO level appears in green.
  EXPECT_NE(run({}, {{"NO_COLOR", ""}}).out.find("\x1b[32m INFO"), std::string::npos);
}

TEST_F(CliTest, TheLogFilterVariableReplacesTheDefault) {
  dir_.write("config.toml", config_text());
  // A filter that raises gravlin to warn hides the INFO banner.
  EXPECT_EQ(run({}, {{"GRAVLIN_LOG", "gravlin=warn"}}).out.find("Starting gravlin"),
            std::string::npos);
  // A filter that cannot be parsed leaves the default in force, so the banner shows again.
  EXPECT_NE(run({}, {{"GRAVLIN_LOG", "not a filter!"}}).out.find("Starting gravlin"),
            std::string::npos);
}

TEST(FormatGbTest, WritesTheShortestDecimalWithoutExponent) {
  // Every case is written out in full with no exponent, even 1e300 and the subnormal 5e-324. The
  // digits are the shortest that round-trip: 0.1 + 0.2 needs 17 significant digits. The value
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it becomes 2^53 and prints as
  // 9007199254740992. The sign of -0.0 is kept.
  const std::pair<double, std::string> cases[] = {
      {10, "10"},
      {0.5, "0.5"},
      {2.25, "2.25"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {-3, "-3"},
      {0, "0"},
      {-0.0, "-0"},
      {123.456, "123.456"},
      {-0.00125, "-0.00125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::min(), "0." + std::string(307, '0') + "22250738585072014"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_gb(v), text);
  }
}

TEST(FormatGbTest, ReadsBackAsTheSameNumberAcrossTheWholeRange) {
  // Every decimal exponent a double has, with digits that need all 17 places.
  for (int exp10 = -324; exp10 <= 308; ++exp10) {
    for (const double mantissa : {1.0, 2.718281828459045, 9.999999999999998}) {
      // At the ends of the range the product overflows to inf (for example 9.999999999999998 at
      // exponent 308) or underflows to 0; the next line skips those values.
      const double v = mantissa * std::pow(10.0, exp10);
      if (!std::isfinite(v) || v == 0) continue;
      SCOPED_TRACE(fmt::format("{} (exponent {})", v, exp10));
      const std::string text = format_gb(v);
      EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      // strtod must give back exactly the same double, so no digit may be lost when the number is
      // written without an exponent.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

}  // namespace
}  // namespace gravlin
