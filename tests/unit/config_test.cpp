/*
 * Unit tests for the configuration loader: parse_config on TOML text, load_config on files,
 * parse_public_url, and the Config path helpers layer_cache_dir and layer_db_path. Most documents
 * are assembled by doc() from three fragments, kTop, kLayer and kSeed, so that a test can replace,
 * drop or extend one part. Because kTop is six lines and kLayer two, error positions in the later
 * parts fall on predictable lines. Error tests compare exact message text, including the place,
 * the quoted source line and the final reason, and they expect no causes to be attached.
 */
#include "config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "temp_dir.hpp"

namespace gravlin {
namespace {

constexpr std::string_view kTop = R"(bind_addr = "127.0.0.1:8080"
cache_dir = "cache"
max_cache_size_gb = 10
tile_ttl_days = 30
user_agent = "gravlin-test"
eviction_interval_secs = 60
)";
// One layer named osm with only its required key.
constexpr std::string_view kLayer = R"([layers.osm]
upstream_url = "http://up/{z}/{x}/{y}.png"
)";
// max_lat = 55 is an integer among floats; LoadsAMinimalDocument expects 55.0 from it.
constexpr std::string_view kSeed = R"([seed]
min_zoom = 0
max_zoom = 12
min_lat = 47.0
max_lat = 55
min_lon = 5.0
max_lon = 15.0
parallelism = 2
delay_ms = 100
)";

// The parts are joined with no separator, so each must end in a newline, and "" drops a section,
// as in doc(kTop, kLayer, ""). Passing one line as top, e.g. "tile_ttl_days = -1\n", leaves
// required keys missing, yet that line's error is the one reported, because keys are examined in
// document order.
std::string doc(std::string_view top, std::string_view layers = kLayer,
                std::string_view seed = kSeed) {
  return std::string(top) + std::string(layers) + std::string(seed);
}

// With no newline, rfind gives npos and npos + 1 wraps to 0, so the whole string is returned.
std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

TEST(ConfigTest, LoadsAMinimalDocument) {
  auto c = parse_config(doc(kTop));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->bind_addr, "127.0.0.1:8080");
  EXPECT_EQ(c->cache_dir, "cache");
  EXPECT_EQ(c->max_cache_size_gb, 10.0);  // an integer becomes a float
  EXPECT_EQ(c->tile_ttl_days, 30u);
  EXPECT_EQ(c->user_agent, "gravlin-test");
  EXPECT_EQ(c->eviction_interval_secs, 60u);
  ASSERT_EQ(c->layers.size(), 1u);
  EXPECT_EQ(c->layers.at("osm").upstream_url, "http://up/{z}/{x}/{y}.png");
  EXPECT_FALSE(c->layers.at("osm").fallback_upstream_url.has_value());
  EXPECT_FALSE(c->layers.at("osm").attribution.has_value());
  EXPECT_EQ(c->seed.max_zoom, 12);
  EXPECT_EQ(c->seed.max_lat, 55.0);
  EXPECT_EQ(c->seed.delay_ms, 100u);
  // These checks pin the defaults for keys left out: unset optionals, false flags, and 16 for
  // background_refresh_limit.
  EXPECT_FALSE(c->cors_allow_origin.has_value());
  EXPECT_FALSE(c->metrics_bind_addr.has_value());
  EXPECT_FALSE(c->coalesce_misses);
  EXPECT_FALSE(c->source_down_secs.has_value());
  EXPECT_FALSE(c->cache_status_header);
  EXPECT_FALSE(c->conditional_refresh);
  EXPECT_FALSE(c->client_validators);
  EXPECT_FALSE(c->refresh_in_background);
  EXPECT_EQ(c->background_refresh_limit, 16u);
  EXPECT_FALSE(c->public_url.has_value());
}

TEST(ConfigTest, CorsAllowOriginIsTakenAsWritten) {
  // A literal (single-quoted) string, a basic string whose \t escape becomes a real tab, and an
  // empty string, which is kept as a set value and not treated as absent.
  const std::pair<std::string, std::string> cases[] = {
      {R"(cors_allow_origin = "*")", "*"},
      {R"(cors_allow_origin = 'https://maps.example.org')", "https://maps.example.org"},
      {R"(cors_allow_origin = "a\tb")", "a\tb"},
      {R"(cors_allow_origin = "")", ""},
  };
  for (const auto& [line, value] : cases) {
    SCOPED_TRACE(line);
    // The line goes after kTop so it is a top-level key; placed after [seed], it would belong to
    // that table.
    auto c = parse_config(doc(std::string(kTop) + line + "\n"));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->cors_allow_origin, std::optional<std::string>(value));
  }
}

