// The whole server: the real binary, configured in a temp dir, in front of a
// scripted mock upstream on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "config_text.hpp"
#include "exposition.hpp"
#include "http_test_client.hpp"
#include "mock_upstream.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "version.hpp"

namespace gravlin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MockAnswer;

// One tile's row in the layer's meta.db; the two times are in seconds since the epoch, the same
// unit now() returns, and file_size is in bytes.
struct Row {
  std::int64_t fetched_at, last_accessed_at, file_size;
};

// Settings that config() turns into config.toml. The strings are pasted into the TOML text
// unquoted where numbers go, so ttl_days, max_gb and eviction_secs must be valid TOML numbers.
// Tests set only the fields they need through designated initializers.
struct ServerOptions {
  // "0" makes every stored copy expired as soon as it is written; several tests use that to force
  // a second upstream fetch.
  std::string ttl_days = "30";
  bool fallback = false;
  // "0" gives a limit of 0 bytes, so any stored tile is over it at the next eviction pass.
  std::string max_gb = "10";
  std::string eviction_secs = "3600";
  std::string bind_addr;  // default 127.0.0.1:<free port>
  std::string cache_dir;  // default <tmp>/cache
  // Passed through the GRAVLIN_LOG environment variable by options(), not through the config file.
  std::string log_filter = "gravlin=debug";
  std::string extra_keys;  // more top-level lines, e.g. cors_allow_origin
  // Serve metrics on metrics_bind_addr, by default 127.0.0.1:<free port>.
  bool metrics = false;
  // Written to the config only when metrics is true. When it is left empty, start() fills it with
  // a free loopback port and records that port in metrics_port_.
  std::string metrics_bind_addr;
  // More environment of the server.
  std::map<std::string, std::string> env;
};

// Wall-clock seconds, comparable with the fetched_at and last_accessed_at columns that row()
// reads.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets a fresh temp dir, a mock upstream and at most one server at a time. dir_ and up_
// outlive restarts, so a second start() sees the same cache and the same upstream request counts.
// The CORS test relies on this when it expects one fetch across three servers.
class ServerTest : public ::testing::Test {
 protected:
  // Top-level keys must come before the [layers.osm] header, or TOML would put them in the layer
  // table. That is why extra_keys and the metrics line go above it and the fallback URL goes below
  // it. The URLs are format arguments, not format strings, so their {z}/{x}/{y} reach the file
  // untouched. The server then fills them in, e.g. z=3 x=5 y=2 gives "/osm/3/5/2.png", the path
  // the tests set answers for.
  std::string config(const ServerOptions& o) {
    std::string fallback;
    if (o.fallback) {
      fallback = fmt::format("fallback_upstream_url = \"{}\"\n", up_.url("/fb/{z}/{x}/{y}.png"));
    }
    std::string metrics;
    if (o.metrics) metrics = fmt::format("metrics_bind_addr = \"{}\"\n", o.metrics_bind_addr);
    return fmt::format(R"toml(bind_addr = "{}"
cache_dir = "{}"
max_cache_size_gb = {}
tile_ttl_days = {}
user_agent = "gravlin-e2e (test)"
eviction_interval_secs = {}
{}
{}[layers.osm]
upstream_url = "{}"
{}{})toml",
                       o.bind_addr, o.cache_dir, o.max_gb, o.ttl_days, o.eviction_secs,
                       o.extra_keys, metrics, up_.url("/osm/{z}/{x}/{y}.png"), fallback,
                       test::kSeedTable);
  }

  // Starts gravlin; fails the test unless it logs "Listening on".
  void start(ServerOptions o = {}) {
    // free_port() only finds a port that was free at that moment. The loop tries again only when
    // the server reports the address as taken; any other startup failure leaves the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = test::free_port();
      // The options are copied on each attempt so that the defaults are derived again with the new
      // port; the caller's o is never changed.
      ServerOptions cur = o;
      if (cur.bind_addr.empty()) cur.bind_addr = fmt::format("127.0.0.1:{}", port_);
      if (cur.metrics && cur.metrics_bind_addr.empty()) {
        metrics_port_ = test::free_port();
        cur.metrics_bind_addr = fmt::format("127.0.0.1:{}", metrics_port_);
      }
      // Recorded for tile_file(), row() and sql(), which locate the cache through cache_dir_.
      if (cur.cache_dir.empty()) cur.cache_dir = (dir_.path() / "cache").string();
      cache_dir_ = cur.cache_dir;
      // Rewritten on every attempt because the port inside it changes.
      dir_.write("config.toml", config(cur));
      test::ProcessOptions process = options(cur.log_filter);
      // std::map::insert skips keys that are already present, so cur.env cannot replace NO_COLOR
      // or GRAVLIN_LOG; it can only add variables.
      process.env.insert(cur.env.begin(), cur.env.end());
      // Assigning a new ChildProcess releases the previous server_ object, so a test that calls
      // start() again works with the new server from here on.
      server_ = std::make_unique<test::ChildProcess>(GRAVLIN_BINARY, process);
      if (server_->wait_for_output("Listening on")) return;
      // Another test may have taken the port in between: try another one.
      if (server_->err().find("Address already in use") == std::string::npos) break;
    }
    FAIL() << "server did not start:\n" << server_->out() << server_->err();
  }

  // Shared by start() and StartupFailureTest::run_with(). "-c config.toml" is relative, which is
  // why cwd is set to the temp dir where config() wrote the file. NO_COLOR asks for plain log
  // text, which the exact substring matches on log lines depend on.
  test::ProcessOptions options(const std::string& filter) {
    return {.args = {"-c", "config.toml"},
            .env = {{"NO_COLOR", "1"}, {"GRAVLIN_LOG", filter}},
            .cwd = dir_.str()};
  }

  // Sends one request to the main listener per call. method is sent as given, so tests also use it
  // for HEAD, POST, DELETE and others.
  test::HttpResponse get(std::string_view target, std::string_view method = "GET") {
    return test::http_request(port_, method, target);
  }

  // The on-disk layout is <cache>/osm/<z>/<x>/<y>.png; for example (3, 5, 2) gives
  // cache/osm/3/5/2.png.
  fs::path tile_file(int z, int x, int y) const {
    return fs::path(cache_dir_) / "osm" / std::to_string(z) / std::to_string(x) /
           (std::to_string(y) + ".png");
  }

  // The tile's row, read through a connection of our own.
  std::optional<Row> row(int z, int x, int y) {
    // A separate connection is opened, so the server's own connection is left alone. Without
    // SQLITE_OPEN_CREATE, a missing database is an error instead of a new empty file. The 5000 ms
    // busy timeout makes the calls wait while the server holds a write lock rather than failing at
    // once.
    sqlite3* db = nullptr;
    const std::string path = (fs::path(cache_dir_) / "osm" / "meta.db").string();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    // The numbered parameters ?1 to ?3 are bound by index just below.
    sqlite3_prepare_v2(db,
                       "SELECT fetched_at, last_accessed_at, file_size FROM tiles WHERE z=?1 AND "
                       "x=?2 AND y=?3",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, z);
    sqlite3_bind_int64(st, 2, x);
    sqlite3_bind_int64(st, 3, y);
    std::optional<Row> out;
    // Only the first matching row is read. When no row matches, the result stays empty, which
    // tests use to check that nothing was stored.
    if (sqlite3_step(st) == SQLITE_ROW) {
      out = Row{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)};
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Used to age rows, reset access times or add triggers behind the server's back. ASSERT is
  // allowed here because the function returns void. On failure the message carries sqlite3_errmsg.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    const std::string path = (fs::path(cache_dir_) / "osm" / "meta.db").string();
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // Log lines of the server that contain `text`, once every line of the
  // requests answered so far has arrived: a marker request's line is written
  // after theirs, so when it shows, they have too.
  std::vector<std::string> log_lines(std::string_view text) {
    // syncs_ makes each marker unique, so a marker line left from an earlier call cannot satisfy
    // this wait. The layer name "log-sync-N" is not configured, so the server answers with its
    // Unknown layer warning, and the wait keys on that line.
    const std::string marker = fmt::format("log-sync-{}", ++syncs_);
    get(fmt::format("/tiles/{}/0/0/0", marker));
    EXPECT_TRUE(server_->wait_for_output("Unknown layer '" + marker + "'"));
    std::vector<std::string> out;
    std::istringstream in(server_->out());
    for (std::string line; std::getline(in, line);) {
      // Lines produced by the markers themselves are dropped: both their warnings and, when the
      // access log is on, their access lines, whose path contains "log-sync-".
      if (line.find(text) != std::string::npos && line.find("log-sync-") == std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Checks a full 200 tile answer. content-length must equal the body's byte count, and the Date
  // header must be present.
  static void expect_tile(const test::HttpResponse& r, const std::string& body) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
    EXPECT_TRUE(r.header("date").has_value());
    // content-type comes before cache-control.
    const auto names = r.header_names();
    const auto ct = std::ranges::find(names, "content-type");
    const auto cc = std::ranges::find(names, "cache-control");
    // Iterator differences give positions. For example, in names [date, content-type,
    // content-length, cache-control], 1 < 3 passes.
    EXPECT_LT(ct - names.begin(), cc - names.begin());
  }

  // Error answers from the tile path carry no body and neither of the tile headers.
  static void expect_empty(const test::HttpResponse& r, unsigned status) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("content-type").has_value());
    EXPECT_FALSE(r.header("cache-control").has_value());
  }

  // The metrics page, checked against the format's rules (and by promtool
  // when it is installed).
  test::Exposition scrape() {
    // Uses metrics_port_, which start() sets only when metrics is on; the port-0 test sets it
    // itself from the log.
    const auto r = test::http_request(metrics_port_, "GET", "/metrics");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // An empty error string means the page parsed under the exposition rules. The raw body is
    // printed when it did not.
    auto page = test::parse_exposition(r.body);
    EXPECT_EQ(page.error, "") << r.body;
    // promtool_check gives an empty optional when it cannot run, and the exit-code check is then
    // skipped.
    if (const auto checked = test::promtool_check(r.body)) {
      EXPECT_EQ(checked->exit_code, 0) << checked->out << checked->err;
    }
    return page;
  }

  // The server's access lines (marker requests left out) without their time
  // stamps, and with " ms=<n>" checked and cut out.
  std::vector<std::string> access_lines() {
    std::vector<std::string> out;
    // Exactly three decimals are required. " ms=12.345 " is replaced by a single space, so the
    // fields on either side stay separated by one space.
    const std::regex ms(" ms=[0-9]+\\.[0-9]{3} ");
    for (std::string line : log_lines(" INFO access: ")) {
      // Cuts through the "Z " that ends the timestamp. What remains starts with the level's
      // padding space, hence the leading space in expected lines such as " INFO access: ...".
      line = line.substr(line.find("Z ") + 2);
      EXPECT_TRUE(std::regex_search(line, ms)) << line;
      out.push_back(std::regex_replace(line, ms, " "));
    }
    return out;
  }

  // Holds the config and the cache for the whole test, across restarts.
  test::TempDir dir_;
  // Shared by every server the test starts; its request counts add up across them.
  test::MockUpstream up_;
  std::unique_ptr<test::ChildProcess> server_;
  // Set by start() to the main listener's port; get() and HttpConnection use it.
  std::uint16_t port_ = 0;
  // Stays 0 unless a started server has metrics on, or a test reads the bound port from the log.
  std::uint16_t metrics_port_ = 0;
  std::string cache_dir_;
  // Counts marker requests, giving each log_lines() call its own marker.
  int syncs_ = 0;
};

