// gravlin-cache, the real binary: seeding against the scripted mock upstream,
// stats, purge, check and rebuild on small fixtures, and the server reading
// what the tool wrote.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <array>
#include <atomic>
#include <iterator>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "http_test_client.hpp"
#include "mock_upstream.hpp"
#include "png_decode.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "version.hpp"

namespace gravlin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Key = std::tuple<int, int, int>;

// Seconds since the Unix epoch by the system clock: the unit of fetched_at and last_accessed_at in
// the rows, and of every age the tests build from it.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each field fills one key of the config.toml that write_config() writes; a test changes a copy
// and writes it, so fields it leaves alone keep these defaults.
struct Settings {
  std::string upstream;  // default: the mock's /t/{z}/{x}/{y}.png
  std::string fallback;  // none when empty
  // A string, so a fraction such as "0.0001" goes into the TOML exactly as written.
  std::string max_gb = "10";
  // Tool runs never bind it; start_server() puts a free port here before it starts the server.
  std::string bind_addr = "127.0.0.1:1";
  // Relative, so it resolves inside the temporary directory every process runs in.
  std::string cache_dir = "cache";
  // With the box below, zooms 0 to 3 give exactly the tiles of kBoxTiles.
  int min_zoom = 0, max_zoom = 3;
  double min_lon = -10, min_lat = -10, max_lon = 10, max_lat = 10;
  int parallelism = 2;
  int delay_ms = 0;
};

// The three non-key columns of one row; the defaulted == lets whole maps of rows be compared, as a
// rebuild's rows are against an earlier rebuild's.
struct RowData {
  std::int64_t fetched_at, last_accessed_at, file_size;
  friend bool operator==(const RowData&, const RowData&) = default;
};

// The 13 tiles of the box -10..10 x -10..10 at zooms 0 to 3.
const std::set<Key> kBoxTiles = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1},
                                 {2, 1, 1}, {2, 1, 2}, {2, 2, 1}, {2, 2, 2}, {3, 3, 3},
                                 {3, 3, 4}, {3, 4, 3}, {3, 4, 4}};

// The explicit length makes the string exactly these eight bytes. It goes in front of tile bodies
// in the tests that export or import, which take PNG data.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Each tile's body differs and grows with zoom. For 2/1/1 it is "tile 2/1/1 " (11 characters) plus
// 300 'x', so 311 bytes, the file_size its row must record.
std::string body_of(Key k) {
  return fmt::format("tile {}/{}/{} ", std::get<0>(k), std::get<1>(k), std::get<2>(k)) +
         std::string(100 * (1 + std::get<0>(k)), 'x');
}

// The mock's path for a tile under the default upstream template, so it also keys the mock's
// per-target request counts.
std::string target_of(Key k) {
  return fmt::format("/t/{}/{}/{}.png", std::get<0>(k), std::get<1>(k), std::get<2>(k));
}

// Each test gets a fresh temporary directory and its own scripted upstream. The directory is the
// working directory of every process it starts and holds config.toml and the cache.
class CacheToolTest : public ::testing::Test {
 protected:
  // A default config at once, so a test may run the tool before choosing any setting.
  void SetUp() override { write_config({}); }

  // Rewrites config.toml whole, so each call replaces every setting an earlier call wrote.
  void write_config(Settings s) {
    // An empty upstream means the mock's default template, filled in at each write, so no test
    // needs to know the mock's port.
    if (s.upstream.empty()) s.upstream = up_.url("/t/{z}/{x}/{y}.png");
    // The fallback key goes on its own line just before [seed], inside [layers.osm]. With no
    // fallback the line is left out entirely.
    const std::string fallback =
        s.fallback.empty() ? std::string() : fmt::format("fallback_upstream_url = \"{}\"\n", s.fallback);
    dir_.write("config.toml", fmt::format(R"(bind_addr = "{}"
cache_dir = "{}"
max_cache_size_gb = {}
tile_ttl_days = 30
user_agent = "gravlin-cache-e2e"
eviction_interval_secs = 3600
[layers.osm]
upstream_url = "{}"
{}[seed]
min_zoom = {}
max_zoom = {}
min_lat = {}
max_lat = {}
min_lon = {}
max_lon = {}
parallelism = {}
delay_ms = {}
)",
                                          s.bind_addr, s.cache_dir, s.max_gb, s.upstream, fallback, s.min_zoom,
                                          s.max_zoom,
                                          s.min_lat, s.max_lat, s.min_lon, s.max_lon, s.parallelism,
                                          s.delay_ms));
  }

  // Output is compared character by character, so colour is turned off and any GRAVLIN_LOG in the
  // runner's environment is removed. The cwd makes the config's relative paths resolve inside the
  // test directory.
  test::ProcessOptions options(std::vector<std::string> args) {
    return {.args = std::move(args), .env = {{"NO_COLOR", "1"}}, .unset_env = {"GRAVLIN_LOG"}, .cwd = dir_.str()};
  }

  // Runs gravlin-cache to its end and returns its exit code with its captured stdout and stderr.
  test::ProcessResult tool(std::vector<std::string> args) {
    return test::run_process(GRAVLIN_CACHE_BINARY, options(std::move(args)));
  }

  // Targets outside the box get no answer set here.
  void serve_box_tiles() {
    for (const Key& k : kBoxTiles) up_.set(target_of(k), test::ok(body_of(k)));
  }

  fs::path layer_dir() const { return dir_.path() / "cache" / "osm"; }
  fs::path tile_file(Key k) const {
    return layer_dir() / std::to_string(std::get<0>(k)) / std::to_string(std::get<1>(k)) /
           (std::to_string(std::get<2>(k)) + ".png");
  }
  std::string db_path() const { return (layer_dir() / "meta.db").string(); }

  // Runs SQL on the layer's database through a connection of our own.
  void sql(const std::string& statement) {
    // A fresh connection per call, closed at the end, so no lock outlives the statement.
    // SQLITE_OPEN_CREATE lets it run before the tool has made the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    // Waits up to 5 s for the server or the tool to let go of a lock, instead of failing with
    // SQLITE_BUSY at once.
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    // sqlite3_exec runs several semicolon-separated statements in turn; make_database() and the
    // earlier-build schema rely on this.
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &msg);
    // A failed statement is reported with SQLite's message but does not stop the test.
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  // All rows of the layer keyed by z, x and y. The map is empty when the database cannot be opened
  // read-only or has no tiles table, so a test can check that nothing was stored before anything
  // exists.
  std::map<Key, RowData> rows() {
    std::map<Key, RowData> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite may hand back a handle even when the open fails, so that path closes it too.
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    // When the table is missing, prepare fails and leaves st null, so the loop reads nothing and
    // the map stays empty.
    sqlite3_prepare_v2(db, "SELECT z, x, y, fetched_at, last_accessed_at, file_size FROM tiles", -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      out[{sqlite3_column_int(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int(st, 2)}] = {
          sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5)};
    }
    // Finalizing a null statement does nothing, so this also holds when prepare failed.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::set<Key> row_keys() {
    std::set<Key> out;
    for (const auto& [k, r] : rows()) out.insert(k);
    return out;
  }

  // Tile files, temporary files and anything else below the layer directory
  // (the database and its companions aside), as relative paths.
  std::set<std::string> files() const {
    // Empty when the layer directory does not exist yet.
    std::set<std::string> out;
    if (!fs::exists(layer_dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(layer_dir())) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), layer_dir()).string();
      // The prefix test leaves out meta.db, its -wal and -shm files and any meta.db.damaged- copy
      // from rebuild. A leftover .tmp file, or a file in a tile's place, stays in the set.
      if (!rel.starts_with("meta.db")) out.insert(rel);
    }
    return out;
  }

  // The directories below the layer directory, as relative paths.
  std::set<std::string> dirs() const {
    std::set<std::string> out;
    if (!fs::exists(layer_dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(layer_dir())) {
      // is_directory() follows a link, so the is_symlink() test keeps links to directories out;
      // only real directories count.
      if (e.is_directory() && !e.is_symlink()) out.insert(fs::relative(e.path(), layer_dir()).string());
    }
    return out;
  }

  // A tile as the server leaves it: file, and a row unless `with_row` is false.
  void put_tile(Key k, std::int64_t fetched_at, std::size_t size = 100, bool with_row = true) {
    // dir_.write takes a path relative to the test directory and fills the file with `size` bytes
    // of 't'. A row needs the tiles table from make_database() first, and both of its time columns
    // get fetched_at.
    const fs::path path = tile_file(k);
    dir_.write(fs::relative(path, dir_.path()).string(), std::string(size, 't'));
    if (with_row) {
      sql(fmt::format("INSERT INTO tiles VALUES ({}, {}, {}, {}, {}, {})", std::get<0>(k), std::get<1>(k),
                      std::get<2>(k), fetched_at, fetched_at, size));
    }
  }

  // Makes the database with its schema, as the server would on start-up.
  void make_database() {
    // Running stats first also shows that the default config loads.
    ASSERT_EQ(tool({"stats"}).exit_code, 0);  // stats alone creates nothing
    fs::create_directories(layer_dir());
    // IF NOT EXISTS lets a test call this again on a cache that already has the table.
    sql("CREATE TABLE IF NOT EXISTS tiles (z INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, "
        "fetched_at INTEGER NOT NULL, last_accessed_at INTEGER NOT NULL, file_size INTEGER NOT NULL, "
        "PRIMARY KEY (z, x, y)); PRAGMA journal_mode=WAL;");
  }

  // The server on this cache, with its port; null when it did not start.
  std::pair<std::unique_ptr<test::ChildProcess>, std::uint16_t> start_server() {
    // A port free when asked may be taken before the server binds it, so up to five ports are
    // tried. Each attempt rewrites config.toml with default settings and that port, replacing any
    // settings a test wrote before.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = test::free_port();
      Settings s;
      s.bind_addr = fmt::format("127.0.0.1:{}", port);
      write_config(s);
      auto server = std::make_unique<test::ChildProcess>(GRAVLIN_BINARY, options({"-c", "config.toml"}));
      // No "Listening on" line means that attempt failed; the next one starts a new process on
      // another port.
      if (server->wait_for_output("Listening on")) return {std::move(server), port};
    }
    return {nullptr, 0};
  }

  // Sets access and modification time alike. Tests use it to age a file past the 60 s during which
  // check leaves files alone, or to give rebuild an mtime to copy.
  static void set_mtime(const fs::path& path, std::int64_t secs) {
    const timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  test::TempDir dir_;
  test::MockUpstream up_;
};

