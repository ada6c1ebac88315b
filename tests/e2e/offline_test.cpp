// Taking an area offline with the real gravlin-cache: seeding by an outline
// from the mock upstream, exporting to MBTiles, importing into another,
// empty cache and serving that with the real server; purging by an outline;
// and every kind of bad input refused before anything is written.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "http_test_client.hpp"
#include "mock_upstream.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace gravlin {
namespace {

namespace fs = std::filesystem;
using Key = std::tuple<int, int, int>;

// Every mock tile body starts with the 8-byte PNG signature, so an import's PNG check accepts the
// tiles that an export writes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

// A triangle over central Europe, and the tiles of its box at zooms 0..7.
constexpr std::string_view kTriangle =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"triangle"},)"
    R"("geometry":{"type":"Polygon","coordinates":[[[2.1,46.3],[14.7,47.9],[8.3,54.6],[2.1,46.3]]]}}]})";
constexpr int kMaxZoom = 7;
// These are the triangle's extreme coordinates; they must stay in step with kTriangle, because
// box_tiles derives its expected tiles from them.
constexpr double kWest = 2.1, kSouth = 46.3, kEast = 14.7, kNorth = 54.6;

std::string body_of(Key k) {
  const auto [z, x, y] = k;
  // The label makes each body distinct, and the padding varies its size. For 7/66/42 the padding
  // is 50 + (7 * 108) % 300 = 206 bytes, because the % applies to 7 * (x + y). The export test
  // reads the 13-character label just after the signature.
  return kPng + fmt::format("tile {}/{}/{} ", z, x, y) + std::string(50 + 7 * (x + y) % 300, 'p');
}

// This path is the one the upstream_url template in write_config expands to, so the mock answers
// the tool's requests.
std::string target_of(Key k) { return fmt::format("/t/{}/{}/{}.png", std::get<0>(k), std::get<1>(k), std::get<2>(k)); }

// The tiles of the triangle's box, as tile_range would give them.
std::set<Key> box_tiles() {
  std::set<Key> out;
  for (int z = 0; z <= kMaxZoom; ++z) {
    // Web Mercator tiling uses n = 2^z columns and rows. Rows count down from the north, so y runs
    // from the north edge to the south edge.
    const double n = std::ldexp(1.0, z);
    auto col = [&](double lon) { return static_cast<int>(std::floor((lon + 180) / 360 * n)); };
    auto row = [&](double lat) {
      const double r = lat * M_PI / 180;
      return static_cast<int>(std::floor((1 - std::asinh(std::tan(r)) / M_PI) / 2 * n));
    };
    // At zoom 7 (n = 128), col(2.1) = floor(64.75) = 64 and col(14.7) = floor(69.2) = 69.
    // row(54.6) = floor(40.7) = 40 and row(46.3) = floor(45.4) = 45. That gives a 6 by 6 block
    // whose north-west corner is 7/64/40.
    for (int x = col(kWest); x <= col(kEast); ++x) {
      for (int y = row(kNorth); y <= row(kSouth); ++y) out.insert({z, x, y});
    }
  }
  return out;
}

struct RowData {
  // These are the fetched_at and file_size columns of a row in the layer's tiles table.
  std::int64_t fetched_at, file_size;
};

class OfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_config("config.toml", "cache", "127.0.0.1:1", "10");
    dir_.write("triangle.geojson", kTriangle);
    // The mock serves a body for every tile of the box, so any tile that seeding asks for inside
    // the box is answered.
    for (const Key& k : box_tiles()) up_.set(target_of(k), test::ok(body_of(k)));
  }

  void write_config(const std::string& name, const std::string& cache, const std::string& bind_addr,
                    const std::string& max_gb, const std::string& extra_layer = "") {
    // extra_layer is placed before [seed], so an added layer table ends before that section
    // starts. max_gb is inserted as text, so a value such as 0.000001 sets a tiny limit. The seed
    // zooms run from 0 to kMaxZoom, which matches box_tiles.
    dir_.write(name, fmt::format(R"(bind_addr = "{}"
cache_dir = "{}"
max_cache_size_gb = {}
tile_ttl_days = 30
user_agent = "gravlin-offline-e2e"
eviction_interval_secs = 3600
[layers.osm]
upstream_url = "{}"
attribution = "© the mock's makers"
{}[seed]
min_zoom = 0
max_zoom = {}
min_lat = 0
max_lat = 0
min_lon = 0
max_lon = 0
parallelism = 4
delay_ms = 0
)",
                                 bind_addr, cache, max_gb, up_.url("/t/{z}/{x}/{y}.png"), extra_layer, kMaxZoom));
  }

  test::ProcessOptions options(std::vector<std::string> args) {
    // Colourless output and the default log filter keep the tool's stdout stable for the exact
    // find() checks.
    return {.args = std::move(args), .env = {{"NO_COLOR", "1"}}, .unset_env = {"GRAVLIN_LOG"}, .cwd = dir_.str()};
  }
  test::ProcessResult tool(std::vector<std::string> args) {
    return test::run_process(GRAVLIN_CACHE_BINARY, options(std::move(args)));
  }

  fs::path db_path(const std::string& cache) const { return dir_.path() / cache / "osm" / "meta.db"; }

  std::map<Key, RowData> rows(const std::string& cache) {
    std::map<Key, RowData> out;
    sqlite3* db = nullptr;
    // A cache that was never written has no meta.db, so the open fails and the result is an empty
    // map. The handle is still closed, because a failed open can leave one allocated.
    if (sqlite3_open_v2(db_path(cache).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return out;
    }
    // Waiting up to 5 s on a lock covers a database that a process may still hold.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    // If prepare fails, st stays null, the loop is skipped and finalizing null does nothing.
    sqlite3_prepare_v2(db, "SELECT z, x, y, fetched_at, file_size FROM tiles", -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      out[{sqlite3_column_int(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int(st, 2)}] = {
          sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4)};
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::set<Key> keys(const std::string& cache) {
    std::set<Key> out;
    for (const auto& [k, r] : rows(cache)) out.insert(k);
    return out;
  }

  // Runs SQL on a file; the first column of each row as text.
  static std::vector<std::string> query(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    // READWRITE|CREATE means a missing file is created rather than reported. A statement that
    // fails to prepare is recorded as a test failure, and a NULL value reads as "".
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
      while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out.emplace_back(t != nullptr ? t : "");
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  static void exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates the file if needed. The tests use this both to build MBTiles files and
    // to edit a cache's meta.db. A failed ASSERT returns from this void helper early.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  // Every name below the working directory, for "nothing written".
  std::set<std::string> all_files() const {
    std::set<std::string> out;
    // Paths are taken relative to the working directory, so the before and after sets compare by
    // name. Any new file or directory, such as a database journal, shows up as a difference.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) out.insert(fs::relative(e.path(), dir_.path()));
    return out;
  }

  // The server on `cache` (configuration file `config`), with its port; null
  // when it did not start.
  std::pair<std::unique_ptr<test::ChildProcess>, std::uint16_t> start_server(const std::string& config,
                                                                             const std::string& cache) {
    // Another process may take the free port before the server binds to it. Each attempt picks a
    // new port, rewrites the config with it and waits for "Listening on", giving up after five
    // tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = test::free_port();
      write_config(config, cache, fmt::format("127.0.0.1:{}", port), "10");
      auto server = std::make_unique<test::ChildProcess>(GRAVLIN_BINARY, options({"-c", config}));
      if (server->wait_for_output("Listening on")) return {std::move(server), port};
    }
    return {nullptr, 0};
  }

  // Seeds the triangle; its tiles.
  std::set<Key> seed_triangle() {
    auto r = tool({"seed", "--area", "triangle.geojson"});
    // This is an EXPECT rather than an ASSERT, so that callers can check the returned set
    // themselves.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return keys("cache");
  }

  // dir_ is the working directory of every tool and server process the fixture starts.
  test::TempDir dir_;
  test::MockUpstream up_;
};

TEST_F(OfflineTest, SeedExportImportAndServeTheSameTiles) {
  auto r = tool({"seed", "--area", "triangle.geojson"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::set<Key> seeded = keys("cache");
  EXPECT_NE(r.out.find(fmt::format("  outline   triangle.geojson (1 polygon): {} of the box's {} tiles\n",
                                   seeded.size(), box_tiles().size())),
            std::string::npos)
      << r.out;
  // Only the triangle's tiles were asked for: fewer than its box holds, and
  // each exactly once.
  std::set<std::string> asked;
  for (const auto& req : up_.requests()) asked.insert(req.target);
  // The number of distinct targets equals the total request count, so no tile was fetched twice;
  // equality with the stored keys means each fetched tile was stored.
  EXPECT_EQ(asked.size(), up_.request_count());
  EXPECT_EQ(asked.size(), seeded.size());
  const std::set<Key> box = box_tiles();
  EXPECT_LT(seeded.size(), box.size());
  // Every seeded tile lies in the box and the set is strictly smaller than the box, so the
  // outline, not the box, chose the tiles.
  for (const Key& k : seeded) EXPECT_TRUE(box.contains(k));
  EXPECT_NE(r.out.find(fmt::format("total     {} tiles, 0 already fresh, {} to fetch", seeded.size(), seeded.size())),
            std::string::npos)
      << r.out;
  // The corners of the box at zoom 7 lie outside the triangle.
  EXPECT_FALSE(seeded.contains({7, 64, 40}));  // north-west: lon 0..2.8, lat 54.2..55.8
  EXPECT_TRUE(seeded.contains({7, 66, 42}));   // lon 5.6..8.4, lat 50.7..52.5, inside

  // Without --area, --bbox or zoom options, the export takes the whole layer.
  r = tool({"export", "--mbtiles", "area.mbtiles"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("Layer 'osm': {} tiles (", seeded.size())), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  0 of them expired"), std::string::npos) << r.out;
  const fs::path file = dir_.path() / "area.mbtiles";
  EXPECT_EQ(query(file, "SELECT count(*) FROM tiles"), std::vector<std::string>{std::to_string(seeded.size())});
  EXPECT_EQ(query(file, "SELECT value FROM metadata WHERE name = 'attribution'"),
            std::vector<std::string>{"© the mock's makers"});
  // Rows count from the south: XYZ 7/66/42 is TMS row 127 - 42 = 85.
  EXPECT_EQ(query(file, "SELECT substr(CAST(tile_data AS TEXT), 9, 13) FROM tiles WHERE zoom_level = 7 AND "
                        "tile_column = 66 AND tile_row = 85"),
            std::vector<std::string>{"tile 7/66/42 "});

  // Into an empty cache elsewhere.
  write_config("other.toml", "other-cache", "127.0.0.1:1", "10");
  // -c goes before the subcommand, so the same binary targets the second, empty cache.
  r = tool({"-c", "other.toml", "import", "--mbtiles", "area.mbtiles"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("{} stored, 0 skipped (already fresh), 0 failed", seeded.size())), std::string::npos)
      << r.out;
  const auto imported = rows("other-cache");
  const auto original = rows("cache");
  ASSERT_EQ(imported.size(), original.size());
  for (const auto& [k, row] : original) {
    SCOPED_TRACE(target_of(k));
    ASSERT_TRUE(imported.contains(k));
    EXPECT_EQ(imported.at(k).file_size, row.file_size);
    // The check allows the import to keep or renew a tile's timestamp, but not to make it older.
    EXPECT_GE(imported.at(k).fetched_at, row.fetched_at);
  }

  const std::size_t requests_before = up_.request_count();
  // The upstream is stopped, so the server can answer only from the imported cache; the unchanged
  // request count afterwards confirms it.
  up_.stop();  // the field has no network
  // start_server rewrites other.toml with a real port but the same cache_dir, so the server reads
  // the imported tiles.
  auto [server, port] = start_server("other.toml", "other-cache");
  ASSERT_TRUE(server) << "server did not start";
  for (const Key& k : seeded) {
    SCOPED_TRACE(target_of(k));
    auto answer = test::http_request(
        port, "GET", fmt::format("/tiles/osm/{}/{}/{}.png", std::get<0>(k), std::get<1>(k), std::get<2>(k)));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, body_of(k));
  }
  EXPECT_EQ(up_.request_count(), requests_before);

  // A second import finds every tile fresh; --force stores them again.
  r = tool({"-c", "other.toml", "import", "--mbtiles", "area.mbtiles"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("0 stored, {} skipped (already fresh), 0 failed", seeded.size())),
            std::string::npos)
      << r.out;
  r = tool({"-c", "other.toml", "import", "--mbtiles", "area.mbtiles", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("{} stored, 0 skipped (already fresh), 0 failed", seeded.size())), std::string::npos)
      << r.out;
}

TEST_F(OfflineTest, ExportAndImportSayWhatTheyLeftOut) {
  const std::set<Key> seeded = seed_triangle();
  ASSERT_FALSE(seeded.empty());
  // One tile cut short, one expired.
  const fs::path cut = dir_.path() / "cache/osm/7/66/42.png";
  // The file is cut to 20 bytes, so it no longer matches the file_size in its row, and the export
  // leaves it out.
  fs::resize_file(cut, 20);
  // Zoom 0 has a single tile in the box, and it lies within the triangle's outline. Moving it back
  // 40 days puts it past the 30-day tile_ttl_days, so it is counted as expired but still exported.
  exec(db_path("cache"), "UPDATE tiles SET fetched_at = fetched_at - 40 * 86400 WHERE z = 0");

  auto r = tool({"export", "--mbtiles", "out.mbtiles", "--min-zoom", "0", "--max-zoom", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The total is one less than seeded because of the cut file; the expired tile is still included.
  EXPECT_NE(r.out.find(fmt::format("Layer 'osm': {} tiles (", seeded.size() - 1)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  1 of them expired (past tile_ttl_days, exported all the same)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  1 skipped: file missing or not the size its row records"), std::string::npos) << r.out;

  // The size limit refuses the import as it refuses a seed; --force overrides.
  write_config("small.toml", "small-cache", "127.0.0.1:1", "0.000001");
  r = tool({"-c", "small.toml", "import", "--mbtiles", "out.mbtiles"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("exceeds max_cache_size_gb"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("(EXCEEDED)"), std::string::npos) << r.out;
  EXPECT_TRUE(keys("small-cache").empty());
  r = tool({"-c", "small.toml", "import", "--mbtiles", "out.mbtiles", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(keys("small-cache").size(), seeded.size() - 1);
}

TEST_F(OfflineTest, PurgeByOutlineDeletesOnlyTheTilesWithin) {
  // The whole box seeded, then the triangle purged: what stays is the box
  // less the triangle.
  const std::string box = fmt::format(R"({{"type":"Polygon","coordinates":[[[{0},{1}],[{2},{1}],[{2},{3}],[{0},{3}],[{0},{1}]]]}})",
                                      kWest, kSouth, kEast, kNorth);
  dir_.write("box.geojson", box);
  ASSERT_EQ(tool({"seed", "--area", "box.geojson"}).exit_code, 0);
  const std::set<Key> all = keys("cache");
  // Seeding the box outline gives exactly box_tiles, which confirms that the test's tile formula
  // agrees with the tool's.
  EXPECT_EQ(all, box_tiles());
  auto r = tool({"purge", "--area", "triangle.geojson", "--min-zoom", "5", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The dry run must leave every row in place; its report is kept so it can be compared with the
  // real purge.
  EXPECT_EQ(keys("cache"), all);
  const std::string counted = r.out;
  r = tool({"purge", "--area", "triangle.geojson", "--min-zoom", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::set<Key> left = keys("cache");
  // The dry run counted what the purge then deleted.
  const std::size_t gone = all.size() - left.size();
  EXPECT_TRUE(counted.starts_with(fmt::format("Layer 'osm': would delete {} tiles (", gone))) << counted;
  EXPECT_TRUE(r.out.starts_with(fmt::format("Layer 'osm': deleted {} tiles (", gone))) << r.out;
  // Seeding the triangle afresh fetches exactly what the purge took.
  const std::size_t before = up_.request_count();
  r = tool({"seed", "--area", "triangle.geojson"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::set<Key> purged;
  for (const Key& k : all) {
    if (!left.contains(k)) purged.insert(k);
  }
  ASSERT_FALSE(purged.empty());
  // Tiles below zoom 5 are still fresh, so re-seeding the triangle fetches only what the purge
  // removed.
  EXPECT_EQ(up_.request_count() - before, purged.size());
  for (const Key& k : purged) {
    EXPECT_GE(std::get<0>(k), 5);
    // Each purged tile was fetched once by the box seed and once by this seed, so its target was
    // requested exactly twice.
    EXPECT_EQ(up_.request_count(target_of(k)), 2u) << target_of(k);
  }
  // Tiles of the box outside the triangle survive at every zoom.
  EXPECT_TRUE(left.contains({7, 64, 40}));
}

TEST_F(OfflineTest, BadInputIsRefusedWithExit2AndNothingWritten) {
  // A cache with tiles to export, and files of every kind of fault.
  const std::set<Key> seeded = seed_triangle();
  ASSERT_FALSE(seeded.empty());
  // The JSON stops mid-array, which gives the parse error at column 52.
  dir_.write("broken.geojson", "{\"type\": \"Polygon\", \"coordinates\": [[[1, 2], [3, 4]");
  dir_.write("line.geojson", R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,2],[3,4]]}})");
  // The third position has latitude 95, outside -90..90.
  dir_.write("far.geojson", R"({"type":"Polygon","coordinates":[[[1,2],[3,2],[3,95],[1,2]]]})");
  // 2048 bytes of 'z' are not an SQLite file, so opening it reports "file is not a database".
  dir_.write("not.mbtiles", std::string(2048, 'z'));
  // Exporting onto this file without --force must leave its content untouched; the last check
  // reads it back.
  dir_.write("taken.mbtiles", "precious");
  // Both files hold tile (1, 0, 1) with a valid signature plus one byte, and tile (1, 1, 1) with
  // the given blob. TMS row 1 at zoom 1 is XYZ row 2 - 1 - 1 = 0, so errors name that second tile
  // 1/1/0.
  auto make_mbtiles = [&](const std::string& name, const std::string& format, const std::string& blob) {
    exec(dir_.path() / name,
         fmt::format("CREATE TABLE metadata (name TEXT, value TEXT); "
                     "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB); "
                     "INSERT INTO metadata VALUES ('format', '{}'); "
                     "INSERT INTO tiles VALUES (1, 0, 1, X'89504E470D0A1A0A00'), (1, 1, 1, X'{}');",
                     format, blob));
  };
  // FIFOs, which an open would wait on for a writer.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.mbtiles").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.geojson").c_str(), 0600), 0);
  // This blob does not start with the PNG signature, although the metadata says png, so the tile's
  // own bytes are checked.
  make_mbtiles("jpeg.mbtiles", "png", "FFD8FFE000104A464946");
  make_mbtiles("jpg-format.mbtiles", "jpg", "89504E470D0A1A0A00");
  write_config("other.toml", "other-cache", "127.0.0.1:1", "10");
  // The second layer shares the cache, so an export without --layer cannot pick one and lists
  // both.
  write_config("two.toml", "cache", "127.0.0.1:1", "10", "[layers.topo]\nupstream_url = \"http://127.0.0.1:1/{z}/{x}/{y}.png\"\n");

  const std::string taken = (dir_.path() / "taken.mbtiles").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole of standard error; "" when CLI11 words it
  };
  const Case cases[] = {
      {{"seed", "--area", "broken.geojson"},
       "Error: area file broken.geojson: not valid JSON: incomplete JSON at line 1, column 52\n"},
      {{"seed", "--area", "line.geojson"},
       "Error: area file line.geojson: a LineString is not an area: only Polygon and MultiPolygon outline one\n"},
      {{"export", "--mbtiles", "x.mbtiles", "--area", "far.geojson"},
       "Error: area file far.geojson: ring 0: position 2: latitude 95 is outside -90..90\n"},
      {{"purge", "--area", "missing.geojson"},
       "Error: area file missing.geojson: No such file or directory (os error 2)\n"},
      {{"export", "--mbtiles", "x.mbtiles", "--area", "triangle.geojson", "--bbox", "1,2,3,4"}, ""},
      {{"export"}, ""},
      {{"export", "--mbtiles", "taken.mbtiles"}, "Error: taken.mbtiles exists already; pass --force to replace it\n"},
      {{"-c", "two.toml", "export", "--mbtiles", "x.mbtiles"},
       "Error: export works on one layer: name it with --layer (configured: osm, topo)\n"},
      {{"-c", "other.toml", "import", "--mbtiles", "not.mbtiles"},
       "Error: not.mbtiles is not an MBTiles file: file is not a database\n"},
      {{"-c", "other.toml", "import", "--mbtiles", "jpeg.mbtiles"},
       "Error: jpeg.mbtiles: tile 1/1/0 is not a PNG; only png tiles can be imported\n"},
      {{"-c", "other.toml", "import", "--mbtiles", "jpg-format.mbtiles"},
       "Error: jpg-format.mbtiles: its tiles are \"jpg\" (metadata format); only png tiles can be imported\n"},
      {{"-c", "other.toml", "import", "--mbtiles", "missing.mbtiles"},
       "Error: missing.mbtiles: No such file or directory (os error 2)\n"},
      {{"-c", "other.toml", "import", "--mbtiles", "fifo.mbtiles"}, "Error: fifo.mbtiles: not a regular file\n"},
      {{"seed", "--area", "fifo.geojson"}, "Error: area file fifo.geojson: not a regular file\n"},
  };
  const std::set<std::string> before = all_files();
  const std::size_t requests = up_.request_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // The 10-second limit turns a hang on a FIFO into a failed case instead of a blocked test run.
    auto r = test::run_process(GRAVLIN_CACHE_BINARY, options(c.args), std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    if (c.error.empty()) {
      EXPECT_NE(r.err, "");
    } else {
      EXPECT_EQ(r.err, c.error);
    }
    // After each refused command, no name may be added to or removed from the working directory,
    // including x.mbtiles and any cache files.
    EXPECT_EQ(all_files(), before);
  }
  // No case reached the upstream or changed the seeded cache.
  EXPECT_EQ(up_.request_count(), requests);
  EXPECT_EQ(keys("cache"), seeded);
  EXPECT_EQ(test::read_file(taken), "precious");
}

// What a file made to harm the cache brings: tiles far over the size any
// source may send, a key many times over, values a view computes huge.
TEST_F(OfflineTest, ImportLeavesOutTilesOverTheCapAndCountsEachTileOnce) {
  const std::string schema =
      "CREATE TABLE metadata (name TEXT, value TEXT);"
      "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);";
  // No unique index on the key: the same tile three times over.
  exec(dir_.path() / "hostile.mbtiles",
       schema + "INSERT INTO tiles VALUES (1, 0, 1, X'89504E470D0A1A0A41'), (1, 0, 1, X'89504E470D0A1A0A42'),"
                " (1, 0, 1, X'89504E470D0A1A0A43'), (1, 1, 1, X'89504E470D0A1A0A44'),"
                // 32 MiB and 8 bytes: over the cap of the server's fetches.
                " (1, 1, 0, CAST(X'89504E470D0A1A0A' || zeroblob(33554432) AS BLOB));");
  write_config("other.toml", "other-cache", "127.0.0.1:1", "10");
  auto r = tool({"-c", "other.toml", "import", "--mbtiles", "hostile.mbtiles"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // That makes 3 distinct keys. The oversized tile is left out and the two extra rows for (1, 0,
  // 1) are counted once, so 2 tiles are stored.
  EXPECT_NE(r.out.find("  file      hostile.mbtiles: 3 tiles, zoom 1-1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  left out  1 tiles over 32.0 MiB, the most a tile may have\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  repeated  2 rows repeat a tile's key: each tile counts once\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Layer 'osm': 2 of 2 tiles from hostile.mbtiles in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": 2 stored, 0 skipped (already fresh), 0 failed; "), std::string::npos) << r.out;
  // Rows are flipped from TMS to XYZ, so (1, 0, 1) becomes 1/0/0 and (1, 1, 1) becomes 1/1/0.
  EXPECT_EQ(keys("other-cache"), (std::set<Key>{{1, 0, 0}, {1, 1, 0}}));
  // The oversized row, TMS (1, 1, 0), would have been XYZ 1/1/1, and no file may exist for it.
  EXPECT_FALSE(fs::exists(dir_.path() / "other-cache" / "osm" / "1" / "1" / "1.png"));

  // A view that computes each tile anew, far over the cap: refused before
  // anything is stored.
  exec(dir_.path() / "huge.mbtiles",
       "CREATE TABLE metadata (name TEXT, value TEXT);"
       "CREATE VIEW tiles AS SELECT 2 AS zoom_level, column1 AS tile_column, 0 AS tile_row,"
       "  CAST(X'89504E470D0A1A0A' || zeroblob(100000000) AS BLOB) AS tile_data FROM (VALUES (0), (1), (2), (3));");
  r = tool({"-c", "other.toml", "import", "--mbtiles", "huge.mbtiles"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "Error: huge.mbtiles: a tile's data is larger than 32.0 MiB, the most a tile may have\n");
  // The tiles from the earlier import remain, and nothing from huge.mbtiles was added.
  EXPECT_EQ(keys("other-cache"), (std::set<Key>{{1, 0, 0}, {1, 1, 0}}));
}

}  // namespace
}  // namespace gravlin