TEST_F(ServerTest, MissIsFetchedStoredAndThenServedFromTheCache) {
  // 8 + 3000 + 3 = 3011 bytes with embedded NULs. The tile must pass through as raw bytes, on the
  // wire and on disk.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "end";
  up_.set("/osm/3/5/2.png", test::ok(png));
  start();

  // Taken before the request, so fetched_at >= before proves the timestamp comes from this fetch.
  const std::int64_t before = now();
  expect_tile(get("/tiles/osm/3/5/2.png"), png);
  EXPECT_EQ(test::read_file(tile_file(3, 5, 2)), png);
  auto r = row(3, 5, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->fetched_at, before);
  // A fresh store writes the same time into both columns.
  EXPECT_EQ(r->last_accessed_at, r->fetched_at);
  EXPECT_EQ(r->file_size, static_cast<std::int64_t>(png.size()));

  const auto reqs = up_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "gravlin-e2e (test)");

  // The form without ".png" names the same tile and is answered from the cache; the upstream count
  // stays 1.
  expect_tile(get("/tiles/osm/3/5/2"), png);
  EXPECT_EQ(up_.request_count(), 1u);
  // A hit marks the tile as accessed now; the mark is written within about
  // a second.
  sql("UPDATE tiles SET last_accessed_at = 5");
  expect_tile(get("/tiles/osm/3/5/2.png"), png);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 50 ms for up to 5 s, because the access time is written some time after the answer
  // is sent.
  while (row(3, 5, 2)->last_accessed_at < before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(row(3, 5, 2)->last_accessed_at, before);
  EXPECT_EQ(up_.request_count(), 1u);
  // Two hits: the request without a suffix and the one after the UPDATE.
  const auto hits = log_lines("DEBUG gravlin::routes: cache hit");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0].ends_with(R"(cache hit layer="osm" z=3 x=5 y=2)")) << hits[0];
}

TEST_F(ServerTest, RowNumberSuffixesAndSigns) {
  up_.set("/osm/3/0/5.png", test::ok("five"));
  up_.set("/osm/0/0/0.png", test::ok("zero"));
  start();
  struct Case {
    std::string target;
    unsigned status;
  };
  // Accepted: one or more ".png" suffixes, a leading "+" and leading zeros, all read as row 5.
  // Rejected: another or upper-case extension, an empty number, a sign "-", hex, a bare "+", an
  // encoded space, and 4294967296, one past the largest u32. "/tiles/osm/0/0/1" is 400 because at
  // zoom z rows run 0 to 2^z − 1, so zoom 0 has only row 0.
  const Case cases[] = {
      {"/tiles/osm/0/0/0", 200},         {"/tiles/osm/0/0/0.png", 200},
      {"/tiles/osm/0/0/0.png.png", 200}, {"/tiles/osm/0/0/1", 400},
      {"/tiles/osm/3/0/5.png.png", 200}, {"/tiles/osm/3/0/+5", 200},
      {"/tiles/osm/3/0/005.png", 200},   {"/tiles/osm/3/0/5.PNG", 400},
      {"/tiles/osm/3/0/5.jpg", 400},     {"/tiles/osm/3/0/.png", 400},
      {"/tiles/osm/3/0/-5", 400},        {"/tiles/osm/3/0/0x5", 400},
      {"/tiles/osm/3/0/+", 400},         {"/tiles/osm/3/0/%205", 400},
      {"/tiles/osm/3/0/4294967296", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // These rejections have empty bodies, unlike the path-parse failures in RouterAnswers, which
    // carry a text body.
    if (c.status == 400) {
      EXPECT_EQ(r.body, "");
    }
  }
  // Every spelling of row 5 asked upstream for the same tile, once.
  EXPECT_EQ(up_.request_count("/osm/3/0/5.png"), 1u);
  // All three spellings of 0/0/0 share one fetch.
  EXPECT_EQ(up_.request_count("/osm/0/0/0.png"), 1u);
}

// At zoom 19, columns and rows run 0 to 2^19 − 1 = 524287, so 524288 is one past the end. At zoom
// 1, column 2 is out of range. Zoom 20 is above the limit, and 255 fits a u8 but fails the zoom
// check, so it gets an empty 400 rather than a parse message.
TEST_F(ServerTest, CoordinateLimits) {
  up_.set("/osm/19/524287/524287.png", test::ok("corner"));
  start();
  expect_tile(get("/tiles/osm/19/524287/524287.png"), "corner");
  for (std::string_view target : {"/tiles/osm/20/0/0.png", "/tiles/osm/19/524288/0.png",
                                  "/tiles/osm/19/0/524288.png", "/tiles/osm/1/2/0.png",
                                  "/tiles/osm/255/0/0.png"}) {
    SCOPED_TRACE(target);
    expect_empty(get(target), 400);
  }
  // Only the corner tile reached upstream; every rejected request was turned away before any
  // fetch.
  EXPECT_EQ(up_.request_count(), 1u);
}

// Layer lookup is case-sensitive. "%0A" is decoded to a line break before the lookup, which is why
// it shows in the warning.
TEST_F(ServerTest, LayerNamesMatchExactly) {
  start();
  expect_empty(get("/tiles/OSM/1/0/0.png"), 404);
  expect_empty(get("/tiles/a%0Ab/1/0/0.png"), 404);
  const auto warns = log_lines("WARN gravlin::routes: Unknown layer");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].ends_with("Unknown layer 'OSM'")) << warns[0];
  // A line break from the URL is escaped, so it cannot forge a log line.
  EXPECT_TRUE(warns[1].ends_with("Unknown layer 'a\\nb'")) << warns[1];
  // An unknown layer never leads to an upstream request.
  EXPECT_EQ(up_.request_count(), 0u);
}