TEST_F(CacheToolTest, SeedStoresExactlyTheBoxTilesAndTheServerServesThem) {
  serve_box_tiles();
  const std::int64_t before = now();
  auto r = tool({"seed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The plan counts the 13 tiles of the box with none held yet.
  EXPECT_NE(r.out.find("total     13 tiles, 0 already fresh, 13 to fetch"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("13 of 13 tiles"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("13 fetched, 0 skipped (already fresh), 0 not at source (404), 0 failed"),
            std::string::npos)
      << r.out;

  // Equal sets show the tool asked for each box tile and no other; the equal count below adds that
  // none was asked twice.
  std::set<std::string> asked;
  for (const auto& req : up_.requests()) {
    asked.insert(req.target);
    // Every request carries the configured user_agent.
    EXPECT_EQ(req.header("User-Agent"), "gravlin-cache-e2e");
  }
  std::set<std::string> expected;
  for (const Key& k : kBoxTiles) expected.insert(target_of(k));
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(up_.request_count(), kBoxTiles.size());

  const auto stored = rows();
  ASSERT_EQ(stored.size(), kBoxTiles.size());
  for (const Key& k : kBoxTiles) {
    SCOPED_TRACE(target_of(k));
    ASSERT_TRUE(stored.contains(k));
    EXPECT_EQ(stored.at(k).file_size, static_cast<std::int64_t>(body_of(k).size()));
    // fetched_at comes from the clock during the run, so it is no earlier than the moment taken
    // before it.
    EXPECT_GE(stored.at(k).fetched_at, before);
    EXPECT_EQ(test::read_file(tile_file(k)), body_of(k));
  }
  // A temporary file left by a store would add one to the count.
  EXPECT_EQ(files().size(), kBoxTiles.size());  // no temporary file left

  // A second run finds everything fresh and asks for nothing.
  r = tool({"seed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("total     13 tiles, 13 already fresh, 0 to fetch"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 fetched, 13 skipped (already fresh)"), std::string::npos) << r.out;
  // An unchanged count means the second run asked for nothing.
  EXPECT_EQ(up_.request_count(), kBoxTiles.size());

  // The server on the same cache answers every seeded tile as a hit.
  auto [server, port] = start_server();
  ASSERT_TRUE(server) << "server did not start";
  for (const Key& k : kBoxTiles) {
    auto answer = test::http_request(
        port, "GET", fmt::format("/tiles/osm/{}/{}/{}.png", std::get<0>(k), std::get<1>(k), std::get<2>(k)));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, body_of(k));
  }
  // Every answer came from the cache, since the upstream saw no new request.
  EXPECT_EQ(up_.request_count(), kBoxTiles.size());
}

TEST_F(CacheToolTest, TheServerKeepsServingWhileOtherProcessesUseItsDatabase) {
  // Other processes open, read, write and close meta.db while the server
  // answers hits: the server must keep its locks on the database's shared
  // memory throughout, or the next process to open the database takes itself
  // for the only user and reinitialises it under the server's feet.
  serve_box_tiles();
  ASSERT_EQ(tool({"seed"}).exit_code, 0);
  auto [server, port] = start_server();
  ASSERT_TRUE(server) << "server did not start";

  // Shared with the client thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, wrong{0};
  // The port is copied into the lambda. The thread keeps asking for every box tile until stop is
  // set.
  std::thread client([&, port = port] {
    while (!stop) {
      for (const Key& k : kBoxTiles) {
        const auto r = test::http_request(
            port, "GET", fmt::format("/tiles/osm/{}/{}/{}.png", std::get<0>(k), std::get<1>(k), std::get<2>(k)));
        // Any failed answer or changed body counts, including answers for the zoom-3 tiles just
        // after a purge has removed them.
        if (r.status != 200 || r.body != body_of(k)) ++wrong;
        ++answers;
      }
    }
  });
  // Lets the client get some answers in before the next step.
  auto some_answers = [&] {
    // Waits for 20 more answers, or at most 10 s, so each step below runs while the server is busy
    // answering.
    const int from = answers;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answers < from + 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  // Eight rounds of the same steps, each from a process or connection of its own that opens and
  // closes the database.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    some_answers();
    // A write through the test's own read-write connection.
    sql("UPDATE tiles SET last_accessed_at = last_accessed_at + 1 WHERE z = 0");
    some_answers();
    EXPECT_EQ(rows().size(), kBoxTiles.size());  // a read-only connection
    some_answers();
    // stats and check run as separate processes of the tool.
    EXPECT_EQ(tool({"stats"}).exit_code, 0);
    some_answers();
    const auto checked = tool({"check"});
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    // Purged tiles are fetched again, with the same bytes.
    some_answers();
    // Removes the four zoom-3 tiles; the client's next requests make the server fetch them from
    // the mock again.
    EXPECT_EQ(tool({"purge", "--min-zoom", "3"}).exit_code, 0);
  }
  some_answers();
  stop = true;
  client.join();

  EXPECT_GT(answers, 0);
  // Not one wrong answer over all rounds.
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(test::http_request(port, "GET", "/health").status, 200u);
  // No exit status after waiting 0 ms means the server is still running.
  EXPECT_FALSE(server->wait_exit(0ms).has_value()) << server->err();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // integrity_check gives a single row "ok" on an undamaged database.
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(CacheToolTest, SeedSkipsOnlyFreshTilesAndFetchesDamagedOnesAgain) {
  serve_box_tiles();
  make_database();
  // `hold` puts the tile into the cache in one of the states below; `fetched` says whether the
  // seed must ask the upstream for it.
  struct Case {
    const char* name;
    Key key;
    std::function<void(Key)> hold;  // what the cache holds of the tile
    bool fetched;
  };
  // One moment for all ages, so each case's age is exact relative to it.
  const std::int64_t t = now();
  // Against tile_ttl_days = 30, an hour or a minute old is fresh and 40 days old is expired.
  const Case cases[] = {
      {"fresh, file whole", {0, 0, 0}, [&](Key k) { put_tile(k, t - 3600); }, false},
      {"expired", {1, 0, 0}, [&](Key k) { put_tile(k, t - 40 * 86400); }, true},
      {"fresh row, file gone",
       {1, 1, 1},
       [&](Key k) {
         put_tile(k, t - 60);
         fs::remove(tile_file(k));
       },
       true},
      {"fresh row, file cut short",
       {1, 0, 1},
       [&](Key k) {
         put_tile(k, t - 60, 100);
         // Cut to 40 bytes while the row still says 100.
         fs::resize_file(tile_file(k), 40);
       },
       true},
      {"a file without a row", {2, 1, 1}, [&](Key k) { put_tile(k, t - 60, 100, false); }, true},
  };
  // Every state is set up before the single seed run.
  for (const Case& c : cases) c.hold(c.key);
  auto r = tool({"seed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("13 tiles, 1 already fresh, 12 to fetch (2 of them held damaged)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("12 fetched (2 in place of a damaged copy), 1 skipped (already fresh)"), std::string::npos)
      << r.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fresh tile is never asked for; each other case exactly once.
    EXPECT_EQ(up_.request_count(target_of(c.key)), c.fetched ? 1u : 0u);
    if (c.fetched) {
      EXPECT_EQ(test::read_file(tile_file(c.key)), body_of(c.key));
      // A refetched tile's row records the size of the new body.
      EXPECT_EQ(rows().at(c.key).file_size, static_cast<std::int64_t>(body_of(c.key).size()));
    }
  }
  // Each box tile now has a row, the file that had none included.
  EXPECT_EQ(rows().size(), kBoxTiles.size());
}

TEST_F(CacheToolTest, SeedCountsNotFoundAsNoFailureAndListsFailedTiles) {
  serve_box_tiles();
  // 3/3/3 is not at the source; 3/4/4 and 2/1/1 fail at the main upstream.
  up_.set(target_of({3, 3, 3}), test::status(404));
  up_.set(target_of({3, 4, 4}), test::status(500));
  up_.set(target_of({2, 1, 1}), test::status(500));
  Settings s;
  // The fallback on the same mock, under /fb, answers only for 2/1/1.
  s.fallback = up_.url("/fb/{z}/{x}/{y}.png");
  write_config(s);
  up_.set("/fb/2/1/1.png", test::ok("from the fallback"));

  auto r = tool({"seed"});
  // One failed tile makes the run exit 1.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Of 13 tiles, 11 are fetched, 2/1/1 through the fallback among them; 3/3/3 counts as a 404 and
  // 3/4/4 as failed.
  EXPECT_NE(r.out.find("11 fetched, 0 skipped (already fresh), 1 not at source (404), 1 failed"),
            std::string::npos)
      << r.out;
  // The failed tile is listed under the summary with its status and the main upstream's URL.
  EXPECT_NE(r.out.find("    3/4/4: Upstream 500 Internal Server Error for " + up_.url("/t/3/4/4.png")),
            std::string::npos)
      << r.out;
  // The fallback's body is stored in the tile's place.
  EXPECT_EQ(test::read_file(tile_file({2, 1, 1})), "from the fallback");
  // Neither a 404 nor a failure leaves a row.
  EXPECT_FALSE(rows().contains({3, 3, 3}));
  EXPECT_FALSE(rows().contains({3, 4, 4}));

  // Only 404s: success.
  up_.set(target_of({3, 4, 4}), test::status(404));
  r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("0 fetched, 11 skipped (already fresh), 2 not at source (404), 0 failed"),
            std::string::npos)
      << r.out;
}

TEST_F(CacheToolTest, RefusalsComeBeforeAnyRequest) {
  serve_box_tiles();
  // `change` makes one setting invalid; `error` is the whole of the expected stderr.
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string error;
  };
  // The expected texts quote the values as changed, e.g. min_lat 10 against max_lat -10 after the
  // swap.
  const Case cases[] = {
      {"reversed box", [](Settings& s) { std::swap(s.min_lat, s.max_lat); },
       "Error: [seed] the box is empty or reversed: min_lat 10 is not below max_lat -10\n"},
      {"empty box", [](Settings& s) { s.max_lon = s.min_lon; },
       "Error: [seed] the box is empty or reversed: min_lon -10 is not below max_lon -10\n"},
      {"latitude out of range", [](Settings& s) { s.min_lat = -91; },
       "Error: [seed] min_lat -91 is outside -90..90\n"},
      {"longitude out of range", [](Settings& s) { s.max_lon = 181; },
       "Error: [seed] max_lon 181 is outside -180..180\n"},
      {"reversed zooms", [](Settings& s) { s.min_zoom = 4; },
       "Error: [seed] min_zoom 4 is above max_zoom 3\n"},
      {"zoom above 19", [](Settings& s) { s.max_zoom = 20; },
       "Error: [seed] max_zoom 20 is above 19, the highest zoom the server serves\n"},
      {"parallelism 0", [](Settings& s) { s.parallelism = 0; }, "Error: [seed] parallelism must be at least 1\n"},
      {"public OpenStreetMap servers",
       [](Settings& s) { s.upstream = "https://tile.openstreetmap.org/{z}/{x}/{y}.png"; },
       "Error: layer 'osm': refusing to seed from tile.openstreetmap.org: the usage policy of the public "
       "OpenStreetMap tile servers forbids bulk downloading. Seed from a tile server of your own (or a "
       "provider that allows it) and point the layer's upstream_url at it.\n"},
      {"a public OpenStreetMap server as the fallback",
       [&](Settings& s) { s.fallback = "https://c.tile.openstreetmap.org/{z}/{x}/{y}.png"; },
       "Error: layer 'osm': refusing to seed from c.tile.openstreetmap.org: the usage policy of the public "
       "OpenStreetMap tile servers forbids bulk downloading. Seed from a tile server of your own (or a "
       "provider that allows it) and point the layer's upstream_url at it.\n"},
  };
  // Each case starts from the defaults, so only its own setting is wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.change(s);
    write_config(s);
    // Neither --force nor --dry-run gets past these checks.
    for (const char* flag : {"--force", "--dry-run"}) {
      auto r = tool({"seed", flag});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.error);
      // Nothing on stdout: the refusal comes before any plan is printed.
      EXPECT_EQ(r.out, "");
    }
  }
  // No case asked the upstream anything, and none created the layer directory.
  EXPECT_EQ(up_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(layer_dir()));
}