TEST(ConfigTest, MetricsAddressIsOptional) {
  auto c = parse_config(doc(std::string(kTop) + "metrics_bind_addr = \"127.0.0.1:9464\"\n"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->metrics_bind_addr, std::optional<std::string>("127.0.0.1:9464"));
}

TEST(ConfigTest, CoalesceMissesIsABoolean) {
  for (const bool value : {true, false}) {
    // fmt prints a bool as true or false, which is TOML's boolean syntax.
    auto c = parse_config(doc(std::string(kTop) + fmt::format("coalesce_misses = {}\n", value)));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->coalesce_misses, value);
  }
}

TEST(ConfigTest, ValidatorKeysAreBooleans) {
  for (const bool value : {true, false}) {
    // Opposite values for the two keys show that each is read on its own and not copied from the
    // other.
    auto c = parse_config(doc(std::string(kTop) + fmt::format(
        "conditional_refresh = {}\nclient_validators = {}\n", value, !value)));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->conditional_refresh, value);
    EXPECT_EQ(c->client_validators, !value);
  }
}

TEST(ConfigTest, BackgroundRefreshLimitBounds) {
  // 1 and 1024 are the ends of the accepted range; 0 and 1025 are rejected in
  // RejectsBadDocumentsWithTheFirstProblem.
  for (const std::uint32_t limit : {1u, 16u, 1024u}) {
    auto c = parse_config(doc(std::string(kTop) + fmt::format(
        "refresh_in_background = true\nbackground_refresh_limit = {}\n", limit)));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_TRUE(c->refresh_in_background);
    EXPECT_EQ(c->background_refresh_limit, limit);
  }
}