// Nothing is set for this path, so the server sees the mock's not-found answer.
TEST_F(ServerTest, UpstreamNotFoundWithoutACopyIsNotFoundAndStoresNothing) {
  start();
  expect_empty(get("/tiles/osm/2/1/1.png"), 404);
  EXPECT_FALSE(fs::exists(tile_file(2, 1, 1)));
  EXPECT_FALSE(row(2, 1, 1).has_value());
  EXPECT_EQ(up_.request_count("/osm/2/1/1.png"), 1u);
}

// push queues a one-time answer. Once the first fetch uses it, nothing is left for the path.
TEST_F(ServerTest, ExpiredCopyIsServedWhenUpstreamSaysNotFound) {
  up_.push("/osm/2/1/1.png", test::ok("old tile"));
  start(ServerOptions{.ttl_days = "0"});
  expect_tile(get("/tiles/osm/2/1/1.png"), "old tile");
  // The marker value 7 is checked below: serving the stale copy must leave the access time as it
  // was.
  sql("UPDATE tiles SET last_accessed_at = 7");
  // With a TTL of 0 the copy is expired at once; upstream now answers 404.
  expect_tile(get("/tiles/osm/2/1/1.png"), "old tile");
  EXPECT_EQ(up_.request_count("/osm/2/1/1.png"), 2u);
  EXPECT_EQ(row(2, 1, 1)->last_accessed_at, 7);
  // The marker's own warning comes from gravlin::routes too, but log_lines() drops it. An empty
  // result therefore means this stale serve after a 404 logged nothing at debug level or above.
  EXPECT_TRUE(log_lines("gravlin::routes").empty());
}

// The pushed answer is used first and the set answer for every later request: one good fetch, then
// a 500 each time.
TEST_F(ServerTest, ExpiredCopyIsServedWhenThePrimaryFails) {
  up_.push("/osm/2/1/1.png", test::ok("old tile"));
  up_.set("/osm/2/1/1.png", test::status(500));
  start(ServerOptions{.ttl_days = "0"});
  expect_tile(get("/tiles/osm/2/1/1.png"), "old tile");
  sql("UPDATE tiles SET last_accessed_at = 7");
  expect_tile(get("/tiles/osm/2/1/1.png"), "old tile");
  EXPECT_EQ(row(2, 1, 1)->last_accessed_at, 7);

  const auto warns = log_lines("WARN gravlin::routes: Primary upstream failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with(fmt::format(
      R"(Primary upstream failed layer="osm" z=2 x=1 y=1 err=Upstream 500 Internal Server Error for {})",
      up_.url("/osm/2/1/1.png"))))
      << warns[0];
  const auto stale = log_lines("DEBUG gravlin::routes: serving stale tile (offline)");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(stale[0].ends_with(R"(serving stale tile (offline) layer="osm" z=2 x=1 y=1)"));
}

TEST_F(ServerTest, OversizedUpstreamBodiesAreNeverStored) {
  // Both sources stream without end: a copy on disk is served as it is, a
  // missing tile is unavailable, and nothing new is written.
  up_.push("/osm/2/1/1.png", test::ok("old tile"));
  // The two framings are crossed between the two sources, so each source meets both an endless
  // chunked body and an endless body ended only by closing.
  up_.set("/osm/2/1/1.png", test::streamed(MockAnswer::Framing::kChunked));
  up_.set("/fb/2/1/1.png", test::streamed(MockAnswer::Framing::kUntilClose));
  up_.set("/osm/2/0/1.png", test::streamed(MockAnswer::Framing::kUntilClose));
  up_.set("/fb/2/0/1.png", test::streamed(MockAnswer::Framing::kChunked));
  // TTL 0 makes the stored copy of 2/1/1 expired, so the second request goes to both sources
  // before falling back on the copy.
  start(ServerOptions{.ttl_days = "0", .fallback = true});
  expect_tile(get("/tiles/osm/2/1/1.png"), "old tile");
  sql("UPDATE tiles SET last_accessed_at = 7");

  expect_tile(get("/tiles/osm/2/1/1.png"), "old tile");
  EXPECT_EQ(test::read_file(tile_file(2, 1, 1)), "old tile");
  EXPECT_EQ(row(2, 1, 1)->file_size, 8);
  // 2/0/1 has no copy, and both of its sources fail, so the answer is 503.
  expect_empty(get("/tiles/osm/2/0/1.png"), 503);
  EXPECT_FALSE(fs::exists(tile_file(2, 0, 1)));
  EXPECT_FALSE(row(2, 0, 1).has_value());
  // 1 good fetch of 2/1/1, then primary and fallback for 2/1/1, then primary and fallback for
  // 2/0/1: 1 + 2 + 2 = 5.
  EXPECT_EQ(up_.request_count(), 5u);  // one attempt each
  // Only the primary's failures are logged.
  EXPECT_EQ(log_lines("err=upstream body too large (over 33554432 bytes)").size(), 2u)
      << server_->out();
}

TEST_F(ServerTest, FallbackTileIsStoredAndThenServedAsAHit) {
  // The primary fails with 502, so the answer comes from the fallback and is stored as this
  // layer's tile.
  up_.set("/osm/4/3/2.png", test::status(502));
  up_.set("/fb/4/3/2.png", test::ok("from fallback"));
  start(ServerOptions{.fallback = true});
  expect_tile(get("/tiles/osm/4/3/2.png"), "from fallback");
  EXPECT_EQ(test::read_file(tile_file(4, 3, 2)), "from fallback");
  EXPECT_EQ(log_lines("Primary upstream failed").size(), 1u);

  expect_tile(get("/tiles/osm/4/3/2.png"), "from fallback");
  EXPECT_EQ(up_.request_count(), 2u);  // one primary, one fallback
  // The second request is the only hit; the first was a fallback fetch.
  EXPECT_EQ(log_lines("cache hit").size(), 1u);
}

TEST_F(ServerTest, NoCopyAndNoWorkingSourceIsServiceUnavailable) {
  up_.set("/osm/1/1/1.png", test::status(500));
  up_.set("/fb/1/1/1.png", test::status(500));
  up_.set("/osm/1/0/1.png", test::status(500));
  // A fallback's 404 does not turn the answer into 404.
  up_.set("/fb/1/0/1.png", test::status(404));
  start(ServerOptions{.fallback = true});
  expect_empty(get("/tiles/osm/1/1/1.png"), 503);
  expect_empty(get("/tiles/osm/1/0/1.png"), 503);
  // Each fallback is asked exactly once per failed request.
  EXPECT_EQ(up_.request_count("/fb/1/1/1.png"), 1u);
  EXPECT_EQ(up_.request_count("/fb/1/0/1.png"), 1u);
  EXPECT_FALSE(row(1, 1, 1).has_value());
}

TEST_F(ServerTest, FreshRowWhoseFileIsGoneIsFetchedAgain) {
  up_.push("/osm/1/1/0.png", test::ok("first"));
  up_.push("/osm/1/1/0.png", test::ok("second"));
  start();
  expect_tile(get("/tiles/osm/1/1/0.png"), "first");
  // Minus 10 seconds keeps the row well inside the 30-day TTL but makes a new fetch visible.
  // Access time 3 likewise shows whether the row was rewritten.
  sql("UPDATE tiles SET fetched_at = fetched_at - 10, last_accessed_at = 3");
  fs::remove(tile_file(1, 1, 0));
  expect_tile(get("/tiles/osm/1/1/0.png"), "second");
  EXPECT_EQ(test::read_file(tile_file(1, 1, 0)), "second");
  auto r = row(1, 1, 0);
  ASSERT_TRUE(r.has_value());
  // fetched_at falls within the last few seconds, so it was set by the new fetch rather than left
  // at the aged value.
  EXPECT_GE(r->fetched_at, now() - 5);
  EXPECT_EQ(r->last_accessed_at, r->fetched_at);
  // "second" is 6 bytes.
  EXPECT_EQ(r->file_size, 6);
}