TEST_F(CacheToolTest, TemplatesWithoutEachPlaceholderOnceAreRefusedBySeedAndImportAndReportedByCheck) {
  serve_box_tiles();
  // `fault` names the template and counts its placeholders; it appears both in the error and in
  // check's report.
  struct Case {
    const char* name;
    std::string upstream, fallback;
    std::string fault;  // as the error and check name it
  };
  const std::string t = up_.url("/t");
  // Counts go in the order z, x, y, and only missing or repeated placeholders are listed.
  const Case cases[] = {
      {"a placeholder twice", t + "/{z}/{x}/{x}.png", "", "upstream_url \"" + t + "/{z}/{x}/{x}.png\": {x} 2 times, {y} missing"},
      {"a placeholder missing", t + "/{z}/{x}.png", "", "upstream_url \"" + t + "/{z}/{x}.png\": {y} missing"},
      {"the fallback's", t + "/{z}/{x}/{y}.png", t + "/{z}/{y}/{y}/{z}.png",
       "fallback_upstream_url \"" + t + "/{z}/{y}/{y}/{z}.png\": {z} 2 times, {x} missing, {y} 2 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.upstream = c.upstream;
    s.fallback = c.fallback;
    write_config(s);
    // The same sentence follows every fault.
    const std::string error = "Error: layer 'osm': " + c.fault +
                              "; each of {z}, {x} and {y} must stand exactly once in a template, or tiles would be "
                              "stored under coordinates they do not show\n";
    // Every seed mode and import are refused with exit 2. For import, the template error comes
    // before any complaint about its file, which does not exist.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"seed"}, {"seed", "--dry-run"}, {"seed", "--force"}, {"import", "--mbtiles", "none.mbtiles"}}) {
      SCOPED_TRACE(args.back());
      auto r = tool(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err, error);
      EXPECT_EQ(r.out, "");
    }
    // Refused before any request and before the layer directory is made.
    EXPECT_EQ(up_.request_count(), 0u);
    EXPECT_FALSE(fs::exists(layer_dir()));
    // check reports the same template among its findings and exits 1.
    auto r = tool({"check"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("  template the tool refuses to seed or import with: " + c.fault + "\n"), std::string::npos)
        << r.out;
  }
  // Other braces are no placeholders; the server's fallback rule is its own.
  Settings s;
  // {s} is not one of the three placeholders, so a template holding it is accepted.
  s.upstream = up_.url("/t/{z}/{x}/{y}.png?style={s}");
  write_config(s);
  EXPECT_EQ(tool({"seed", "--dry-run"}).exit_code, 0);
}

TEST_F(CacheToolTest, TheSizeEstimateRefusesWithoutForce) {
  serve_box_tiles();
  Settings s;
  s.max_gb = "0.0001";  // about 105 KiB; 13 tiles at the guessed 15 KiB are 195 KiB
  write_config(s);
  auto r = tool({"seed"});
  // Refused with exit 1 before any request.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("estimate  195.0 KiB to fetch (15.0 KiB per tile, a guess: the layer has no tiles yet)"),
            std::string::npos)
      << r.out;
  // The limit is 0.0001 × 2^30 = 107374 bytes, printed as 104.9 KiB.
  EXPECT_NE(r.err.find("Error: layer 'osm': 0 B recorded plus an estimated 195.0 KiB to fetch exceeds "
                       "max_cache_size_gb (104.9 KiB)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--force"), std::string::npos);
  EXPECT_EQ(up_.request_count(), 0u);

  // A dry run ends as the seed would: refused without --force.
  r = tool({"seed", "--dry-run"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("note: without --force the seed refuses"), std::string::npos) << r.out;
  r = tool({"seed", "--dry-run", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(up_.request_count(), 0u);
  EXPECT_TRUE(rows().empty());

  // --force seeds past the estimate.
  r = tool({"seed", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(rows().size(), kBoxTiles.size());
}

TEST_F(CacheToolTest, APlanSaysWhenParallelismIsCapped) {
  struct Case {
    int parallelism;
    std::string line;
  };
  // 4096 is the most requests in flight; a larger parallelism is capped and the plan says so.
  const Case cases[] = {
      {4096, "requests  at most 4096 in flight, each worker 0 ms"},
      {5000, "requests  at most 4096 in flight (parallelism 5000 capped at 4096), each worker 0 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parallelism);
    // The designated initializer leaves every other setting at its default.
    write_config({.parallelism = c.parallelism});
    const auto r = tool({"seed", "--dry-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
  EXPECT_EQ(up_.request_count(), 0u);
}

TEST_F(CacheToolTest, A429SlowsTheWholeRunDown) {
  serve_box_tiles();
  // push() queues one answer for 0/0/0 ahead of the one set for it: the first request gets the 429
  // and a later one gets the tile.
  up_.push(target_of({0, 0, 0}), test::status(429));
  Settings s;
  s.parallelism = 4;
  // Zooms 0 and 1 of the box: 5 tiles.
  s.max_zoom = 1;
  write_config(s);
  auto r = tool({"seed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Parallelism 4 comes down to 2 in flight, with 100 ms between requests, for the whole run.
  EXPECT_NE(r.err.find("WARN gravlin::cache_tool: Rate limited (429) by the source: slowing down to 2 requests "
                       "in flight, 100 ms between requests layer=\"osm\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(up_.request_count(target_of({0, 0, 0})), 2u);  // the fetcher's retry got it
  // All 5 tiles are stored despite the 429.
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(CacheToolTest, AnInterruptedSeedLeavesNoPartialTileAndExits130) {
  Settings s;
  s.min_zoom = 5;
  s.max_zoom = 6;  // 4 + 16 tiles
  s.parallelism = 2;
  write_config(s);
  // Answers for every tile of both zooms, more than the box needs. Each takes 150 ms, so the seed
  // is still running when the signal comes.
  for (int z = 5; z <= 6; ++z) {
    for (int x = 0; x < 64; ++x) {
      for (int y = 0; y < 64; ++y) {
        test::MockAnswer a = test::ok(std::string(2000, 'p'));
        a.delay = 150ms;
        up_.set(fmt::format("/t/{}/{}/{}.png", z, x, y), a);
      }
    }
  }
  test::ChildProcess seed(GRAVLIN_CACHE_BINARY, options({"seed"}));
  // Waits up to 4 s (400 × 10 ms) for four requests, proof that the seed is under way.
  for (int i = 0; i < 400 && up_.request_count() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(up_.request_count(), 4u) << seed.out() << seed.err();
  ::kill(seed.pid(), SIGTERM);
  const auto code = seed.wait_exit(20s);
  ASSERT_TRUE(code.has_value());
  // 130 is the code the tool exits with when interrupted.
  EXPECT_EQ(*code, 130) << seed.out() << seed.err();
  EXPECT_NE(seed.out().find("interrupted:"), std::string::npos) << seed.out();
  // Fewer than 20 requests shows it stopped before asking for every tile.
  EXPECT_LT(up_.request_count(), 20u);

  // Every row has its whole file, every file its row, and nothing else is left.
  const auto stored = rows();
  // Some answers arrived before the signal and were stored.
  EXPECT_GT(stored.size(), 0u);
  std::set<std::string> expected_files;
  for (const auto& [k, row] : stored) {
    // Each row's file is whole: all 2000 bytes, matching its file_size.
    EXPECT_EQ(test::read_file(tile_file(k)), std::string(2000, 'p'));
    EXPECT_EQ(row.file_size, 2000);
    expected_files.insert(fs::relative(tile_file(k), layer_dir()).string());
  }
  // No file beyond those of the rows, so neither a temporary file nor a file without a row.
  EXPECT_EQ(files(), expected_files);

  // The next run resumes: only the rest is fetched.
  const std::size_t asked = up_.request_count();
  auto r = tool({"seed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(rows().size(), 20u);
  // Only tiles without a row are asked for: with 6 stored, for example, 14 requests.
  EXPECT_EQ(up_.request_count() - asked, 20u - stored.size());
}

TEST_F(CacheToolTest, PurgeByZoomBoxAndAge) {
  const std::int64_t t = now();
  // Old and new tiles at zooms 0 to 3; the box 0..90 x 0..66.5 (north-east
  // of null island) covers 0/0/0, 1/1/0, 2/2/1 and 3/4/2..3/5/3.
  const std::map<Key, std::int64_t> fixture = {
      {{0, 0, 0}, t - 100 * 86400}, {{1, 0, 0}, t - 100},         {{1, 1, 0}, t - 20 * 86400},
      {{2, 2, 1}, t - 100},         {{2, 0, 3}, t - 50 * 86400},  {{3, 4, 3}, t - 100},
      {{3, 5, 2}, t - 11 * 86400},  {{3, 0, 0}, t - 9 * 86400},
  };
  // Each case starts from the same fixture: the whole cache removed, the database remade and every
  // fixture tile put back with a 100-byte file.
  auto reset = [&] {
    fs::remove_all(dir_.path() / "cache");
    make_database();
    for (const auto& [k, fetched] : fixture) put_tile(k, fetched);
  };
  // The fixture's keys without those a case expects deleted.
  auto all_but = [&](std::set<Key> gone) {
    std::set<Key> out;
    for (const auto& [k, f] : fixture) {
      if (!gone.contains(k)) out.insert(k);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::set<Key> deleted;
  };
  // --older-than counts days: 100, 20, 50 and 11 days go, 9 days and 100 s stay. Filters combine
  // as and, so the last case keeps only tiles in the box, older than 10 days and at zoom 1 or
  // more: 1/1/0 and 3/5/2; 0/0/0 fails the zoom.
  const Case cases[] = {
      {{"--min-zoom", "2", "--max-zoom", "2"}, {{2, 2, 1}, {2, 0, 3}}},
      {{"--max-zoom", "1"}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}},
      {{"--min-zoom", "3"}, {{3, 4, 3}, {3, 5, 2}, {3, 0, 0}}},
      {{"--bbox", "0,0,90,66.51326044311186"}, {{0, 0, 0}, {1, 1, 0}, {2, 2, 1}, {3, 4, 3}, {3, 5, 2}}},
      {{"--older-than", "10"}, {{0, 0, 0}, {1, 1, 0}, {2, 0, 3}, {3, 5, 2}}},
      {{"--older-than", "10", "--bbox", "0,0,90,66.51326044311186", "--min-zoom", "1"}, {{1, 1, 0}, {3, 5, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    reset();
    std::vector<std::string> args{"purge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The dry run takes the same filters plus --dry-run, which is popped off again for the real
    // run.
    args.push_back("--dry-run");
    auto dry = tool(args);
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    // Every fixture file is 100 bytes, so the recorded size is 100 per tile.
    EXPECT_EQ(dry.out, fmt::format("Layer 'osm': would delete {} tiles ({} B recorded)\n", c.deleted.size(),
                                   100 * c.deleted.size()));
    // A dry run deletes no row.
    EXPECT_EQ(row_keys().size(), fixture.size());

    args.pop_back();
    auto r = tool(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Layer 'osm': deleted {} tiles ({} B recorded)\n", c.deleted.size(),
                                 100 * c.deleted.size()));
    EXPECT_EQ(row_keys(), all_but(c.deleted));
    // Files go with their rows, and only those.
    for (const auto& [k, f] : fixture) EXPECT_EQ(fs::exists(tile_file(k)), !c.deleted.contains(k));
    // No directory outlives its last tile.
    std::set<std::string> dirs_left;
    // Expected: the zoom and column directories of each surviving tile. Any other directory would
    // be one that purge left empty.
    for (const Key& k : all_but(c.deleted)) {
      dirs_left.insert(std::to_string(std::get<0>(k)));
      dirs_left.insert(fmt::format("{}/{}", std::get<0>(k), std::get<1>(k)));
    }
    EXPECT_EQ(dirs(), dirs_left);
  }

  // No filter deletes nothing and says so.
  reset();
  // Without a filter, purge refuses with exit 2 rather than deleting everything.
  auto r = tool({"purge"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "purge: no filter given (--min-zoom, --max-zoom, --bbox, --older-than): nothing deleted\n");
  EXPECT_EQ(row_keys().size(), fixture.size());
}

TEST_F(CacheToolTest, CheckFindsEachKindOfDamageAndRepairFixesIt) {
  const std::int64_t t = now();
  make_database();
  put_tile({1, 0, 0}, t - 100);                    // healthy
  put_tile({1, 0, 1}, t - 100);                    // its file goes missing
  fs::remove(tile_file({1, 0, 1}));
  put_tile({1, 1, 0}, t - 100, 100, false);        // a file without a row, old
  // Aged 300 s, past the 60 s during which check leaves a file alone.
  set_mtime(tile_file({1, 1, 0}), t - 300);
  put_tile({1, 1, 1}, t - 100, 100, false);        // a file without a row, just written
  put_tile({2, 0, 0}, t - 100);                    // row says 100 bytes, file has 250
  // Rewrites the file to 250 bytes while the row keeps 100.
  dir_.write("cache/osm/2/0/0.png", std::string(250, 'u'));
  // A temporary name beside a tile; aged 120 s, it is old enough for check to report.
  const fs::path old_temp = dir_.write("cache/osm/2/1/1.png.tmp.4242.7", "half");
  set_mtime(old_temp, t - 120);
  // Written just now, so check leaves it alone as a store that may still be in flight.
  dir_.write("cache/osm/2/1/2.png.tmp.4242.8", "in flight");

  auto r = tool({"check"});
  // Damage found gives exit 1.
  EXPECT_EQ(r.exit_code, 1);
  // 3 rows (1/0/0, 1/0/1, 2/0/0) against 4 tile files (1/0/0, 1/1/0, 1/1/1, 2/0/0). The young file
  // without a row and the young temporary file are only counted as left alone.
  EXPECT_EQ(r.out, std::string(R"(Layer 'osm': 3 rows, 4 tile files
  database: quick_check ok
  rows whose file is missing: 1
    1/0/1 (row says 100 bytes)
  files without a row: 1
    1/1/0 (100 bytes)
  file_size different from the file: 1
    2/0/0: row says 100 bytes, file has 250
  temporary files left behind: 1
    cache/osm/2/1/1.png.tmp.4242.7
  not a file in a tile's place: none
  empty directories: none
  left alone (younger than 60 s, a store may be in flight): 1 files without a row, 1 temporary files
  `check --repair` deletes files without a row; `rebuild` adds rows for them instead.
)"));
  EXPECT_EQ(r.err, "");

  r = tool({"check", "--repair"});
  // A repair that dealt with everything it found exits 0.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("rows whose file is missing: 1 (1 rows deleted)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("files without a row: 1 (1 files deleted)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file_size different from the file: 1 (1 tiles deleted)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("temporary files left behind: 1 (1 deleted)"), std::string::npos) << r.out;

  // The damaged tile is gone, file and row, never rewritten to match the file,
  // and with it the column it was alone in.
  EXPECT_EQ(row_keys(), (std::set<Key>{{1, 0, 0}}));
  // Left are the healthy tile and the two young files that repair does not touch.
  EXPECT_EQ(files(), (std::set<std::string>{"1/0/0.png", "1/1/1.png", "2/1/2.png.tmp.4242.8"}));
  // 2/0 is gone with its only tile, while 2/1 stays for the young temporary file.
  EXPECT_EQ(dirs(), (std::set<std::string>{"1", "1/0", "1/1", "2", "2/1"}));

  r = tool({"check"});
  // The young files still there do not make check fail.
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(CacheToolTest, CheckReportsAnEarlierBuildsRunningTotalAndRepairAndRebuildDropIt) {
  const std::int64_t t = now();
  // What the earlier build kept beside the schema, one part of it at a time.
  const std::string earlier =
      "CREATE TABLE recorded_size (id INTEGER PRIMARY KEY CHECK (id = 1), bytes INTEGER NOT NULL);"
      "CREATE TRIGGER recorded_size_insert AFTER INSERT ON tiles BEGIN "
      "UPDATE recorded_size SET bytes = bytes + COALESCE(new.file_size, 0) WHERE id = 1; END;"
      "CREATE TRIGGER recorded_size_update AFTER UPDATE OF file_size ON tiles BEGIN "
      "UPDATE recorded_size SET bytes = bytes - COALESCE(old.file_size, 0) + COALESCE(new.file_size, 0) "
      "WHERE id = 1; END;"
      "CREATE TRIGGER recorded_size_delete AFTER DELETE ON tiles BEGIN "
      "UPDATE recorded_size SET bytes = bytes - COALESCE(old.file_size, 0) WHERE id = 1; END;"
      "INSERT INTO recorded_size VALUES (1, 0);";
  // The earlier schema's triggers name tiles, so the table must exist first.
  make_database();
  sql(earlier);
  // Inserted after the triggers, so they fire on these rows.
  put_tile({1, 0, 0}, t - 100, 100);
  put_tile({1, 0, 1}, t - 100, 150);
  // Text shared by both reports, which name the objects in sorted order.
  const std::string line =
      "\n  left by an earlier gravlin: recorded_size, recorded_size_delete, recorded_size_insert, "
      "recorded_size_update (";

  auto r = tool({"check"});
  // Their presence alone makes check exit 1.
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find(line + "no longer used; the server drops them when it opens the database)\n"),
            std::string::npos)
      << r.out;
  r = tool({"check", "--repair"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(line + "dropped)\n"), std::string::npos) << r.out;
  r = tool({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("earlier gravlin"), std::string::npos) << r.out;
  // Dropping them leaves the tile rows as they were.
  EXPECT_EQ(row_keys(), (std::set<Key>{{1, 0, 0}, {1, 0, 1}}));

  // Rebuild opens the database as the server does, and drops them too.
  sql(earlier);
  // A file without a row for rebuild to add.
  put_tile({2, 0, 0}, t - 100, 25, false);
  r = tool({"rebuild"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = tool({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("earlier gravlin"), std::string::npos) << r.out;
  // The two old rows are kept and the new file's row is added.
  EXPECT_EQ(row_keys(), (std::set<Key>{{1, 0, 0}, {1, 0, 1}, {2, 0, 0}}));
}

TEST_F(CacheToolTest, CheckReportsADamagedDatabaseAndRebuildRestoresIt) {
  const std::int64_t t = now();
  make_database();
  // Four tiles at zoom 2, row 1, sized 100 to 103 bytes.
  for (int x = 0; x < 4; ++x) put_tile({2, x, 1}, t - 100, 100 + x);
  // Two hours old, so rebuild's fetched_at for it is known exactly.
  set_mtime(tile_file({2, 3, 1}), t - 7200);
  // A page of garbage over the start of the file.
  sql("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // One 4096-byte page of a single repeated byte over the start of the file.
    std::string garbage(4096, '\x5a');
    FILE* f = std::fopen(db_path().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  auto r = tool({"check"});
  EXPECT_EQ(r.exit_code, 1);
  // check names the damage and the command that repairs it.
  EXPECT_NE(r.out.find("database: damaged: file is not a database"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gravlin-cache rebuild --layer osm"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows and files: not compared without a usable database"), std::string::npos) << r.out;
  // A repair cannot mend the database itself and still exits 1.
  r = tool({"check", "--repair"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(files().size(), 4u);  // a damaged database never costs a tile file
  // stats points to the same remedy.
  for (const char* json : {"", "--json"}) {
    SCOPED_TRACE(json);
    r = tool(*json ? std::vector<std::string>{"stats", json} : std::vector<std::string>{"stats"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: layer 'osm': cache/osm/meta.db cannot be read: file is not a database\n"
              "  The database needs rebuilding from the tile files: stop the server, then run\n"
              "    gravlin-cache rebuild --layer osm\n"
              "  (`gravlin-cache check --layer osm` shows what is damaged.)\n");
  }

  // rebuild sets the damaged file aside under a name starting meta.db.damaged- and builds new rows
  // from the tile files.
  r = tool({"rebuild"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Layer 'osm': meta.db was damaged (file is not a database); moved it to cache/osm/meta.db.damaged-"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("4 tile files, 4 rows added"), std::string::npos) << r.out;
  bool moved = false;
  for (const auto& e : fs::directory_iterator(layer_dir())) {
    moved = moved || e.path().filename().string().starts_with("meta.db.damaged-");
  }
  EXPECT_TRUE(moved);
  const auto rebuilt = rows();
  ASSERT_EQ(rebuilt.size(), 4u);
  for (int x = 0; x < 4; ++x) {
    struct stat st;
    ASSERT_EQ(::stat(tile_file({2, x, 1}).c_str(), &st), 0);
    // Each rebuilt row takes both times from the file's mtime and its size from the file; 2/2/1,
    // for example, gives file_size 102.
    EXPECT_EQ(rebuilt.at({2, x, 1}), (RowData{st.st_mtime, st.st_mtime, 100 + x}));
  }
  // The aged file keeps its age: its fetched_at is t − 7200.
  EXPECT_EQ(rebuilt.at({2, 3, 1}).fetched_at, t - 7200);
  r = tool({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.out;

  // A deleted database comes back the same way.
  fs::remove(db_path());
  fs::remove(db_path() + "-wal");
  fs::remove(db_path() + "-shm");
  r = tool({"check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("database: missing, while tile files exist"), std::string::npos) << r.out;
  r = tool({"rebuild", "--layer", "osm"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Layer 'osm': meta.db was missing; built a new one"), std::string::npos) << r.out;
  // Built again from the same files, the rows equal those rebuilt from the damaged database.
  EXPECT_EQ(rows(), rebuilt);

  // On an intact database, rebuild adds rows for files that have none.
  put_tile({3, 0, 0}, t, 10, false);
  r = tool({"rebuild"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The intact database keeps its four rows and gains one.
  EXPECT_NE(r.out.find("meta.db is intact; kept its rows\n  5 tile files, 1 rows added"), std::string::npos)
      << r.out;
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(CacheToolTest, StatsDescribeEachLayer) {
  const std::int64_t t = now();
  make_database();
  put_tile({0, 0, 0}, t - 40 * 86400, 1000);  // expired
  put_tile({2, 1, 1}, t - 10, 300);
  put_tile({2, 1, 2}, t - 20, 200);
  put_tile({3, 0, 0}, t - 20, 50, false);  // on disk only
  // Only 2/1/2 matches: its last access moves from t − 20 to t − 5000.
  sql(fmt::format("UPDATE tiles SET last_accessed_at = {} WHERE z = 2 AND y = 2", t - 5000));

  auto r = tool({"stats", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::value doc = json::parse(r.out);
  const json::array& layers = doc.at("layers").as_array();
  ASSERT_EQ(layers.size(), 1u);
  const json::object& l = layers[0].as_object();
  EXPECT_EQ(l.at("name").as_string(), "osm");
  // Rows only; 3/0/0's file has none.
  EXPECT_EQ(l.at("tiles").to_number<std::int64_t>(), 3);
  EXPECT_EQ(l.at("fresh").to_number<std::int64_t>(), 2);
  EXPECT_EQ(l.at("expired").to_number<std::int64_t>(), 1);
  // 1000 + 300 + 200 recorded bytes; the 50 bytes on disk only do not count.
  EXPECT_EQ(l.at("recorded_bytes").to_number<std::int64_t>(), 1500);
  // 10 GB is taken as 10 × 2^30 bytes.
  EXPECT_EQ(l.at("limit_bytes").to_number<std::int64_t>(), std::int64_t{10} << 30);
  EXPECT_EQ(l.at("disk_files").to_number<std::int64_t>(), 4);
  // Disk figures include 3/0/0: 1500 + 50 = 1550 bytes in 4 files.
  EXPECT_EQ(l.at("disk_bytes").to_number<std::int64_t>(), 1550);
  EXPECT_EQ(l.at("oldest_fetched_at").to_number<std::int64_t>(), t - 40 * 86400);
  EXPECT_EQ(l.at("newest_fetched_at").to_number<std::int64_t>(), t - 10);
  // put_tile() set last access equal to fetched_at, so the expired tile is also the least recently
  // accessed.
  EXPECT_EQ(l.at("least_recent_access").to_number<std::int64_t>(), t - 40 * 86400);
  const json::array& zooms = l.at("zooms").as_array();
  // Only zooms with rows, 0 and 2, in rising order; zoom 3 has only a file.
  ASSERT_EQ(zooms.size(), 2u);
  EXPECT_EQ(zooms[1].at("z").to_number<int>(), 2);
  EXPECT_EQ(zooms[1].at("tiles").to_number<int>(), 2);
  EXPECT_EQ(zooms[1].at("recorded_bytes").to_number<int>(), 500);
  // The zoom's least recent access is that of the updated 2/1/2.
  EXPECT_EQ(zooms[1].at("least_recent_access").to_number<std::int64_t>(), t - 5000);

  r = tool({"stats"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  tiles          3 (2 fresh, 1 expired)\n"), std::string::npos) << r.out;
  // 1550 bytes print as 1.5 KiB.
  EXPECT_NE(r.out.find("  on disk        1.5 KiB in 4 tile files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     2          2          2      500 B\n"), std::string::npos) << r.out;
}

// stats --coverage draws one zoom level of one layer, one pixel per tile,
// decoded here with libpng: the seeded rows where they are, nothing
// elsewhere; with --bbox only the box's tiles.
TEST_F(CacheToolTest, StatsCoverageDrawsOneZoomLevel) {
  const std::int64_t t = now();
  make_database();
  // Three fresh tiles in row 20, columns 10 to 12.
  for (int x = 10; x <= 12; ++x) put_tile({5, x, 20}, t - 10);
  put_tile({5, 30, 5}, t - 40 * 86400);  // expired
  // Not drawn: the picture covers zoom 5 alone.
  put_tile({4, 1, 1}, t - 10);           // another zoom level

  auto r = tool({"stats", "--coverage", "z5.png", "--zoom", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Zoom 5 has 2^5 = 32 columns and 32 rows, one pixel each.
  EXPECT_EQ(r.out, fmt::format("Wrote z5.png: 32 x 32 pixels, zoom 5 columns 0-31 rows 0-31\n"
                               "  3 fresh and 1 expired tiles; green fresh, orange expired, transparent absent\n"));
  std::ifstream in(dir_.path() / "z5.png", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  auto png = test::decode_png(bytes, &error);
  ASSERT_TRUE(png) << error;
  ASSERT_EQ(png->width, 32u);
  ASSERT_EQ(png->height, 32u);
  // RGBA colours for fresh, expired and absent tiles.
  const std::array<std::uint8_t, 4> fresh{22, 163, 74, 255}, expired{234, 88, 12, 255}, none{0, 0, 0, 0};
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      // Pixel (x, y) is column x, row y of the zoom.
      const auto want = (y == 20 && x >= 10 && x <= 12) ? fresh : (x == 30 && y == 5) ? expired : none;
      ASSERT_EQ(png->at(x, y), want) << x << "," << y;
    }
  }

  // The box 0..60 E, 0..60 N at zoom 5: columns 16-21, rows 9-15.
  r = tool({"stats", "--coverage", "box.png", "--zoom", "5", "--bbox", "0,0,60,60"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Wrote box.png: 6 x 7 pixels, zoom 5 columns 16-21 rows 9-15\n"), std::string::npos)
      << r.out;

  // Refused before anything is read: what the command line lacks, and a
  // place the picture may not go.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } refusals[] = {
      {{"stats", "--coverage", "x.png"}, 2, "--coverage requires --zoom"},
      {{"stats", "--zoom", "5"}, 2, "--zoom requires --coverage"},
      {{"stats", "--coverage", "x.png", "--zoom", "20"}, 2, "--zoom"},
      {{"stats", "--coverage", "x.png", "--zoom", "5", "--json"}, 2, "excludes"},
      {{"stats", "--bbox", "0,0,1,1"}, 2, "--bbox requires --coverage"},
      {{"stats", "--coverage", "cache/osm/x.png", "--zoom", "5"}, 2, "lies inside the cache"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.back());
    r = tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Neither refused target was written.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.png"));
  EXPECT_FALSE(fs::exists(dir_.path() / "cache" / "osm" / "x.png"));
}

TEST_F(CacheToolTest, CommandLineRejectionsAndConfigErrors) {
  // Each is rejected with exit 2, nothing on stdout and a message on stderr. The list covers a
  // missing or unknown subcommand, reversed zooms, a bbox of three numbers or reversed, zoom 256,
  // a flag the subcommand does not take, a --through that is not an http URL, and an unknown
  // layer.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"bogus"},
           {"purge", "--min-zoom", "4", "--max-zoom", "2"},
           {"purge", "--bbox", "1,2,3"},
           {"purge", "--bbox", "10,0,5,10"},
           {"purge", "--min-zoom", "256"},
           {"stats", "--repair"},
           {"seed", "--through", "ftp://127.0.0.1/"},
           {"seed", "--through", "127.0.0.1:8080"},
           {"stats", "--through", "http://127.0.0.1/"},
           {"seed", "--layer", "nope"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto r = tool(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  // The message lists the layers the config defines.
  EXPECT_EQ(tool({"seed", "--layer", "nope"}).err, "Error: unknown layer 'nope' (configured: osm)\n");
  // A missing config file exits 1, whether -c comes before or after the subcommand.
  auto r = tool({"-c", "missing.toml", "stats"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Failed to read config \"missing.toml\": No such file or directory (os error 2)\n");
  r = tool({"stats", "-c", "missing.toml"});
  EXPECT_EQ(r.exit_code, 1);
  // None of these runs asked the upstream anything.
  EXPECT_EQ(up_.request_count(), 0u);
}

TEST_F(CacheToolTest, VersionPrintsTheBuildsVersion) {
  const auto r = tool({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  // version_line() from the same sources gives the expected text, so stdout must be that line and
  // one newline.
  EXPECT_EQ(r.out, version_line("gravlin-cache") + "\n");
  // The line must also start with the project version the build defines.
  EXPECT_TRUE(r.out.starts_with(fmt::format("gravlin-cache {}", GRAVLIN_PROJECT_VERSION))) << r.out;
  EXPECT_EQ(r.err, "");
  // --version creates no cache.
  EXPECT_FALSE(fs::exists(dir_.path() / "cache"));
}

// --- A dead source -----------------------------------------------------------

TEST_F(CacheToolTest, ASeedStopsAfterTwentyFailedTilesInARowAndTheNextRunResumes) {
  Settings s;
  s.min_lon = -180, s.max_lon = 180, s.min_lat = -85, s.max_lat = 85;  // 1 + 4 + 16 + 64 tiles
  // One request at a time, so the queued answers below go to requests in the order they are made.
  s.parallelism = 1;
  write_config(s);
  for (int z = 0; z <= 3; ++z) {
    for (int x = 0; x < (1 << z); ++x) {
      for (int y = 0; y < (1 << z); ++y) up_.set(target_of({z, x, y}), test::ok(body_of({z, x, y})));
    }
  }
  // Before those answers: five tiles, then the source fails.
  for (int i = 0; i < 5; ++i) up_.push(test::ok("early"));
  for (int i = 0; i < 20; ++i) up_.push(test::status(500));

  auto r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The 20th failure in a row stops the run: 5 + 20 = 25 requests.
  EXPECT_EQ(up_.request_count(), 25u);
  EXPECT_NE(r.out.find("Layer 'osm': 25 of 85 tiles in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": 5 fetched, 0 skipped (already fresh), 0 not at source (404), 20 failed; "),
            std::string::npos)
      << r.out;
  // 85 − 25 = 60 tiles never asked; with one request at a time, none was in flight.
  EXPECT_NE(r.out.find("  stopped: 20 tiles in a row failed, so the source looks down; 60 tiles not tried (0 in "
                       "flight dropped); running seed again resumes here\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("ERROR gravlin::cache_tool: Stopping: 20 tiles in a row failed, so the source looks down; "
                       "running seed again resumes layer=\"osm\""),
            std::string::npos)
      << r.err;
  // Only the five early tiles are stored.
  EXPECT_EQ(rows().size(), 5u);

  // The source is back: the next run fetches what is missing, and only that.
  r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The five stored tiles are fresh; the other 80 are fetched.
  EXPECT_NE(r.out.find(": 80 fetched, 5 skipped (already fresh), 0 not at source (404), 0 failed; "),
            std::string::npos)
      << r.out;
  // 25 requests from the first run and 80 from this one.
  EXPECT_EQ(up_.request_count(), 25u + 80u);
  EXPECT_EQ(rows().size(), 85u);
}

TEST_F(CacheToolTest, OnlyFailuresInARowStopASeed) {
  Settings s;
  s.min_lon = -180, s.max_lon = 180, s.min_lat = -85, s.max_lat = 85;
  s.parallelism = 1;
  write_config(s);
  // 19 failures, then a tile; 19 failures, then a 404 (the source is up);
  // 19 failures; then every tile is not found.
  auto failures = [&] {
    // Each burst stops one short of the 20 that end a run.
    for (int i = 0; i < 19; ++i) up_.push(test::status(500));
  };
  failures();
  up_.push(test::ok("a tile"));
  failures();
  // A 404 shows the source is up and, like a tile, ends the run of failures.
  up_.push(test::status(404));
  failures();
  auto r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // With no stop, every one of the 85 tiles is asked for.
  EXPECT_EQ(up_.request_count(), 85u);
  // 3 × 19 = 57 failures. The 26 requests after the queue have no answer set and come back 404,
  // making 27 with the queued one.
  EXPECT_NE(r.out.find(": 1 fetched, 0 skipped (already fresh), 27 not at source (404), 57 failed; "),
            std::string::npos)
      << r.out;
  // Nothing reports a stop.
  EXPECT_EQ(r.out.find("stopped:"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Stopping"), std::string::npos) << r.err;
}

// --- Seeding through a server ---------------------------------------------------

TEST_F(CacheToolTest, SeedThroughAServerLeavesFetchingAndStoringToIt) {
  serve_box_tiles();
  // 3/3/3 is missing at the source and 3/4/4 fails there.
  up_.set(target_of({3, 3, 3}), test::status(404));
  up_.set(target_of({3, 4, 4}), test::status(500));
  // The server runs on the default config, with cache_dir "cache".
  auto [server, port] = start_server();
  ASSERT_TRUE(server) << "server did not start";
  // The tool's own cache is elsewhere, and stays untouched.
  Settings s;
  s.cache_dir = "local";
  // Written after the server started, so only the tool's runs see "local".
  write_config(s);
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);

  // Exit 1 for the one tile that failed.
  auto r = tool({"seed", "--through", url});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // 3/4/4 fails
  EXPECT_NE(r.out.find(fmt::format("  through   {}: each tile asked there", url)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  total     13 tiles, each asked once"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("13 of 13 tiles in ")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": 11 fetched, 0 skipped (already fresh), 1 not at source (404), 1 failed; "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format(" received (stored by the nodes at {})\n", url)), std::string::npos) << r.out;
  // The tool reports the server's 503 for the tile whose upstream failed, with the server's URL.
  EXPECT_NE(r.out.find(fmt::format("    3/4/4: Upstream 503 Service Unavailable for http://127.0.0.1:{}/tiles/osm/3/4/4.png",
                                   port)),
            std::string::npos)
      << r.out;
  // The tool wrote nothing to its own cache.
  EXPECT_FALSE(fs::exists(dir_.path() / "local"));

  // The server fetched each tile once and stored what it got.
  std::set<Key> stored = kBoxTiles;
  stored.erase({3, 3, 3});
  stored.erase({3, 4, 4});
  EXPECT_EQ(row_keys(), stored);
  for (const Key& k : kBoxTiles) {
    SCOPED_TRACE(target_of(k));
    // Each tile reached the source exactly once.
    EXPECT_EQ(up_.request_count(target_of(k)), 1u);
    if (stored.contains(k)) {
      EXPECT_EQ(test::read_file(tile_file(k)), body_of(k));
    }
  }

  // Run again, it asks every tile once more; the server answers what it
  // holds from its cache, so only the two it has not are asked of the source.
  r = tool({"seed", "--through", url});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(": 11 fetched, 0 skipped (already fresh), 1 not at source (404), 1 failed; "),
            std::string::npos)
      << r.out;
  // Only the two tiles the server does not hold reach the source again: 13 + 2 requests.
  EXPECT_EQ(up_.request_count(), kBoxTiles.size() + 2);
  EXPECT_EQ(up_.request_count(target_of({3, 3, 3})), 2u);
  EXPECT_EQ(up_.request_count(target_of({3, 4, 4})), 2u);
}

// --- Who the tool runs as ---------------------------------------------------------
// Switching users needs root, which CI runs as. The caches belong to user ids
// that no account has; 64123 lies in systemd's dynamic range, like the
// packaged service's user.

constexpr uid_t kOwner = 64123;
constexpr uid_t kStranger = 64124;
// The tests that switch users through it skip when it is missing.
const std::string kSetpriv = "/usr/bin/setpriv";

// Every directory and file at and below `root`, with its owner.
std::map<std::string, std::pair<uid_t, gid_t>> owners_below(const fs::path& root) {
  // lstat records a link's own owner, not its target's; the root itself is added first.
  std::map<std::string, std::pair<uid_t, gid_t>> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) out[p.string()] = {st.st_uid, st.st_gid};
  };
  add(root);
  // The iterator does not descend through directory links, so nothing outside is listed.
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return out;
}

void chown_all(const fs::path& root, uid_t uid, gid_t gid) {
  // lchown changes links themselves; a failure ends this helper's loop with a failed assertion.
  for (const auto& [path, owner] : owners_below(root)) ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// The "Name:" lines of /proc/<pid>/status, values without surrounding blanks.
std::map<std::string, std::string> proc_status(pid_t pid) {
  // Splits each line at its first colon and trims blanks and tabs from the value; a later line
  // with the same name replaces an earlier one.
  std::map<std::string, std::string> out;
  std::istringstream in(test::read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// The credentials and capabilities of a running tool: the owner's user and
// group through and through, no supplementary group, no capability.
void expect_no_privilege(pid_t pid, uid_t uid, gid_t gid) {
  auto status = proc_status(pid);
  // The Uid line holds four tab-separated ids: real, effective, saved and file system. All four
  // must be the owner's, e.g. "64123\t64123\t64123\t64123".
  EXPECT_EQ(status["Uid"], fmt::format("{0}\t{0}\t{0}\t{0}", uid));
  EXPECT_EQ(status["Gid"], fmt::format("{0}\t{0}\t{0}\t{0}", gid));
  // The group list must hold just that one gid.
  EXPECT_EQ(status["Groups"], std::to_string(gid));
  // Each capability set, as sixteen hex digits, must be empty.
  for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) EXPECT_EQ(status[set], "0000000000000000") << set;
}

// Whether process `pid` holds a file whose path ends with `suffix` open.
bool holds_open(pid_t pid, std::string_view suffix) {
  // The error_code overloads end the scan quietly if the process has gone. A link that cannot be
  // read gives an empty path, which matches nothing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (fs::read_symlink(e.path(), ec).string().ends_with(suffix)) return true;
  }
  return false;
}

// Polls `done` every 5 ms for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Returns true as soon as done() does, and false only when a check fails after the limit has
  // passed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds a database locked against every other connection until release():
// another process that opens it waits in its busy timeout.
class DatabaseLock {
 public:
  // Exclusive locking mode keeps the lock once taken, and BEGIN EXCLUSIVE takes it at once, so
  // another connection's access waits until release().
  explicit DatabaseLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // A second release is harmless: release() does nothing once the handle is null.
  ~DatabaseLock() { release(); }
  void release() {
    if (db_ == nullptr) return;
    (void)sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(CacheToolTest, AsRootTheToolBecomesTheCacheOwnerWithItsOwnGroupAndNoPrivilege) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // PNG tiles, which export takes.
  for (const Key& k : kBoxTiles) up_.set(target_of(k), test::ok(kPngSignature + body_of(k)));
  // One slow answer keeps the seed running while its credentials are read.
  const Key slow_tile{3, 4, 4};
  // One second's delay for 3/4/4.
  test::MockAnswer slow = test::ok(kPngSignature + body_of(slow_tile));
  slow.delay = 1s;
  up_.set(target_of(slow_tile), slow);
  // `above` is the mode of the test directory, `handed_group` the group that cache and cache/osm
  // are given, and `group` the gid the tool must run with.
  struct Case {
    const char* name;
    fs::perms above;     // of the test directory, above the cache
    uid_t owner;
    gid_t handed_group;  // of cache and cache/osm, as handed over
    gid_t group;         // the one the tool runs with
  };
  // Whatever group the cache was handed in, the tool must run in gid 64123, the owner's own.
  std::vector<Case> cases = {
      {"the owner's group", fs::perms(0755), kOwner, kOwner, kOwner},
      {"handed over with chown alone, in group root: still the owner's own group", fs::perms(0755), kOwner, 0,
       kOwner},
      // As systemd keeps a dynamic user's cache below /var/cache/private:
      // reached through the descriptors opened before the switch, with no
      // capability kept for it.
      {"a directory above it is closed to the owner", fs::perms(0700), kOwner, 0, kOwner},
  };
  // Added only where an account named nobody exists with a primary group other than root; the tool
  // must take that group from the user database.
  if (const passwd* nobody = ::getpwnam("nobody"); nobody != nullptr && nobody->pw_gid != 0) {
    cases.push_back({"a user of the user database: its primary group", fs::perms(0700), nobody->pw_uid, 0,
                     nobody->pw_gid});
  }
  const fs::path cache = dir_.path() / "cache";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty cache, with its own mode on the directory above it.
    fs::remove_all(cache);
    fs::permissions(dir_.path(), c.above);
    fs::create_directories(layer_dir());
    // cache and cache/osm are handed over; everything else is made by the tool.
    chown_all(cache, c.owner, c.handed_group);
    // What the tool made is the owner's, in the owner's group; what was
    // there keeps its group.
    auto expect_owned = [&] {
      // Except the two handed directories, every path must be owner:group.
      for (const auto& [path, owner] : owners_below(cache)) {
        const bool handed = path == cache.string() || path == layer_dir().string();
        EXPECT_EQ(owner, std::make_pair(c.owner, handed ? c.handed_group : c.group)) << path;
      }
    };

    // The mock's counts add up over the cases, so the wait compares against this case's start.
    const std::size_t slow_asked = up_.request_count(target_of(slow_tile));
    test::ChildProcess seed(GRAVLIN_CACHE_BINARY, options({"seed"}));
    // The seed has asked for the slow tile and waits a second for it, time enough to read its
    // credentials.
    ASSERT_TRUE(wait_until([&] { return up_.request_count(target_of(slow_tile)) > slow_asked; }, 20s)) << seed.err();
    // Waiting for the slow answer.
    expect_no_privilege(seed.pid(), c.owner, c.group);
    ASSERT_EQ(seed.wait_exit(30s), 0) << seed.out() << seed.err();
    // stderr says whose cache decided the user.
    EXPECT_NE(seed.err().find(", the owner of cache\n"), std::string::npos) << seed.err();
    // It names no capability kept for reaching the cache.
    EXPECT_EQ(seed.err().find("CAP_DAC_READ_SEARCH"), std::string::npos) << seed.err();
    EXPECT_EQ(row_keys(), kBoxTiles);
    expect_owned();

    // The export, held by a lock on the database while its credentials are
    // read, into a directory of the owner's.
    test::TempDir out;
    // The owner can write the export there.
    ASSERT_EQ(::chown(out.path().c_str(), c.owner, c.group), 0);
    const fs::path exported = out.path() / "osm.mbtiles";
    {
      DatabaseLock lock(db_path());
      test::ChildProcess ex(GRAVLIN_CACHE_BINARY, options({"export", "--mbtiles", exported.string()}));
      // Once export holds meta.db open it already runs without privilege, and the lock keeps it
      // from finishing while its credentials are read.
      ASSERT_TRUE(wait_until([&] { return holds_open(ex.pid(), "/cache/osm/meta.db"); }, 20s)) << ex.err();
      expect_no_privilege(ex.pid(), c.owner, c.group);
      lock.release();
      ASSERT_EQ(ex.wait_exit(30s), 0) << ex.out() << ex.err();
    }
    struct stat st {};
    ASSERT_EQ(::stat(exported.c_str(), &st), 0);
    EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(c.owner, c.group));

    // The database lost and rebuilt: the new one is the owner's too.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path() + suffix);
    auto r = tool({"rebuild"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(row_keys(), kBoxTiles);
    expect_owned();
    r = tool({"purge", "--min-zoom", "3"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The four zoom-3 tiles are gone.
    EXPECT_EQ(row_keys().size(), kBoxTiles.size() - 4);
  }
}

TEST_F(CacheToolTest, AsRootANewCacheBelongsToTheOwnerOfTheDirectoryItIsMadeIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  serve_box_tiles();
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  // home is the owner's, with a group that is not the owner's own.
  ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner + 1), 0);
  Settings s;
  s.cache_dir = "home/tiles";
  write_config(s);
  // The cache does not exist yet; the tool takes the owner of the directory it is made in.
  const auto r = tool({"seed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The group is the owner's own, not that of the directory.
  EXPECT_NE(r.err.find("Running as uid 64123, group gid 64123, the owner of home\n"), std::string::npos) << r.err;
  const auto owners = owners_below(home);
  // More than the tiles: home, the cache's directories and its database count too.
  EXPECT_GT(owners.size(), kBoxTiles.size());
  for (const auto& [path, owner] : owners) {
    // Only home keeps its group; everything the tool made has the owner's.
    EXPECT_EQ(owner, std::make_pair(kOwner, gid_t{path == home.string() ? kOwner + 1 : kOwner})) << path;
  }
}

TEST_F(CacheToolTest, AnotherUserIsRefusedBeforeAnythingIsTouched) {
  if (::geteuid() != 0 || !fs::exists(kSetpriv)) GTEST_SKIP() << "needs root and setpriv";
  serve_box_tiles();
  // Open to others, so the stranger can reach the cache and is refused on ownership alone.
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path cache = dir_.path() / "cache";
  fs::create_directories(cache);
  // Only the cache directory exists, and it is the owner's.
  ASSERT_EQ(::chown(cache.c_str(), kOwner, kOwner), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"seed"}, {"seed", "--dry-run"}, {"stats"}, {"check", "--repair"}, {"rebuild"}, {"purge", "--min-zoom", "1"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(command, " ")));
    // setpriv runs the tool as uid and gid 64124 with no supplementary groups.
    std::vector<std::string> args = {"--reuid=64124", "--regid=64124", "--clear-groups", GRAVLIN_CACHE_BINARY};
    args.insert(args.end(), command.begin(), command.end());
    const auto r = test::run_process(kSetpriv, options(args));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: cache belongs to uid 64123, group gid 64123, not to uid 64124, who runs "
                                  "this.\n"))
        << r.err;
    // The suggested command repeats the command as given, binary path included.
    const std::string as_given = fmt::format("{} {}", GRAVLIN_CACHE_BINARY, fmt::join(command, " "));
    EXPECT_NE(r.err.find("    sudo setpriv --reuid=64123 --regid=64123 --clear-groups " + as_given + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("    sudo systemd-run --pty --wait --collect -p DynamicUser=yes -p User=gravlin -p "
                         "ReadWritePaths=cache "),
              std::string::npos)
        << r.err;
  }
  // Only the cache directory itself: no command created anything in it.
  EXPECT_EQ(owners_below(cache).size(), 1u);  // nothing created in it
  EXPECT_EQ(up_.request_count(), 0u);
}

TEST_F(CacheToolTest, ACacheWithSeveralOwnersIsRefusedUntilItHasOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  serve_box_tiles();
  make_database();  // root's, as an earlier run as root left it
  const fs::path cache = dir_.path() / "cache";
  // Only the two directories go to the owner; meta.db stays root's.
  ASSERT_EQ(::chown(cache.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chown(layer_dir().c_str(), kOwner, kOwner), 0);
  for (const std::vector<std::string>& command : {std::vector<std::string>{"seed"}, {"rebuild"}, {"stats"}}) {
    SCOPED_TRACE(command.front());
    const auto r = tool(command);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    // The refusal lists one path per owner and the chown that gives the whole cache to one.
    EXPECT_EQ(r.err,
              "Error: the cache in cache belongs to more than one user:\n"
              "    cache  uid 64123, group gid 64123\n"
              "    cache/osm/meta.db  root (uid 0), group root (gid 0)\n"
              "Whoever gravlin-cache ran as, it would leave something that another of them cannot write, so it "
              "refuses. Give the cache back to one owner, the user the server runs as (normally cache's owner):\n"
              "    sudo chown -R 64123:64123 cache\n");
  }
  EXPECT_EQ(up_.request_count(), 0u);
  struct stat db {};
  ASSERT_EQ(::stat(db_path().c_str(), &db), 0);
  // The refused commands left its owner unchanged.
  EXPECT_EQ(db.st_uid, 0u);  // left as it was

  // With everything the owner's, the seed runs.
  chown_all(cache, kOwner, kOwner);
  const auto r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(row_keys(), kBoxTiles);
}

TEST_F(CacheToolTest, RootThatMayNotKeepACapabilityReachesAClosedCacheAllTheSame) {
  if (::geteuid() != 0 || !fs::exists(kSetpriv)) GTEST_SKIP() << "needs root and setpriv";
  serve_box_tiles();
  // The test directory is root's and closed, so the owner could not reach the cache through it.
  fs::permissions(dir_.path(), fs::perms(0700));
  const fs::path cache = dir_.path() / "cache";
  fs::create_directories(layer_dir());
  chown_all(cache, kOwner, kOwner);
  // Root without CAP_DAC_READ_SEARCH, as in a container that drops it: the
  // cache below a directory closed to its owner is reached through the
  // descriptors opened before the switch.
  const auto r = test::run_process(kSetpriv, options({"--bounding-set=-dac_read_search", GRAVLIN_CACHE_BINARY, "seed"}));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(row_keys(), kBoxTiles);
  for (const auto& [path, owner] : owners_below(cache)) EXPECT_EQ(owner, std::make_pair(kOwner, gid_t{kOwner})) << path;
}

// --- Links in the cache ---------------------------------------------------------
// The owner of a cache may put a link anywhere in it (or make cache_dir one);
// none may steer the tool into a directory that is not the cache's.

// Every name below `root` with its kind, owner, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Empty when `root` does not exist. lstat records links as links: each name gets its mode in
  // octal, owner and group, plus content for regular files only.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = fmt::format("{:o} {}:{} {}", st.st_mode, st.st_uid, st.st_gid,
                                         S_ISREG(st.st_mode) ? test::read_file(e.path()) : std::string());
  }
  return out;
}

// Tiles as the server leaves them below `layer`: each a file (a PNG) and a
// row, fetched a minute ago.
void put_tiles(const fs::path& layer, const std::set<Key>& keys) {
  // The schema is made here when missing, with the columns the other helpers use; all rows go in
  // with one exec.
  fs::create_directories(layer);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((layer / "meta.db").c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE IF NOT EXISTS tiles (z INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, "
      "fetched_at INTEGER NOT NULL, last_accessed_at INTEGER NOT NULL, file_size INTEGER NOT NULL, "
      "PRIMARY KEY (z, x, y));";
  for (const Key& k : keys) {
    const auto [z, x, y] = k;
    // Files hold the PNG signature and the body; file_size is the length of that data.
    const std::string data = kPngSignature + body_of(k);
    fs::create_directories(layer / std::to_string(z) / std::to_string(x));
    std::ofstream(layer / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png")) << data;
    // Both times a minute ago, fresh under the 30-day TTL.
    sql += fmt::format("INSERT INTO tiles VALUES ({}, {}, {}, {}, {}, {});", z, x, y, now() - 60, now() - 60,
                       data.size());
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// An MBTiles file of PNG tiles at `keys`.
void write_mbtiles(const fs::path& file, const std::set<Key>& keys) {
  // A minimal MBTiles file: a metadata table naming the format and a tiles table, every tile
  // holding the same short blob.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE metadata (name TEXT, value TEXT); INSERT INTO metadata VALUES ('format', 'png');"
      "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);";
  for (const auto& [z, x, y] : keys) {
    // MBTiles rows count from the south, so y becomes 2^z − 1 − y; 1/0/0, for example, is stored
    // as row 1.
    sql += fmt::format("INSERT INTO tiles VALUES ({}, {}, {}, X'89504E470D0A1A0A4242');", z, x, (1 << z) - 1 - y);
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(CacheToolTest, AsRootALinkInTheCacheIsRefusedAndNothingOutsideIsTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const Key& k : kBoxTiles) up_.set(target_of(k), test::ok(kPngSignature + body_of(k)));
  const fs::path cache = dir_.path() / "cache";
  const fs::path outside = dir_.path() / "outside";  // root's
  // The owner's: the file to import and the one to export to.
  test::TempDir mine;
  // The owner's, so the tool, running as the owner, may read in.mbtiles and write out.mbtiles
  // there.
  ASSERT_EQ(::chown(mine.path().c_str(), kOwner, kOwner), 0);
  fs::permissions(mine.path(), fs::perms(0755));
  const fs::path exported = mine.path() / "out.mbtiles";
  write_mbtiles(mine.path() / "in.mbtiles", kBoxTiles);
  // The tiles of zooms 0 to 2, 9 of the 13.
  std::set<Key> below_3;
  for (const Key& k : kBoxTiles) {
    if (std::get<0>(k) < 3) below_3.insert(k);
  }
  // Moves a directory of the cache out to `to`, root's and closed to
  // others, and puts the owner's link to it in its place.
  auto move_out = [&](const fs::path& from, const fs::path& to, fs::perms mode) {
    fs::create_directories(outside);
    // The directory moves to `outside` and becomes root's with `mode`; the owner's link takes its
    // place in the cache.
    fs::rename(from, to);
    chown_all(to, 0, 0);
    fs::permissions(to, mode);
    fs::create_symlink(to, from);
    // lchown gives the owner the link, not its target.
    ASSERT_EQ(::lchown(from.c_str(), kOwner, kOwner), 0);
  };
  struct Case {
    const char* name;
    fs::perms above;  // of the test directory
    std::function<void()> make;
    std::string link;  // as the refusal names it
  };
  // In each case the owner's link leads to something of root's that the owner could not change
  // itself.
  const Case cases[] = {
      {"cache_dir itself, the owner's link to a cache of root's", fs::perms(0755),
       [&] {
         // Zoom 3 missing (for a seed to fetch), and an old file without
         // a row (for a repair to delete).
         put_tiles(outside / "rootcache" / "osm", below_3);
         // An hour-old file without a row, which a repair would delete if the link were followed.
         std::ofstream(outside / "rootcache" / "osm" / "1" / "1" / "7.png") << "root's";
         set_mtime(outside / "rootcache" / "osm" / "1" / "1" / "7.png", now() - 3600);
         fs::create_symlink(outside / "rootcache", cache);
         ASSERT_EQ(::lchown(cache.c_str(), kOwner, kOwner), 0);
       },
       "cache"},
      {"a zoom directory, the owner's link to a directory of root's group, in a cache handed over in group root",
       fs::perms(0755),
       [&] {
         put_tiles(layer_dir(), kBoxTiles);
         // Expired: a seed fetches them again.
         sql("UPDATE tiles SET fetched_at = fetched_at - 40 * 86400 WHERE z = 3");
         // Handed over in group root, the group the linked directory is open to.
         chown_all(cache, kOwner, 0);
         move_out(layer_dir() / "3", outside / "sink", fs::perms(0770));
         for (const auto& e : fs::recursive_directory_iterator(outside / "sink")) {
           if (e.is_directory()) fs::permissions(e.path(), fs::perms(0770));
         }
       },
       "cache/osm/3"},
      {"a column directory, the owner's link to a directory only root may read, below a directory closed to the owner",
       fs::perms(0700),
       [&] {
         put_tiles(layer_dir(), kBoxTiles);
         chown_all(cache, kOwner, kOwner);
         move_out(layer_dir() / "2" / "1", outside / "secret", fs::perms(0700));
         // Files only root may read.
         for (const auto& e : fs::directory_iterator(outside / "secret")) fs::permissions(e.path(), fs::perms(0600));
       },
       "cache/osm/2/1"},
  };
  // Every command that touches the cache must be refused alike.
  const std::vector<std::vector<std::string>> commands = {
      {"seed"}, {"check", "--repair"}, {"purge", "--min-zoom", "0"}, {"rebuild"}, {"stats"},
      {"export", "--mbtiles", exported.string()}, {"import", "--force", "--mbtiles", (mine.path() / "in.mbtiles").string()}};
  for (const Case& c : cases) {
    for (const auto& command : commands) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, fmt::join(command, " ")));
      // Each command runs on a fresh cache and a fresh outside, with no export left over.
      fs::remove_all(cache);
      fs::remove_all(outside);
      fs::remove(exported);
      fs::permissions(dir_.path(), c.above);
      c.make();
      // What lies outside before the run, to show the run changed none of it.
      const auto before = snapshot(outside);
      const std::size_t asked = up_.request_count();
      const auto r = tool(command);
      // Refused with exit 2, the error naming the link.
      EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(c.link + " is a symbolic link"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(outside), before);
      EXPECT_FALSE(fs::exists(exported));
      // No request was made either.
      EXPECT_EQ(up_.request_count(), asked);
    }
  }
}

TEST_F(CacheToolTest, AsRootALinkOnlyRootCouldHaveMadeLeadsToTheCache) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  serve_box_tiles();
  // As systemd's /var/cache/gravlin: a link of root's to private/gravlin, in
  // a directory only root may write, private being closed to the owner.
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path private_dir = dir_.path() / "private";
  fs::create_directories(private_dir / "gravlin");
  // Closed, so the owner cannot reach gravlin through private itself.
  fs::permissions(private_dir, fs::perms(0700));
  ASSERT_EQ(::chown((private_dir / "gravlin").c_str(), kOwner, kOwner), 0);
  // A relative link of root's, in a directory only root may write.
  fs::create_symlink("private/gravlin", dir_.path() / "cache");
  const auto r = tool({"seed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The tool runs as the owner of the link's target.
  EXPECT_NE(r.err.find("Running as uid 64123, group gid 64123, the owner of cache\n"), std::string::npos) << r.err;
  EXPECT_EQ(row_keys(), kBoxTiles);
  // Everything made below the target is the owner's.
  for (const auto& [path, owner] : owners_below(private_dir / "gravlin")) {
    EXPECT_EQ(owner, std::make_pair(kOwner, gid_t{kOwner})) << path;
  }
}

TEST_F(CacheToolTest, ExportReplacesOnlyARegularFileAndNothingInsideTheCache) {
  for (const Key& k : kBoxTiles) up_.set(target_of(k), test::ok(kPngSignature + body_of(k)));
  // PNG bodies, since export takes PNG tiles.
  ASSERT_EQ(tool({"seed"}).exit_code, 0);
  const auto rows_before = rows();
  // All but the cache itself, whose database a reader may touch (its -shm).
  auto outside_cache = [&] {
    // A snapshot of the test directory with every path under cache dropped.
    auto all = snapshot(dir_.path());
    std::erase_if(all, [&](const auto& e) { return e.first.starts_with((dir_.path() / "cache").string()); });
    return all;
  };
  // A FIFO, a directory, a link to a precious file and a link into the cache: none of them may be
  // replaced.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "directory");
  dir_.write("target", "precious");
  fs::create_symlink("target", dir_.path() / "link");
  fs::create_symlink("cache/osm", dir_.path() / "via");
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only root can make a character device, so its case is added only then.
    ASSERT_EQ(::mknod((dir_.path() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  // The text shared by refusals of anything that is not a regular file.
  const std::string refused = ": export writes a new file, or with --force replaces a regular file, and nothing else\n";
  const std::string inside = " lies inside the cache: export writes nothing there, where it could replace the cache's "
                             "own files\n";
  struct Case {
    std::string path;
    std::string error;
  };
  // via/new.mbtiles reaches the cache through a link and is refused as lying inside it, so the
  // check follows links.
  std::vector<Case> cases = {
      {"fifo", "Error: fifo is a FIFO" + refused},
      {"directory", "Error: directory is a directory" + refused},
      {"link", "Error: link is a symbolic link" + refused},
      {"cache/osm/meta.db", "Error: cache/osm/meta.db" + inside},
      {"cache/osm/new.mbtiles", "Error: cache/osm/new.mbtiles" + inside},
      {"cache/new.mbtiles", "Error: cache/new.mbtiles" + inside},
      {"via/new.mbtiles", "Error: via/new.mbtiles" + inside},
  };
  if (root) cases.push_back({"null", "Error: null is a device" + refused});
  const auto before = outside_cache();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Even with --force each target is refused.
    const auto r = tool({"export", "--mbtiles", c.path, "--force"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(outside_cache(), before);  // the FIFO, the link and its target, the device as they were
  EXPECT_EQ(rows(), rows_before);
  // No export file was made anywhere in the cache.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "cache")) {
    EXPECT_EQ(e.path().string().find(".mbtiles"), std::string::npos) << e.path();
  }

  // A regular file is replaced.
  dir_.write("old.mbtiles", "old");
  // With --force, a regular file outside the cache is replaced.
  const auto r = tool({"export", "--mbtiles", "old.mbtiles", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The file now holds the export.
  EXPECT_NE(test::read_file(dir_.path() / "old.mbtiles"), "old");
}

// --- What a failing store, a stray directory and emptied columns leave ----------------

TEST_F(CacheToolTest, CheckRemovesWhatStandsInATilesPlaceAndEmptyDirectories) {
  const std::int64_t t = now();
  make_database();
  put_tile({2, 1, 1}, t - 100);  // healthy
  // A directory where 2/1/2 belongs, with things in it, and the row of the
  // tile that was there before.
  dir_.write("cache/osm/2/1/2.png/inner/deep.png", "in the way");
  dir_.write("cache/osm/2/1/2.png/top.png", "in the way");
  // The row also makes 2/1/2 a row whose file is missing.
  sql(fmt::format("INSERT INTO tiles VALUES (2, 1, 2, {0}, {0}, 100)", t - 100));
  // Links to things outside the layer: only the links go.
  const fs::path outside_file = dir_.write("outside.png", "not the cache's");
  const fs::path outside_dir = dir_.path() / "outside";
  dir_.write("outside/precious.png", "not the cache's either");
  fs::create_directories(layer_dir() / "2" / "1");
  // A link in 2/1/3.png's place, to a file outside.
  fs::create_symlink(outside_file, tile_file({2, 1, 3}));
  fs::create_directories(tile_file({3, 0, 0}));
  // A directory in 3/0/0.png's place, holding a link to a directory outside.
  fs::create_directory_symlink(outside_dir, tile_file({3, 0, 0}) / "link");
  fs::create_directories(layer_dir() / "2" / "2");
  // A FIFO in 2/2/0.png's place.
  ASSERT_EQ(::mkfifo(tile_file({2, 2, 0}).c_str(), 0644), 0);
  // Empty directories: a column, a zoom, a column beside a full one.
  fs::create_directories(layer_dir() / "4" / "7");
  fs::create_directories(layer_dir() / "5");
  // A healthy tile in column 6/2, beside the empty 6/1.
  put_tile({6, 2, 0}, t - 100);
  fs::create_directories(layer_dir() / "6" / "1");

  auto r = tool({"check"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // Four things stand in a tile's place, each listed by tile and kind.
  EXPECT_NE(r.out.find("  not a file in a tile's place: 4\n"), std::string::npos) << r.out;
  for (const char* example : {"    2/1/2: a directory\n", "    2/1/3: a symbolic link\n", "    3/0/0: a directory\n",
                              "    2/2/0: a FIFO\n", "    cache/osm/4/7\n", "    cache/osm/4\n", "    cache/osm/5\n",
                              "    cache/osm/6/1\n"}) {
    EXPECT_NE(r.out.find(example), std::string::npos) << example << r.out;
  }
  // 4/7, 4, 5 and 6/1: a directory holding only an empty one counts as empty too.
  EXPECT_NE(r.out.find("  empty directories: 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  rows whose file is missing: 1\n    2/1/2 (row says 100 bytes)\n"), std::string::npos)
      << r.out;

  r = tool({"check", "--repair"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("  not a file in a tile's place: 4 (4 removed)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  empty directories: 4 (4 removed)\n"), std::string::npos) << r.out;
  // Only the links were removed; what they led to is intact.
  EXPECT_EQ(test::read_file(outside_file), "not the cache's");
  EXPECT_EQ(test::read_file(outside_dir / "precious.png"), "not the cache's either");
  // Only the two healthy tiles' files remain.
  EXPECT_EQ(files(), (std::set<std::string>{"2/1/1.png", "6/2/0.png"}));
  // Only their directories are left.
  EXPECT_EQ(dirs(), (std::set<std::string>{"2", "2/1", "6", "6/2"}));
  r = tool({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.out;

  // The tiles whose place was taken are stored again at the next request.
  Settings s;
  s.min_zoom = s.max_zoom = 2;
  s.min_lon = -90, s.max_lon = 0, s.min_lat = -60, s.max_lat = 60;  // columns 1, rows 1 to 2
  // The repair removed 2/1/2's row and what stood in its place, so the seed fetches it; 2/1/1 is
  // fresh and skipped.
  up_.set(target_of({2, 1, 2}), test::ok(body_of({2, 1, 2})));
  up_.set(target_of({2, 1, 1}), test::ok(body_of({2, 1, 1})));
  write_config(s);
  r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The tile is stored again where the directory stood.
  EXPECT_EQ(test::read_file(tile_file({2, 1, 2})), body_of({2, 1, 2}));
}

TEST_F(CacheToolTest, ASeedWhoseTilesCannotBeStoredStopsAfterTwentyWithItsSummary) {
  // Every column of the 85 tiles exists and may not be written to (as root,
  // the tool runs as the cache's owner, whom the mode stops).
  Settings s;
  s.min_lon = -180, s.max_lon = 180, s.min_lat = -85, s.max_lat = 85;  // 1 + 4 + 16 + 64 tiles
  s.parallelism = 1;
  write_config(s);
  std::set<Key> all;
  for (int z = 0; z <= 3; ++z) {
    for (int x = 0; x < (1 << z); ++x) {
      // Each column directory exists beforehand, so the seed has none of its own to create.
      fs::create_directories(layer_dir() / std::to_string(z) / std::to_string(x));
      for (int y = 0; y < (1 << z); ++y) {
        up_.set(target_of({z, x, y}), test::ok(body_of({z, x, y})));
        all.insert({z, x, y});
      }
    }
  }
  const fs::path cache = dir_.path() / "cache";
  if (::geteuid() == 0) chown_all(cache, kOwner, kOwner);
  auto set_columns = [&](fs::perms mode) {
    for (int z = 0; z <= 3; ++z) {
      for (int x = 0; x < (1 << z); ++x) fs::permissions(layer_dir() / std::to_string(z) / std::to_string(x), mode);
    }
  };
  // Read and search only, so no file can be created in any column.
  set_columns(fs::perms(0555));

  auto r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The 20th failed store in a row stops the run after 20 requests.
  EXPECT_EQ(up_.request_count(), 20u);
  EXPECT_NE(r.out.find("Layer 'osm': 20 of 85 tiles in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": 0 fetched, 0 skipped (already fresh), 0 not at source (404), 20 failed; "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    0/0/0: storing failed: Permission denied (os error 13)\n"), std::string::npos) << r.out;
  // 85 − 20 = 65 tiles not tried.
  EXPECT_NE(r.out.find("  stopped: 20 tiles in a row could not be stored (the last: Permission denied (os error "
                       "13)); 65 tiles not tried (0 in flight dropped); once the cache can be written again, "
                       "running seed again resumes here\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("ERROR gravlin::cache_tool: Stopping: 20 tiles in a row could not be stored (the last: "
                       "Permission denied (os error 13)); running seed again resumes layer=\"osm\""),
            std::string::npos)
      << r.err;
  // Nothing was stored, neither row nor file.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(files().empty());

  // Writable again: the next run stores every tile.
  set_columns(fs::perms(0755));
  r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(": 85 fetched, 0 skipped (already fresh), 0 not at source (404), 0 failed; "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(row_keys(), all);
}

TEST_F(CacheToolTest, ASeedOntoAFullFileSystemStopsWithItsSummaryAndLeavesEveryRowWithItsFile) {
  // The layer directory on a 1 MiB tmpfs: 341 tiles of 32 KiB fill it.
  Settings s;
  s.min_lon = -180, s.max_lon = 180, s.min_lat = -85, s.max_lat = 85;
  s.max_zoom = 4;
  s.parallelism = 2;
  write_config(s);
  // 32 KiB bodies: 32 of them fill 1 MiB, so most tiles of the run cannot be stored.
  const std::string body(32 * 1024, 'f');
  for (int z = 0; z <= 4; ++z) {
    for (int x = 0; x < (1 << z); ++x) {
      for (int y = 0; y < (1 << z); ++y) up_.set(target_of({z, x, y}), test::ok(body));
    }
  }
  fs::create_directories(layer_dir());
  // The tmpfs belongs to the user the tool runs as: the owner when the test runs as root, else the
  // test's own user.
  const uid_t owner = ::geteuid() == 0 ? kOwner : ::geteuid();
  const std::string mount_options = fmt::format("size=1m,mode=0755,uid={0},gid={0}", owner);
  // Mounted over the layer directory, database included; without the privilege to mount, the test
  // is skipped.
  if (::mount("gravlin-test", layer_dir().c_str(), "tmpfs", 0, mount_options.c_str()) != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  }
  // Detaches the mount whenever the test returns, failed assertions included.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{layer_dir().string()};
  if (::geteuid() == 0) {
    // As root the cache goes to the owner, matching the tmpfs's owner.
    ASSERT_EQ(::chown((dir_.path() / "cache").c_str(), kOwner, kOwner), 0);
  }

  auto r = tool({"seed"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("  stopped: 20 tiles in a row could not be stored (the last: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Stopping: 20 tiles in a row could not be stored"), std::string::npos) << r.err;
  // It stopped before every tile was asked for.
  EXPECT_LT(up_.request_count(), 341u);
  // What was stored is whole: each row with its file, no file without its
  // row, no temporary file.
  const auto stored = rows();
  EXPECT_GT(stored.size(), 0u);
  std::set<std::string> expected;
  for (const auto& [k, row] : stored) {
    // Each stored tile is whole, 32768 bytes in both row and file.
    EXPECT_EQ(row.file_size, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(test::read_file(tile_file(k)), body);
    expected.insert(fs::relative(tile_file(k), layer_dir()).string());
  }
  // No file without a row and no temporary file remain on the full file system.
  EXPECT_EQ(files(), expected);
}

}  // namespace
}  // namespace gravlin