TEST(ConfigTest, SourceDownTimeAndCacheStatusHeaderAreOptional) {
  auto c = parse_config(
      doc(std::string(kTop) + "source_down_secs = 30\ncache_status_header = true\n"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->source_down_secs, std::optional<std::uint64_t>(30));
  EXPECT_TRUE(c->cache_status_header);
  // Zero is stored as a set value, distinct from the unset default.
  c = parse_config(doc(std::string(kTop) + "source_down_secs = 0\n"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->source_down_secs, std::optional<std::uint64_t>(0));
}

// public_url: an http(s) URL with a host, trailing slashes trimmed; anything
// else is no address that clients could be sent to.
TEST(ConfigTest, PublicUrlIsAnHttpAddressWithoutQuery) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://tiles.example.org", "https://tiles.example.org"},
      {"https://tiles.example.org/", "https://tiles.example.org"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"HTTPS://tiles.example.org/maps/", "HTTPS://tiles.example.org/maps"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://user@tiles.example.org", "https://user@tiles.example.org"},
      {"ftp://tiles.example.org", std::nullopt},
      {"tiles.example.org", std::nullopt},
      {"https://", std::nullopt},
      {"https:///maps", std::nullopt},
      {"http://:8080", std::nullopt},
      {"https://tiles.example.org/?key=1", std::nullopt},
      {"https://tiles.example.org/#map", std::nullopt},
      {"https://tiles example.org", std::nullopt},
      {"https://tiles.example.org/\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_public_url(text), want);
  }
  // Through parse_config the stored value is trimmed the same way.
  auto c = parse_config(doc(std::string(kTop) + "public_url = \"https://tiles.example.org/\"\n"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->public_url, std::optional<std::string>("https://tiles.example.org"));
}

TEST(ConfigTest, AcceptsEveryWayOfWritingTablesAndStrings) {
  // Literal and multi-line strings (the newline right after the opening triple quote is dropped,
  // giving "/var/tiles"), inline and dotted tables, nan and -inf, the u32 maximum and the largest
  // TOML integer, and unknown keys at every level (port, extra, seed.unknown), which are ignored.
  // Layer names may be empty or contain a slash, and min_zoom 255 above max_zoom 0 still loads.
  const std::string text = R"(bind_addr = '0.0.0.0:1'
cache_dir = """
/var/tiles"""
max_cache_size_gb = nan
tile_ttl_days = 4294967295
user_agent = 'ua "quoted"'
eviction_interval_secs = 9223372036854775807
port = 99
layers = { "a/b" = { upstream_url = "u1", fallback_upstream_url = "" }, "" = { upstream_url = "u2", extra = [1], attribution = "© OpenStreetMap contributors" } }
seed.min_zoom = 255
seed.max_zoom = 0
seed.min_lat = -inf
seed.max_lat = 1
seed.min_lon = 2
seed.max_lon = 3.5
seed.parallelism = 0
seed.delay_ms = 0
seed.unknown = { nested = true }
)";
  auto c = parse_config(text);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->cache_dir, "/var/tiles");
  EXPECT_TRUE(std::isnan(c->max_cache_size_gb));
  EXPECT_EQ(c->tile_ttl_days, 4294967295u);
  EXPECT_EQ(c->user_agent, "ua \"quoted\"");
  EXPECT_EQ(c->eviction_interval_secs, 9223372036854775807u);
  ASSERT_EQ(c->layers.size(), 2u);
  EXPECT_EQ(c->layers.at("a/b").fallback_upstream_url, std::optional<std::string>(""));
  EXPECT_EQ(c->layers.at("").upstream_url, "u2");
  EXPECT_EQ(c->layers.at("").attribution, std::optional<std::string>("© OpenStreetMap contributors"));
  EXPECT_EQ(c->seed.min_zoom, 255);
  EXPECT_EQ(c->seed.min_lat, -std::numeric_limits<double>::infinity());
  // For the empty layer name, the database sits directly in cache_dir.
  EXPECT_EQ(c->layer_cache_dir("a/b"), "/var/tiles/a/b");
  EXPECT_EQ(c->layer_db_path(""), "/var/tiles/meta.db");
}

struct ErrorCase {
  const char* name;
  std::string text;
  // The last line of the message (the reason), and the place it names
  // ("" when the message has no place).
  std::string reason;
  // The text after the "Failed to parse config: " prefix up to the first newline.
  std::string first_line;
};

TEST(ConfigTest, RejectsBadDocumentsWithTheFirstProblem) {
  // Lacks both cache_dir and user_agent; only cache_dir is reported.
  const std::string no_cache_ua =
      "bind_addr = \"a:1\"\nmax_cache_size_gb = 1\ntile_ttl_days = 1\neviction_interval_secs = 1\n";
  const ErrorCase cases[] = {
      {"empty file", "", "missing field `bind_addr`", ""},
      {"no seed", doc(kTop, kLayer, ""), "missing field `seed`", ""},
      {"first missing key in declared order", doc(no_cache_ua), "missing field `cache_dir`", ""},
      {"layer without upstream_url", doc(kTop, "[layers.osm]\nfallback_upstream_url = \"x\"\n"),
       "missing field `upstream_url`", "TOML parse error at line 7, column 1"},
      {"seed without a key", doc(kTop, kLayer, "[seed]\nmin_zoom = 1\n"),
       "missing field `max_zoom`", "TOML parse error at line 9, column 1"},
      {"float for an integer key", doc("tile_ttl_days = 7.0\n"),
       "invalid type: floating point `7.0`, expected u32", "TOML parse error at line 1, column 17"},
      {"negative ttl", doc("tile_ttl_days = -1\n"), "invalid value: integer `-1`, expected u32",
       "TOML parse error at line 1, column 17"},
      {"ttl above u32", doc("tile_ttl_days = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32",
       "TOML parse error at line 1, column 17"},
      {"zoom above u8", doc(kTop, kLayer, "[seed]\nmin_zoom = 256\n"),
       "invalid value: integer `256`, expected u8", "TOML parse error at line 10, column 12"},
      {"negative u64", doc("eviction_interval_secs = -5\n"),
       "invalid value: integer `-5`, expected u64", "TOML parse error at line 1, column 26"},
      {"string where a number is expected", doc("max_cache_size_gb = \"10\"\n"),
       "invalid type: string \"10\", expected f64", "TOML parse error at line 1, column 21"},
      {"boolean where a string is expected", doc("bind_addr = true\n"),
       "invalid type: boolean `true`, expected a string", "TOML parse error at line 1, column 13"},
      {"metrics address as a number", doc(std::string(kTop) + "metrics_bind_addr = 9464\n"),
       "invalid type: integer `9464`, expected a string", "TOML parse error at line 7, column 21"},
      {"layers as an array of tables", doc(kTop, "[[layers]]\nupstream_url = \"x\"\n"),
       "invalid type: array, expected a table of layer tables", "TOML parse error at line 7, column 1"},
      {"cors_allow_origin that is not a string", doc("cors_allow_origin = true\n"),
       "invalid type: boolean `true`, expected a string", "TOML parse error at line 1, column 21"},
      {"cors_allow_origin with a line break", doc("cors_allow_origin = \"a\\r\\nX-Evil: 1\"\n"),
       "invalid value: string \"a\\r\\nX-Evil: 1\", expected a header value without control "
       "characters",
       "TOML parse error at line 1, column 21"},
      {"coalesce_misses as a string", doc("coalesce_misses = \"yes\"\n"),
       "invalid type: string \"yes\", expected a boolean", "TOML parse error at line 1, column 19"},
      {"source_down_secs below zero", doc("source_down_secs = -1\n"),
       "invalid value: integer `-1`, expected u64", "TOML parse error at line 1, column 20"},
      {"cache_status_header as a string", doc("cache_status_header = \"on\"\n"),
       "invalid type: string \"on\", expected a boolean", "TOML parse error at line 1, column 23"},
      {"conditional_refresh as a string", doc("conditional_refresh = \"on\"\n"),
       "invalid type: string \"on\", expected a boolean", "TOML parse error at line 1, column 23"},
      {"client_validators as an integer", doc("client_validators = 1\n"),
       "invalid type: integer `1`, expected a boolean", "TOML parse error at line 1, column 21"},
      {"refresh_in_background as a string", doc("refresh_in_background = \"yes\"\n"),
       "invalid type: string \"yes\", expected a boolean", "TOML parse error at line 1, column 25"},
      {"background_refresh_limit of zero", doc("background_refresh_limit = 0\n"),
       "invalid value: integer `0`, expected an integer from 1 to 1024",
       "TOML parse error at line 1, column 28"},
      {"background_refresh_limit over 1024", doc("background_refresh_limit = 1025\n"),
       "invalid value: integer `1025`, expected an integer from 1 to 1024",
       "TOML parse error at line 1, column 28"},
      {"background_refresh_limit below zero", doc("background_refresh_limit = -1\n"),
       "invalid value: integer `-1`, expected u32", "TOML parse error at line 1, column 28"},
      {"background_refresh_limit as a float", doc("background_refresh_limit = 2.5\n"),
       "invalid type: floating point `2.5`, expected u32", "TOML parse error at line 1, column 28"},
      {"attribution that is not a string", doc(kTop, "[layers.osm]\nupstream_url = \"x\"\nattribution = 1\n"),
       "invalid type: integer `1`, expected a string", "TOML parse error at line 9, column 15"},
      {"public_url with a query", doc("public_url = \"https://t.example.org/?k=1\"\n"),
       "invalid value: string \"https://t.example.org/?k=1\", expected an http:// or https:// URL without "
       "query or fragment",
       "TOML parse error at line 1, column 14"},
      {"public_url as a number", doc("public_url = 1\n"), "invalid type: integer `1`, expected a string",
       "TOML parse error at line 1, column 14"},
      {"a layer that is not a table", doc(kTop, "[layers]\nosm = \"x\"\n"),
       "invalid type: string \"x\", expected struct LayerConfig",
       "TOML parse error at line 8, column 7"},
      // Keys are examined in document order, before missing keys are looked for.
      {"document order decides", "user_agent = 5\nbind_addr = 5\n",
       "invalid type: integer `5`, expected a string", "TOML parse error at line 1, column 14"},
      {"syntax error", doc("bind_addr = \n"), "", "TOML parse error at line 1, column 13"},
      {"duplicate key", doc(kTop, kLayer, std::string(kSeed) + "delay_ms = 1\n"), "",
       "TOML parse error at line 18, column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_config(c.text);
    ASSERT_FALSE(r.has_value());
    const std::string& m = r.error().message;
    ASSERT_TRUE(m.starts_with("Failed to parse config: ")) << m;
    // 24 is the length of "Failed to parse config: "; first runs from there to the first newline,
    // or to the end of a one-line message.
    const std::string first = m.substr(24, m.find('\n') == std::string::npos
                                               ? std::string::npos
                                               : m.find('\n') - 24);
    // Missing-field errors name no place, so the whole one-line message is compared.
    if (c.first_line.empty()) {
      EXPECT_EQ(m, "Failed to parse config: " + c.reason);
    } else {
      EXPECT_EQ(first, c.first_line) << m;
      // An empty reason (syntax error, duplicate key) means only the position is checked.
      if (!c.reason.empty()) {
        EXPECT_EQ(last_line(m), c.reason) << m;
      }
    }
    EXPECT_TRUE(r.error().causes.empty());
  }
}

TEST(ConfigTest, QuotesTheLineAndMarksThePlace) {
  // A complete message: the place, a gutter line, the quoted line with its number, three carets
  // under the three characters of 7.0 starting at column 17, and then the reason.
  auto r = parse_config(doc("tile_ttl_days = 7.0\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "Failed to parse config: TOML parse error at line 1, column 17\n"
            "  |\n"
            "1 | tile_ttl_days = 7.0\n"
            "  |                 ^^^\n"
            "invalid type: floating point `7.0`, expected u32");
}

TEST(ConfigTest, RequiresAtLeastOneLayer) {
  // A [layers] header and an inline {} both give an empty layers table, and in both cases the
  // message has no "Failed to parse config" prefix.
  for (std::string_view layers : {"[layers]\n", "layers = {}\n"}) {
    SCOPED_TRACE(layers);
    auto r = parse_config(doc(kTop, layers));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Config must define at least one [[layers]] entry");
  }
}

TEST(ConfigTest, LayerPathsFollowTheJoiningRule) {
  struct Case {
    std::string cache_dir, name, dir, db;
  };
  // These match what std::filesystem::path's operator/ gives: a trailing slash is not doubled, an
  // empty cache_dir leaves the bare name, an absolute name replaces cache_dir, and nothing is
  // normalised, so ".." and "//" stay. The empty name gives "cache/" but still the database path
  // "cache/meta.db".
  const Case cases[] = {
      {"/var/cache/tiles", "osm", "/var/cache/tiles/osm", "/var/cache/tiles/osm/meta.db"},
      {"tiles/", "osm", "tiles/osm", "tiles/osm/meta.db"},
      {"", "osm", "osm", "osm/meta.db"},
      {"cache", "a/b", "cache/a/b", "cache/a/b/meta.db"},
      {"cache", "", "cache/", "cache/meta.db"},
      {"cache", "/abs", "/abs", "/abs/meta.db"},
      {"cache//x", "../up", "cache//x/../up", "cache//x/../up/meta.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache_dir + " + " + c.name);
    // A default Config; only cache_dir affects the two paths.
    Config config;
    config.cache_dir = c.cache_dir;
    EXPECT_EQ(config.layer_cache_dir(c.name), c.dir);
    EXPECT_EQ(config.layer_db_path(c.name), c.db);
  }
}

TEST(ConfigTest, ReportsFilesThatCannotBeRead) {
  test::TempDir dir;
  const std::string missing = dir.str() + "/config.toml";
  auto r = load_config(missing);
  ASSERT_FALSE(r.has_value());
  // The message quotes the path and appends the system error text with its errno.
  EXPECT_EQ(r.error().message, "Failed to read config \"" + missing +
                                   "\": No such file or directory (os error 2)");

  auto d = load_config(dir.str());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message,
            "Failed to read config \"" + dir.str() + "\": Is a directory (os error 21)");

  // The quote and newline in the file name come back escaped in the message, and the 0xff byte
  // makes reading fail as invalid UTF-8 before any TOML parsing.
  const auto bad = dir.write("bad\"name\n.toml", "bind_addr = \"\xff\"\n");
  auto u = load_config(bad.string());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "Failed to read config \"" + dir.str() +
                                   "/bad\\\"name\\n.toml\": stream did not contain valid UTF-8");

  // A valid file in the same directory loads, so the failures above come from the name or content
  // and not from the directory.
  const auto good = dir.write("good.toml", doc(kTop));
  EXPECT_TRUE(load_config(good.string()).has_value());
}

// The committed configuration (scripts/run.sh) and the one the package installs
// as /etc/gravlin/config.toml (made from it at build time) must load as they are.
TEST(ConfigTest, ShippedConfigurationsLoad) {
  struct Case {
    std::string file;
    const char* cache_dir;
  };
  // Each file is checked against the cache_dir its own copy sets.
  for (const Case& c : {Case{std::string(GRAVLIN_SOURCE_DIR) + "/config.toml", "cache"},
                        Case{GRAVLIN_PACKAGE_CONFIG, "/var/cache/gravlin"}}) {
    SCOPED_TRACE(c.file);
    auto r = load_config(c.file);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->cache_dir, c.cache_dir);
    EXPECT_EQ(r->bind_addr, "127.0.0.1:8080");
    EXPECT_TRUE(r->layers.contains("osm"));
  }
}

}  // namespace
}  // namespace gravlin