TEST_F(ServerTest, ZeroTtlSendsEveryRequestUpstream) {
  up_.set("/osm/0/0/0.png", test::ok("t"));
  start(ServerOptions{.ttl_days = "0"});
  // With TTL 0 even a copy stored a moment ago is expired, so each of the 3 requests goes
  // upstream, and the set answer serves them all.
  for (int i = 0; i < 3; ++i) expect_tile(get("/tiles/osm/0/0/0.png"), "t");
  EXPECT_EQ(up_.request_count(), 3u);
}

TEST_F(ServerTest, AFailedStoreStillAnswersWithTheTile) {
  up_.set("/osm/5/3/3.png", test::ok("unstorable"));
  up_.set("/osm/6/3/3.png", test::ok("no row for it"));
  // access=info is added so the access lines read at the end of the test are written.
  start({.log_filter = "gravlin=debug,access=info"});
  // The zoom directory's place is taken by a file, so the tile cannot be written.
  std::ofstream(fs::path(cache_dir_) / "osm" / "5") << "x";
  expect_tile(get("/tiles/osm/5/3/3.png"), "unstorable");
  EXPECT_FALSE(row(5, 3, 3).has_value());
  // The row cannot be written: the file written before it goes again.
  sql("CREATE TRIGGER no_rows BEFORE INSERT ON tiles BEGIN SELECT RAISE(ABORT, 'no rows'); END");
  expect_tile(get("/tiles/osm/6/3/3.png"), "no row for it");
  EXPECT_FALSE(row(6, 3, 3).has_value());
  EXPECT_FALSE(fs::exists(tile_file(6, 3, 3)));
  EXPECT_TRUE(log_lines("gravlin::routes").empty());
  // Only the access log tells that the cache stopped storing.
  const auto lines = access_lines();
  // Two tile requests were made, and marker lines are left out, so exactly two access lines
  // remain.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("served=miss stored=failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("served=miss stored=failed"), std::string::npos) << lines[1];
}

TEST_F(ServerTest, HeadFetchesAndStoresButSendsNoBody) {
  up_.set("/osm/2/2/2.png", test::ok("head tile"));
  start();
  // HEAD still fetches and stores the tile; only the body is left out.
  auto r = get("/tiles/osm/2/2/2.png", "HEAD");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  // "head tile" is 9 bytes.
  EXPECT_EQ(r.header("content-length"), "9");
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(test::read_file(tile_file(2, 2, 2)), "head tile");
  EXPECT_TRUE(row(2, 2, 2).has_value());
}

TEST_F(ServerTest, RouterAnswers) {
  start();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // A query string does not change the route. Paths with too few or too many segments are 404.
  // Parse failures name the segment's index (1 is z as u8, 2 is x as u32). "/tiles/nope/z/0/0" is
  // 400, not 404, so the coordinates are parsed before the layer is looked up. "%2B1/%31" decodes
  // to "+1" and "1", which reaches tile 1/1/0 and its body "t". Bad UTF-8 escapes name the field.
  const Case cases[] = {
      {"GET", "/health", 200, ""},
      {"HEAD", "/health", 200, ""},
      {"GET", "/health?probe=1", 200, ""},
      {"GET", "/HEALTH", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/tiles", 404, ""},
      {"GET", "/tiles/osm/1/0", 404, ""},
      {"GET", "/tiles/osm/1/0/0/0", 404, ""},
      {"GET", "/tiles/osm/abc/0/0", 400,
       "Invalid URL: Cannot parse value at index 1 with value `abc` to a `u8`"},
      {"GET", "/tiles/osm/256/0/0", 400,
       "Invalid URL: Cannot parse value at index 1 with value `256` to a `u8`"},
      {"GET", "/tiles/osm/1/-1/0", 400,
       "Invalid URL: Cannot parse value at index 2 with value `-1` to a `u32`"},
      {"GET", "/tiles/osm/x/y/0", 400,
       "Invalid URL: Cannot parse value at index 1 with value `x` to a `u8`"},
      {"GET", "/tiles/nope/z/0/0", 400,
       "Invalid URL: Cannot parse value at index 1 with value `z` to a `u8`"},
      {"GET", "/tiles/osm/%2B1/%31/0", 200, "t"},
      {"GET", "/tiles/%FF/1/0/0", 400, "Invalid URL: Invalid UTF-8 in `layer`"},
      {"GET", "/tiles/osm/1/0/%C3", 400, "Invalid URL: Invalid UTF-8 in `y`"},
  };
  // Set after start() and before the request that reaches it, which is all the mock needs.
  up_.set("/osm/1/1/0.png", test::ok("t"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = get(c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Only the parse-failure 400s are in this table, and they carry a text body.
    if (c.status == 400) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Any method other than GET or HEAD on a known route gets 405 with the allow list and no body.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/health"}, {"PUT", "/tiles/osm/1/0/0.png"}, {"DELETE", "/health"},
           {"OPTIONS", "/tiles/osm/1/0/0"}, {"PATCH", "/health"}}) {
    SCOPED_TRACE(method + " " + target);
    auto r = get(target, method);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("allow"), "GET,HEAD");
    EXPECT_EQ(r.body, "");
  }
  // An unknown path is 404 for any method, so the path is matched before the method.
  EXPECT_EQ(get("/nothing", "POST").status, 404u);
}

// Without public_url the documents' paths answer as every unknown path
// does, head for head; with it they answer their documents, built from
// public_url whatever Host the request names. The metrics listener shows
// the coverage page and draws a tile this server just stored.
TEST_F(ServerTest, ClientDocumentsOnlyWithPublicUrlAndTheCoveragePage) {
  // Two document paths, checked first without public_url and then with it.
  const std::string paths[] = {"/tiles/osm.json", "/wmts/1.0.0/WMTSCapabilities.xml"};
  start(ServerOptions{.metrics = true});
  // The answer to an unknown path, used as the reference: the document paths must be
  // indistinguishable from it.
  const auto unknown = get("/nothing");
  for (const std::string& path : paths) {
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(method + " " + path);
      const auto r = get(path, method);
      EXPECT_EQ(r.status, 404u);
      // The same header names as the unknown path's answer, so nothing reveals that these routes
      // exist.
      EXPECT_EQ(r.header_names(), unknown.header_names());
      EXPECT_EQ(r.body, "");
    }
  }

  up_.set("/osm/4/3/5.png", test::ok("t"));
  // The restart uses the same temp dir; this time public_url is added as a top-level key.
  start(ServerOptions{.extra_keys = "public_url = \"https://tiles.example.org/\"", .metrics = true});
  const struct {
    std::string path, content_type, contains;
  } docs[] = {
      {paths[0], "application/json", R"("tiles":["https://tiles.example.org/tiles/osm/{z}/{x}/{y}.png"])"},
      {paths[1], "application/xml",
       R"(template="https://tiles.example.org/tiles/osm/{TileMatrix}/{TileCol}/{TileRow}.png")"},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.path);
    test::HttpConnection conn(port_);
    // The request names a Host different from public_url; the body must be built from public_url
    // alone.
    const auto r = conn.raw(fmt::format("GET {} HTTP/1.1\r\nHost: evil.example\r\n\r\n", d.path));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), d.content_type);
    EXPECT_NE(r.body.find(d.contains), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("evil"), std::string::npos);
    // HEAD on the same kept-alive connection: its content-length must equal the GET body's size.
    const auto head = conn.raw(fmt::format("HEAD {} HTTP/1.1\r\nHost: x\r\n\r\n", d.path), true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(head.body, "");
    // Now that the route exists, POST gets 405 instead of 404.
    EXPECT_EQ(get(d.path, "POST").status, 405u);
  }

  // The page, and a tile just stored drawn on its overlay (zoom 4 tile
  // (3, 5) at depth 0 fills the whole overlay tile).
  const auto page = test::http_request(metrics_port_, "GET", "/coverage");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(R"("tiles":"https://tiles.example.org")"), std::string::npos);
  // Before anything is stored at 4/3/5, its overlay equals that of 4/3/4, a tile never stored.
  EXPECT_EQ(test::http_request(metrics_port_, "GET", "/coverage/osm/4/3/5.png?depth=0").body,
            test::http_request(metrics_port_, "GET", "/coverage/osm/4/3/4.png?depth=0").body);
  expect_tile(get("/tiles/osm/4/3/5.png"), "t");
  const auto overlay = test::http_request(metrics_port_, "GET", "/coverage/osm/4/3/5.png?depth=0");
  EXPECT_EQ(overlay.status, 200u);
  EXPECT_EQ(overlay.header("content-type"), "image/png");
  // After the tile is stored, its overlay differs from the empty one.
  EXPECT_NE(overlay.body, test::http_request(metrics_port_, "GET", "/coverage/osm/4/3/4.png?depth=0").body);
}

TEST_F(ServerTest, CorsHeadersOnEveryAnswerOnlyWhenConfigured) {
  up_.set("/osm/2/1/1.png", test::ok("cors tile"));
  struct Setting {
    std::string extra_keys;
    std::optional<std::string> allow_origin, vary;
  };
  // No key gives no CORS headers. "*" sends the origin without Vary. A single named origin also
  // sends "Vary: Origin".
  const Setting settings[] = {
      {"", std::nullopt, std::nullopt},
      {"cors_allow_origin = \"*\"", "*", std::nullopt},
      {"cors_allow_origin = \"https://maps.example.org\"", "https://maps.example.org", "Origin"},
  };
  struct Case {
    std::string method, target;
    unsigned status;
  };
  // The cases cover a miss, hits, HEAD, a non-tile route, upstream 404, an unknown layer, an
  // out-of-range row (zoom 9 has rows 0 to 511, so 999 is rejected), a parse failure and 405.
  const Case cases[] = {
      {"GET", "/tiles/osm/2/1/1.png", 200},  // a miss, then hits
      {"GET", "/tiles/osm/2/1/1.png", 200},  {"HEAD", "/tiles/osm/2/1/1.png", 200},
      {"GET", "/health", 200},               {"GET", "/tiles/osm/2/0/0.png", 404},
      {"GET", "/tiles/nope/2/0/0.png", 404}, {"GET", "/tiles/osm/9/0/999.png", 400},
      {"GET", "/tiles/osm/x/0/0.png", 400},  {"OPTIONS", "/tiles/osm/2/1/1.png", 405},
      {"GET", "/elsewhere", 404},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.extra_keys);
    // Each setting gets a new server over the same cache.
    start(ServerOptions{.extra_keys = setting.extra_keys});
    // An empty optional on the expected side means the header must be absent.
    auto check = [&](const test::HttpResponse& r, unsigned status) {
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.header("access-control-allow-origin"), setting.allow_origin);
      EXPECT_EQ(r.header("vary"), setting.vary);
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      check(get(c.target, c.method), c.status);
    }
    // A request the parser rejects is answered the same way.
    test::HttpConnection conn(port_);
    // Sent on its own connection.
    check(conn.raw("NOT HTTP AT ALL\r\n\r\n"), 400);
  }
  // The tile was fetched once and then served from the cache by each server.
  EXPECT_EQ(up_.request_count("/osm/2/1/1.png"), 1u);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  up_.set("/osm/1/0/1.png", test::ok("one"));
  start();
  // One connection carries all three requests.
  test::HttpConnection conn(port_);
  // Three requests in one write; the answers come back in request order.
  auto first = conn.raw(
      "GET /tiles/osm/1/0/1.png HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /tiles/osm/1/0/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  expect_tile(first, "one");
  // The second answer is the HEAD to /health.
  EXPECT_EQ(conn.read_response(true).status, 200u);
  expect_tile(conn.read_response(), "one");
  // The third request spells the same tile without a suffix and is a hit.
  EXPECT_EQ(up_.request_count(), 1u);
}

TEST_F(ServerTest, MalformedRequestsAreRejected) {
  start();
  struct Case {
    std::string bytes;
    unsigned status;
  };
  // A 20000-byte header line gets 431. A Content-Length of 2000000 gets 413 without any body being
  // sent.
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets its own connection.
    test::HttpConnection conn(port_);
    EXPECT_EQ(conn.raw(c.bytes).status, c.status);
  }
  // The server keeps serving after these rejections.
  EXPECT_EQ(get("/health").status, 200u);
}

TEST_F(ServerTest, EvictionKeepsTheLayerUnderItsLimit) {
  up_.set("/osm/1/0/0.png", test::ok(std::string(1000, 'a')));
  // A 0 GB limit with a pass every second: the stored tile is evicted at the first pass.
  start(ServerOptions{.max_gb = "0", .eviction_secs = "1"});
  expect_tile(get("/tiles/osm/1/0/0.png"), std::string(1000, 'a'));
  ASSERT_TRUE(server_->wait_for_output("Evicted LRU tiles", 10s)) << server_->out();
  EXPECT_FALSE(row(1, 0, 0).has_value());
  EXPECT_FALSE(fs::exists(tile_file(1, 0, 0)));
  // 1000 bytes is less than a megabyte, shown as freed_mb=0.
  EXPECT_EQ(log_lines("INFO gravlin::cache: Evicted LRU tiles evicted=1 freed_mb=0").size(), 1u)
      << server_->out();
}

TEST_F(ServerTest, ManyConcurrentKeepAliveClients) {
  for (int x = 0; x < 16; ++x) {
    for (int y = 0; y < 4; ++y) {
      // The body length grows with x: "tile 7 3 " plus 2100 'z' characters for x=7, so tiles of
      // different sizes interleave on the connections.
      up_.set(fmt::format("/osm/4/{}/{}.png", x, y), test::ok(fmt::format("tile {} {} {}", x, y, std::string(x * 300, 'z'))));
    }
  }
  start();
  // 40 × 10 = 400 answers must all be right.
  constexpr int kClients = 40, kRequests = 10;
  // Atomic because all client threads increment it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      try {
        test::HttpConnection conn(port_);
        for (int i = 0; i < kRequests; ++i) {
          // Half the clients share one hot tile; the others spread out.
          const int x = c % 2 == 0 ? 7 : (c * kRequests + i) % 16;
          const int y = c % 2 == 0 ? 3 : i % 4;
          auto r = conn.request("GET", fmt::format("/tiles/osm/4/{}/{}.png", x, y));
          if (r.status == 200 &&
              r.body == fmt::format("tile {} {} {}", x, y, std::string(x * 300, 'z'))) {
            ++good;
          }
        }
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  // The server still answers once the load is over.
  EXPECT_EQ(get("/health").status, 200u);
}

// The soft and hard "Max open files" of process `pid`.
std::pair<std::uint64_t, std::uint64_t> open_files_limits(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::uint64_t soft = 0, hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// Opens `count` connections to 127.0.0.1:port at once, sends GET /health on
// each and keeps them all open; returns how many were answered within
// `deadline`.
int answered_while_held(std::uint16_t port, int count, std::chrono::seconds deadline) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  // Held through unique_ptr, so each Conn keeps its address while the vector grows. The handlers
  // refer to c by reference.
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    asio::streambuf in;
  };
  // static, so the buffer stays valid while the async writes are pending.
  static constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::io_context io;
  std::vector<std::unique_ptr<Conn>> conns;
  int answered = 0;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // Every connect is queued before run_for, so all the connections are open at the same time while
  // the loop runs.
  for (int i = 0; i < count; ++i) {
    auto& c = *conns.emplace_back(std::make_unique<Conn>(io));
    c.socket.async_connect(server, [&](boost::system::error_code ec) {
      // A failed step leaves the connection uncounted.
      if (ec) return;
      asio::async_write(c.socket, asio::buffer(kRequest), [&](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        // Receiving the end of the response headers counts as answered; the body is not read.
        asio::async_read_until(c.socket, c.in, "\r\n\r\n",
                               [&](boost::system::error_code ec, std::size_t) {
                                 if (!ec) ++answered;
                               });
      });
    });
  }
  // run_for returns at the deadline even with operations pending. The sockets stay open until
  // conns is destroyed on return, so every connection is held throughout.
  io.run_for(deadline);
  return answered;
}

TEST_F(ServerTest, OpenFilesLimitIsRaisedToTheHardLimit) {
  // Far below the 300 connections the server must hold at once.
  constexpr rlim_t kInheritedSoft = 64;
  constexpr int kHeld = 300;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // This process itself opens 300 sockets and the server needs more, so the test is skipped when
  // either limit is below 400.
  if (original.rlim_cur < kHeld + 100 || original.rlim_max < kHeld + 100) {
    GTEST_SKIP() << "needs a limit of " << kHeld + 100 << " open files here";
  }
  // The server inherits a soft limit far below what the connections need.
  rlimit low = original;
  // Only the soft limit is lowered; the hard limit the server may raise to stays the same.
  low.rlim_cur = kInheritedSoft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The child inherits the lowered soft limit.
  start();
  // Restored right away, so this process can open its own 300 sockets.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

  const auto [soft, hard] = open_files_limits(server_->pid());
  EXPECT_EQ(hard, original.rlim_max);
  // The server raised its soft limit all the way to the hard limit.
  EXPECT_EQ(soft, original.rlim_max);
  // Without the raise, the connections past the inherited limit would wait
  // for held ones to time out (a minute).
  EXPECT_EQ(answered_while_held(port_, kHeld, 20s), kHeld);
  EXPECT_EQ(get("/health").status, 200u);
  // No accept error was logged while the connections were held.
  EXPECT_EQ(server_->out().find("accept error"), std::string::npos) << server_->out();
}

TEST_F(ServerTest, ListensOnTheFirstAddressOfAHostNameOnly) {
  const std::uint16_t port = test::free_port();
  start(ServerOptions{.bind_addr = fmt::format("localhost:{}", port)});
  // The log keeps the host name as given in the config.
  EXPECT_NE(server_->out().find(fmt::format("  INFO gravlin: Listening on localhost:{}\n", port)),
            std::string::npos);
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  std::vector<boost::asio::ip::tcp::endpoint> addrs;
  // The resolver can list an endpoint more than once; duplicates are dropped so each address is
  // tried once.
  for (const auto& e : resolver.resolve("localhost", std::to_string(port))) {
    if (std::ranges::find(addrs, e.endpoint()) == addrs.end()) addrs.push_back(e.endpoint());
  }
  ASSERT_FALSE(addrs.empty());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(addrs[i].address().to_string());
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(addrs[i], ec);
    // Only the first address accepts. The test relies on the server resolving the name in the same
    // order this process does.
    EXPECT_EQ(!ec, i == 0) << ec.message();
  }
}

// --- Access log and metrics -----------------------------------------------------

TEST_F(ServerTest, AccessLogTellsHowEachRequestWasServed) {
  // The first fetch succeeds; every later one gets 500.
  up_.push("/osm/2/1/1.png", test::ok("tile"));
  up_.set("/osm/2/1/1.png", test::status(500));
  start(ServerOptions{.log_filter = "gravlin=info,access=info"});
  const std::string bad_z = "Invalid URL: Cannot parse value at index 1 with value `abc` to a `u8`";

  EXPECT_EQ(get("/tiles/osm/2/1/1.png").status, 200u);  // fetched
  EXPECT_EQ(get("/tiles/osm/2/1/1.png").status, 200u);  // from the cache
  // fetched_at 0 makes the copy expired. The source then fails, so the next answers are stale.
  sql("UPDATE tiles SET fetched_at = 0");
  EXPECT_EQ(get("/tiles/osm/2/1/1.png").status, 200u);  // expired, the source fails
  EXPECT_EQ(get("/tiles/osm/2/1/1.png", "HEAD").status, 200u);
  EXPECT_EQ(get("/tiles/osm/9/0/0.png").status, 404u);  // the source has none
  EXPECT_EQ(get("/tiles/osm/abc/0/0").status, 400u);
  EXPECT_EQ(get("/tiles/osm/1/0/0.png", "DELETE").status, 405u);
  EXPECT_EQ(get("/health?probe=1").status, 200u);
  {
    test::HttpConnection conn(port_);
    // Quotes, a backslash and a tab in the agent are escaped in the log; the non-ASCII bytes are
    // logged as they came.
    EXPECT_EQ(conn.raw("GET /health?agent=1 HTTP/1.1\r\nHost: x\r\n"
                       "User-Agent: Map \"client\" 2.0 \\ (\tX11) caf\xc3\xa9\r\n\r\n")
                  .status,
              200u);
    // An empty User-Agent is logged as agent="", which differs from a missing one (agent=-).
    EXPECT_EQ(conn.raw("GET /health?agent=2 HTTP/1.1\r\nHost: x\r\nUser-Agent:\r\n\r\n").status, 200u);
    EXPECT_EQ(conn.raw("NOT HTTP AT ALL\r\n\r\n").status, 400u);
  }
  // The rejected request's line comes from a separate connection, so the marker in log_lines()
  // does not order it. The test waits for it directly.
  ASSERT_TRUE(server_->wait_for_output(R"(path="" status=400 bytes=0 served=error)"))
      << server_->out();

  // The test client sends no User-Agent.
  const std::string tile = R"(request method=GET path="/tiles/osm/2/1/1.png" status=200 bytes=4)";
  const std::string client = " client=127.0.0.1 agent=-";
  // Unordered because requests on different connections can be logged in either order.
  EXPECT_THAT(
      access_lines(),
      ::testing::UnorderedElementsAreArray(std::vector<std::string>{
          " INFO access: " + tile + " served=miss" + client,
          " INFO access: " + tile + " served=hit" + client,
          " INFO access: " + tile + " served=stale" + client,
          R"( INFO access: request method=HEAD path="/tiles/osm/2/1/1.png" status=200 bytes=0 served=stale)" + client,
          R"( INFO access: request method=GET path="/tiles/osm/9/0/0.png" status=404 bytes=0 served=miss)" + client,
          fmt::format(
              R"( INFO access: request method=GET path="/tiles/osm/abc/0/0" status=400 bytes={} served=error)",
              bad_z.size()) + client,
          R"( INFO access: request method=DELETE path="/tiles/osm/1/0/0.png" status=405 bytes=0 served=error)" + client,
          R"( INFO access: request method=GET path="/health?probe=1" status=200 bytes=0 served=none)" + client,
          " INFO access: request method=GET path=\"/health?agent=1\" status=200 bytes=0 served=none"
          " client=127.0.0.1 agent=\"Map \\\"client\\\" 2.0 \\\\ (\\tX11) caf\xc3\xa9\"",
          R"( INFO access: request method=GET path="/health?agent=2" status=200 bytes=0 served=none client=127.0.0.1 agent="")",
          R"( INFO access: request method=- path="" status=400 bytes=0 served=error)" + client,
      }));
}

TEST_F(ServerTest, AccessLogStaysOffUnlessAFilterNamesIt) {
  up_.set("/osm/1/0/0.png", test::ok("t"));
  // None of these filters names the access target. A global "debug" or "trace" default does not
  // turn it on either.
  for (const char* filter : {"gravlin=info", "debug", "trace,gravlin=debug"}) {
    SCOPED_TRACE(filter);
    start(ServerOptions{.log_filter = filter});
    EXPECT_EQ(get("/tiles/osm/1/0/0.png").status, 200u);
    EXPECT_EQ(get("/health").status, 200u);
    // Every line containing "access" counts, with marker lines left out.
    EXPECT_EQ(log_lines("access").size(), 0u) << server_->out();
  }
}

TEST_F(ServerTest, MetricsPageCountsWhatTheServerDid) {
  const std::string big(1000, 'a');
  up_.set("/osm/3/5/2.png", test::ok(big));
  up_.set("/osm/4/3/2.png", test::status(502));
  up_.set("/fb/4/3/2.png", test::ok("from fallback"));
  up_.set("/osm/1/1/1.png", test::status(500));
  up_.set("/fb/1/1/1.png", test::status(500));
  start(ServerOptions{.fallback = true, .metrics = true});
  // Logged after "Listening on", which is all start() waits for.
  ASSERT_TRUE(server_->wait_for_output(
      fmt::format("  INFO gravlin: Metrics on 127.0.0.1:{}\n", metrics_port_)))
      << server_->out();
  const std::string bad_z = "Invalid URL: Cannot parse value at index 1 with value `abc` to a `u8`";

  expect_tile(get("/tiles/osm/3/5/2.png"), big);                   // miss
  expect_tile(get("/tiles/osm/3/5/2.png"), big);                   // hit
  EXPECT_EQ(get("/tiles/osm/3/5/2.png", "HEAD").status, 200u);     // hit, no body
  expect_tile(get("/tiles/osm/4/3/2.png"), "from fallback");       // fallback
  expect_empty(get("/tiles/osm/1/1/1.png"), 503);                  // unavailable
  expect_empty(get("/tiles/osm/2/0/0.png"), 404);                  // not found
  EXPECT_EQ(get("/tiles/osm/abc/0/0").status, 400u);               // bad request
  expect_empty(get("/tiles/nope/0/0/0.png"), 404);                 // no such layer: not counted
  EXPECT_EQ(get("/health").status, 200u);                          // not a tile: not counted
  // Kept open so at least one connection is counted when the page is read; reset() later closes
  // it.
  std::optional<test::HttpConnection> open;
  open.emplace(port_);
  EXPECT_EQ(open->request("GET", "/health").status, 200u);

  const auto page = scrape();
  const test::Labels osm = {{"layer", "osm"}};
  auto with = [&](std::string name, std::string value) {
    test::Labels l = osm;
    l.emplace(std::move(name), std::move(value));
    return l;
  };
  // hit = 2 for the GET hit and the HEAD hit. An unknown layer and /health are counted under no
  // outcome.
  const std::pair<const char*, double> requests[] = {
      {"hit", 2},       {"miss", 1},        {"stale", 0},          {"fallback", 1},
      {"not_found", 1}, {"bad_request", 1}, {"internal_error", 0}, {"unavailable", 1}};
  for (const auto& [outcome, n] : requests) {
    SCOPED_TRACE(outcome);
    EXPECT_EQ(page.value("gravlin_tile_requests_total", with("outcome", outcome)), n);
  }
  // 2 × 1000 for the miss and the GET hit (the HEAD sends no body), plus 13 for "from fallback",
  // plus the length of the parse error text.
  EXPECT_EQ(page.value("gravlin_tile_response_bytes_total", osm),
            2 * big.size() + std::string("from fallback").size() + bad_z.size());
  // ok 2 (3/5/2 and the fallback's 4/3/2); not_found 1 (2/0/0); error 3 (the 502 of 4/3/2 and both
  // 500s of 1/1/1). That is 6 fetches, matching the duration count and the upstream request count.
  const std::pair<const char*, double> fetches[] = {
      {"ok", 2}, {"not_found", 1}, {"rate_limited", 0}, {"error", 3}};
  for (const auto& [result, n] : fetches) {
    SCOPED_TRACE(result);
    EXPECT_EQ(page.value("gravlin_upstream_fetches_total", with("result", result)), n);
  }
  EXPECT_EQ(page.value("gravlin_upstream_fetch_duration_seconds_count", osm), 6);
  EXPECT_EQ(page.value("gravlin_tile_store_failures_total", osm), 0);
  // The default max_gb "10" times 2^30.
  EXPECT_EQ(page.value("gravlin_cache_limit_bytes", osm), 10.0 * (1 << 30));
  // No eviction pass yet (the interval is an hour): the size is not known.
  EXPECT_FALSE(page.value("gravlin_cache_recorded_bytes", osm).has_value());
  EXPECT_EQ(page.value("gravlin_eviction_passes_total", osm), 0);
  EXPECT_GE(page.value("gravlin_open_connections"), 1);
  // Labelled with the version() and commit() this test was built with.
  EXPECT_EQ(page.value("gravlin_build_info", {{"version", std::string(version())}, {"commit", std::string(commit())}}),
            1);

  // Once every client has gone, no connection is open.
  open.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls until the closed connection is no longer counted, for up to 10 s.
  while (scrape().value("gravlin_open_connections") != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(scrape().value("gravlin_open_connections"), 0);

  // Each listener serves only its own routes.
  EXPECT_EQ(test::http_request(metrics_port_, "GET", "/health").status, 404u);
  EXPECT_EQ(test::http_request(metrics_port_, "GET", "/tiles/osm/3/5/2.png").status, 404u);
  EXPECT_EQ(test::http_request(metrics_port_, "POST", "/metrics").status, 405u);
  EXPECT_EQ(get("/metrics").status, 404u);
  // The scrapes and the other listener's requests caused no further upstream fetches.
  EXPECT_EQ(up_.request_count(), 6u);
}

TEST_F(ServerTest, MetricsFollowEvictionPasses) {
  up_.set("/osm/1/0/0.png", test::ok(std::string(1000, 'a')));
  start(ServerOptions{.max_gb = "0", .eviction_secs = "1", .metrics = true});
  expect_tile(get("/tiles/osm/1/0/0.png"), std::string(1000, 'a'));
  ASSERT_TRUE(server_->wait_for_output("Evicted LRU tiles", 10s)) << server_->out();
  const test::Labels osm = {{"layer", "osm"}};
  // The pass is counted just after its log line.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls because the counter can trail the log line awaited above.
  while (scrape().value("gravlin_evicted_tiles_total", osm) != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto page = scrape();
  EXPECT_EQ(page.value("gravlin_evicted_tiles_total", osm), 1);
  EXPECT_EQ(page.value("gravlin_evicted_bytes_total", osm), 1000);
  // After the pass both the recorded size and the limit are 0 bytes.
  EXPECT_EQ(page.value("gravlin_cache_recorded_bytes", osm), 0);
  EXPECT_EQ(page.value("gravlin_cache_limit_bytes", osm), 0);
  // At least one pass; more may have run at the one-second interval.
  EXPECT_GE(page.value("gravlin_eviction_passes_total", osm), 1);
}

// The resident memory of process `pid`, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ServerTest, SlowClientsOfALargeTileCostBoundedMemory) {
  // What the socket does not take at once must not be copied whole: ten
  // clients that stop reading a 24 MiB tile would otherwise hold most of
  // 240 MiB in the server.
  std::string big(24 << 20, '\0');
  // The bytes vary with their position, so a shifted or repeated chunk would fail the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  up_.set("/osm/3/1/1.png", test::ok(big));
  start();
  // Both the miss and a hit are done before the baseline, so the baseline includes whatever those
  // first answers leave behind.
  ASSERT_EQ(get("/tiles/osm/3/1/1.png").body, big);  // the miss
  ASSERT_EQ(get("/tiles/osm/3/1/1.png").body, big);  // and a hit
  const long before = rss_kib(server_->pid());

  namespace net = boost::asio;
  net::io_context io;
  std::vector<net::ip::tcp::socket> slow;
  for (int i = 0; i < 10; ++i) {
    auto& s = slow.emplace_back(io);
    s.open(net::ip::tcp::v4());
    // The small receive buffer is set before connecting, so the connection stays small from the
    // start.
    s.set_option(net::socket_base::receive_buffer_size(4096));
    s.connect({net::ip::make_address("127.0.0.1"), port_});
    net::write(s, net::buffer(std::string("GET /tiles/osm/3/1/1.png HTTP/1.1\r\nHost: x\r\n\r\n")));
    char first[16];
    // read_some returns once the answer has begun; after that this client never reads again.
    s.read_some(net::buffer(first));  // the server has begun to answer
  }
  EXPECT_EQ(get("/health").status, 200u);
  const long after = rss_kib(server_->pid());
  // 64 MiB, against the 10 × 24 = 240 MiB the answers would take if copied whole.
  EXPECT_LT(after - before, 64 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

TEST_F(ServerTest, SlowClientsOfLargeMissesCostBoundedMemory) {
  // Each slow client asks for another large tile that is not cached yet:
  // the fetched bytes must not wait in the server until the client has
  // taken them (eight would hold 192 MiB, most of the upstream client's
  // budget). What the allocator keeps once they are let go is left to the
  // slowmiss drill, on a build without AddressSanitizer.
  constexpr int kClients = 8;
  // Adding i makes each tile's bytes differ, so a client given another client's tile fails.
  auto body_of = [](int i) {
    std::string big(24 << 20, '\0');
    for (std::size_t j = 0; j < big.size(); ++j) big[j] = static_cast<char>(j * 131 + (j >> 12) + i);
    return big;
  };
  // Eight tiles of 24 MiB, at /osm/5/0/1.png through /osm/5/7/1.png.
  for (int i = 0; i < kClients; ++i) up_.set(fmt::format("/osm/5/{}/1.png", i), test::ok(body_of(i)));
  // Under AddressSanitizer, freed memory goes back at once rather than
  // waiting in its quarantine (other builds ignore this).
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended to any ASAN_OPTIONS this process has, separated by a colon. start() inserts it
  // because the defaults do not set ASAN_OPTIONS.
  start(ServerOptions{.env = {{"ASAN_OPTIONS", fmt::format("{}:quarantine_size_mb=0", asan ? asan : "")}}});
  ASSERT_EQ(get("/health").status, 200u);
  // Taken before any large tile has been fetched.
  const long before = rss_kib(server_->pid());

  namespace net = boost::asio;
  net::io_context io;
  std::vector<net::ip::tcp::socket> slow;
  std::vector<std::string> got(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto& s = slow.emplace_back(io);
    s.open(net::ip::tcp::v4());
    s.set_option(net::socket_base::receive_buffer_size(4096));
    s.connect({net::ip::make_address("127.0.0.1"), port_});
    net::write(s, net::buffer(fmt::format("GET /tiles/osm/5/{}/1.png HTTP/1.1\r\nHost: x\r\n\r\n", i)));
    char first[16];
    // Fetched and stored: the server has begun to answer.
    got[i].assign(first, s.read_some(net::buffer(first)));
  }
  EXPECT_EQ(get("/health").status, 200u);
  const long during = rss_kib(server_->pid());
  // 64 MiB, against the 8 × 24 = 192 MiB that waiting copies of the fetched tiles would take.
  EXPECT_LT(during - before, 64 * 1024) << "before " << before << " KiB, during " << during << " KiB";

  // Each client then gets its whole tile.
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::string& r = got[i];
    while (r.find("\r\n\r\n") == std::string::npos) r.append(buf.data(), slow[i].read_some(net::buffer(buf)));
    // The body starts just past the blank line that ends the headers.
    const std::size_t body_at = r.find("\r\n\r\n") + 4;
    ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r.substr(0, body_at);
    const std::string body = body_of(i);
    ASSERT_NE(r.find(fmt::format("\r\ncontent-length: {}\r\n", body.size())), std::string::npos) << r.substr(0, body_at);
    while (r.size() < body_at + body.size()) r.append(buf.data(), slow[i].read_some(net::buffer(buf)));
    EXPECT_TRUE(r.compare(body_at, std::string::npos, body) == 0);
  }
}

TEST_F(ServerTest, MetricsListenerOnPortZeroHoldsFewConnectionsAndNoIdleOnes) {
  // Port 0: the log names the port that was bound.
  start(ServerOptions{.metrics = true, .metrics_bind_addr = "127.0.0.1:0"});
  ASSERT_TRUE(server_->wait_for_output("Metrics on 127.0.0.1:"));
  std::smatch m;
  const std::string out = server_->out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Metrics on 127\\.0\\.0\\.1:([0-9]+)\n")));
  // The bound port, read from the log, replaces the 0 in metrics_port_ so that scrape() can reach
  // it.
  metrics_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  ASSERT_NE(metrics_port_, 0);
  EXPECT_EQ(scrape().error, "");

  // Idle connections take every place; one more is closed unanswered, and
  // tile clients are not kept waiting meanwhile.
  namespace net = boost::asio;
  net::io_context io;
  const net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), metrics_port_);
  std::vector<net::ip::tcp::socket> idle;
  // Sixty-four idle connections fill the listener's places; none of them sends a byte.
  for (int i = 0; i < 64; ++i) {
    idle.emplace_back(io).connect(at);
  }
  net::ip::tcp::socket extra(io);
  extra.connect(at);
  net::write(extra, net::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")));
  char byte;
  boost::system::error_code ec;
  // Zero bytes with eof or reset: the extra connection was closed without an answer.
  EXPECT_EQ(extra.read_some(net::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  // The main listener is unaffected meanwhile.
  EXPECT_EQ(get("/health").status, 200u);

  // Each idle connection is closed by the server after a few seconds.
  for (auto& s : idle) {
    ec = {};
    EXPECT_EQ(s.read_some(net::buffer(&byte, 1), ec), 0u);
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  }
  // Once the idle connections are gone, the listener serves scrapes again.
  EXPECT_EQ(scrape().error, "");
}

// Runs the binary to its exit instead of waiting for "Listening on", reusing the fixture's config
// writer and process options. There is no port retry, since these configurations are meant to
// fail.
class StartupFailureTest : public ServerTest {
 protected:
  test::ProcessResult run_with(ServerOptions o) {
    if (o.cache_dir.empty()) o.cache_dir = (dir_.path() / "cache").string();
    cache_dir_ = o.cache_dir;
    dir_.write("config.toml", config(o));
    return test::run_process(GRAVLIN_BINARY, options("gravlin=info"));
  }
};

TEST_F(StartupFailureTest, BindAddressWithoutPort) {
  // A host without a port is rejected, yet meta.db already exists: the layers are set up before
  // the address is parsed.
  auto r = run_with(ServerOptions{.bind_addr = "0.0.0.0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: invalid socket address\n");
  EXPECT_NE(r.out.find("Starting gravlin on 0.0.0.0\n"), std::string::npos);
  EXPECT_NE(r.out.find("INFO gravlin::cache: Layer 'osm': upstream=" + up_.url("/osm/{z}/{x}/{y}.png")),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(fs::path(cache_dir_) / "osm" / "meta.db"));
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

TEST_F(StartupFailureTest, BadBindAddresses) {
  // 99999 does not fit a port, and a service name such as "http" is not taken as one. Only the
  // lookup error's prefix is checked, since the rest comes from the resolver.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:99999", "Error: invalid port value\n"},
      {"localhost:http", "Error: invalid port value\n"},
      {"no-such-host.invalid:80", "Error: failed to lookup address information: "},
  };
  for (const auto& [addr, err] : cases) {
    SCOPED_TRACE(addr);
    auto r = run_with(ServerOptions{.bind_addr = addr});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(err)) << r.err;
  }
}

TEST_F(StartupFailureTest, PortAlreadyInUse) {
  boost::asio::io_context io;
  // Port 0 lets the OS choose; the acceptor keeps that port taken for the rest of the test.
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  auto r = run_with(ServerOptions{.bind_addr = fmt::format("127.0.0.1:{}", port)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

TEST_F(StartupFailureTest, MetricsAddressThatCannotBeBound) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("127.0.0.1:{}", port),
       fmt::format("Error: metrics_bind_addr 127.0.0.1:{}: Address already in use (os error 98)\n",
                   port)},
      {"127.0.0.1", "Error: metrics_bind_addr 127.0.0.1: invalid socket address\n"},
      {"127.0.0.1:65536", "Error: metrics_bind_addr 127.0.0.1:65536: invalid port value\n"},
  };
  for (const auto& [addr, err] : cases) {
    SCOPED_TRACE(addr);
    // The main address is free, so only the metrics address can fail.
    auto r = run_with(ServerOptions{.bind_addr = fmt::format("127.0.0.1:{}", test::free_port()),
                                    .metrics = true,
                                    .metrics_bind_addr = addr});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
  }
}

TEST_F(StartupFailureTest, LayerDirectoryThatCannotBeCreated) {
  // A regular file named blocker makes any cache path beneath it impossible to create.
  dir_.write("blocker", "a regular file");
  // Startup fails on the cache directory before any bind, so port 1 is never tried.
  auto r = run_with(ServerOptions{.bind_addr = "127.0.0.1:1",
                                  .cache_dir = (dir_.path() / "blocker" / "cache").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");
  // The configuration summary is printed before the layer directory is created.
  EXPECT_NE(r.out.find("TTL       : 30 days"), std::string::npos);
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

TEST_F(StartupFailureTest, InterruptEndsTheServerAtOnce) {
  start();
  const int status = server_->kill_and_wait(SIGINT);
  // The process ended by the signal itself, not with an exit code.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace gravlin
