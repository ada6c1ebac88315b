// MBTiles files: the writer and reader of db/mbtiles checked against SQLite
// read and written directly, and the export of a layer (what it leaves out,
// what it counts, and that it never leaves a partial file).
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "tool/layer_dir.hpp"
#include "tool/mbtiles_export.hpp"
#include "tool/mbtiles_import.hpp"
#include "tool/sqlite_dir.hpp"
#include "db/db.hpp"
#include "db/mbtiles.hpp"
#include "store_support.hpp"
#include "temp_dir.hpp"
#include "store/tile_directory.hpp"

namespace gravlin {
namespace {

namespace fs = std::filesystem;
using Key = std::tuple<int, int, int>;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);
// The readers' size cap in these tests.
constexpr std::uint64_t kTileCap = 1 << 20;

std::string png(std::string_view text) { return kPng + std::string(text); }

// Runs SQL on a file through a connection of our own; the first column of
// each row, as text.
std::vector<std::string> query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    out.emplace_back(t != nullptr ? t : "");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// Every tile the reader returns, by XYZ key.
std::map<Key, std::string> read_all_tiles(db::MbtilesReader& reader) {
  std::map<Key, std::string> out;
  for (;;) {
    auto tile = reader.next();
    if (!tile) {
      ADD_FAILURE() << tile.error().message;
      break;
    }
    if (!*tile) break;
    out[{(*tile)->key.z, (*tile)->key.x, (*tile)->key.y}] = *(*tile)->data;
  }
  return out;
}

TEST(MbtilesTest, WrittenRowsAreTmsAndReadBackAsXyz) {
  test::TempDir dir;
  const fs::path file = dir.path() / "out.mbtiles";
  // More tiles than one transaction holds, so that several commit.
  std::map<Key, std::string> tiles;
  for (int x = 0; x < 64; ++x) {
    for (int y = 0; y < 64; ++y) tiles[{6, x, y}] = png(fmt::format("6/{}/{}", x, y));
  }
  tiles[{0, 0, 0}] = png("world");
  tiles[{3, 1, 2}] = "not a png";
  ASSERT_GT(tiles.size(), 2 * db::MbtilesWriter::kTilesPerTransaction);
  {
    auto writer = db::MbtilesWriter::create(file.string());
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    for (const auto& [k, data] : tiles) {
      const TileKey key{static_cast<std::uint8_t>(std::get<0>(k)), static_cast<std::uint32_t>(std::get<1>(k)),
                        static_cast<std::uint32_t>(std::get<2>(k))};
      ASSERT_TRUE(writer->add_tile(key, data).has_value());
    }
    ASSERT_TRUE(writer->put_metadata("name", "osm").has_value());
    ASSERT_TRUE(writer->put_metadata("format", "jpg").has_value());
    ASSERT_TRUE(writer->put_metadata("format", "png").has_value());  // replaces
    ASSERT_TRUE(writer->finish().has_value());
  }
  EXPECT_FALSE(fs::exists(file.string() + "-journal"));

  // What another reader of the file sees: the schema, the application id and
  // rows counted from the south.
  EXPECT_EQ(query(file, "PRAGMA application_id"), std::vector<std::string>{"1297105496"});
  EXPECT_EQ(query(file, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (std::vector<std::string>{"name", "tile_index"}));
  EXPECT_EQ(query(file, "SELECT count(*) FROM tiles"), std::vector<std::string>{std::to_string(tiles.size())});
  EXPECT_EQ(query(file, "SELECT tile_row FROM tiles WHERE zoom_level = 3 AND tile_column = 1"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(query(file, "SELECT tile_row FROM tiles WHERE zoom_level = 6 AND tile_column = 7 AND "
                        "CAST(tile_data AS TEXT) LIKE '%6/7/0'"),
            std::vector<std::string>{"63"});
  EXPECT_EQ(query(file, "SELECT value FROM metadata WHERE name = 'format'"), std::vector<std::string>{"png"});

  auto reader = db::MbtilesReader::open(file.string(), kTileCap);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  auto metadata = reader->metadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(*metadata, (std::map<std::string, std::string>{{"format", "png"}, {"name", "osm"}}));
  EXPECT_EQ(read_all_tiles(*reader), tiles);
  EXPECT_EQ(read_all_tiles(*reader), tiles);  // a second walk starts again

  std::map<Key, std::pair<std::int64_t, bool>> scanned;
  auto ok = reader->scan([&](const db::MbtilesEntry& e) -> Result<void> {
    scanned[{e.key.z, e.key.x, e.key.y}] = {e.bytes, e.png};
    return {};
  });
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(scanned.size(), tiles.size());
  for (const auto& [k, data] : tiles) {
    EXPECT_EQ(scanned[k], std::pair(static_cast<std::int64_t>(data.size()), data.starts_with(kPng)));
  }
}

TEST(MbtilesTest, TheWriterNeverOpensAnExistingFile) {
  test::TempDir dir;
  const fs::path file = dir.write("taken.mbtiles", "precious");
  auto writer = db::MbtilesWriter::create(file.string());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().message, file.string() + ": File exists (os error 17)");
  EXPECT_EQ(test::read_file(file), "precious");
}

TEST(MbtilesTest, TheReaderRefusesWhatIsNoMbtilesFile) {
  test::TempDir dir;
  const fs::path text = dir.write("text.mbtiles", std::string(4096, 'x'));
  const fs::path no_tiles = dir.path() / "no-tiles.mbtiles";
  exec(no_tiles, "CREATE TABLE metadata (name TEXT, value TEXT)");
  const fs::path fifo = dir.path() / "fifo.mbtiles";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path no_data = dir.path() / "no-data.mbtiles";
  exec(no_data,
       "CREATE TABLE metadata (name TEXT, value TEXT);"
       "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER)");
  struct Case {
    fs::path file;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() / "missing.mbtiles", (dir.path() / "missing.mbtiles").string() + ": No such file or directory (os error 2)"},
      {text, text.string() + " is not an MBTiles file: file is not a database"},
      {no_tiles, no_tiles.string() + " is not an MBTiles file: no such table: tiles"},
      {no_data, no_data.string() + " is not an MBTiles file: no such column: tile_data"},
      // Refused without waiting for a writer.
      {fifo, fifo.string() + ": not a regular file"},
      {dir.path(), dir.path().string() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto reader = db::MbtilesReader::open(c.file.string(), kTileCap);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().message, c.error);
  }
}

TEST(MbtilesTest, TheReaderTakesATilesViewAndChecksEveryKey) {
  test::TempDir dir;
  const fs::path file = dir.path() / "view.mbtiles";
  // The layout some writers use: deduplicated images behind a view.
  exec(file,
       "CREATE TABLE metadata (name TEXT, value TEXT);"
       "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT);"
       "CREATE TABLE images (tile_id TEXT, tile_data BLOB);"
       "CREATE VIEW tiles AS SELECT zoom_level, tile_column, tile_row, tile_data FROM map JOIN images USING (tile_id);"
       "INSERT INTO images VALUES ('a', X'89504E470D0A1A0A41');"
       "INSERT INTO map VALUES (1, 0, 0, 'a'), (1, 1, 1, 'a');");
  {
    // Closed before the file is changed below: a reader holds its snapshot
    // while it is open.
    auto reader = db::MbtilesReader::open(file.string(), kTileCap);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    const std::string a = kPng + "A";
    EXPECT_EQ(read_all_tiles(*reader), (std::map<Key, std::string>{{{1, 0, 1}, a}, {{1, 1, 0}, a}}));
  }

  struct Case {
    const char* row;
    std::string error;
  };
  const Case cases[] = {
      {"(1, 2, 0, 'a')", "the tile at zoom_level 1, tile_column 2, tile_row 0 lies outside its zoom level's grid (0..1)"},
      {"(31, 0, 0, 'a')", "the tile at zoom_level 31, tile_column 0, tile_row 0 has a zoom level outside 0..30"},
      {"('x', 0, 0, 'a')", "the tile at zoom_level x, tile_column 0, tile_row 0 has a key that is not three integers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    exec(file, fmt::format("DELETE FROM map WHERE zoom_level <> 1 OR tile_column > 1; INSERT INTO map VALUES {}", c.row));
    auto opened = db::MbtilesReader::open(file.string(), kTileCap);
    ASSERT_TRUE(opened.has_value());
    auto scanned = opened->scan([](const db::MbtilesEntry&) -> Result<void> { return {}; });
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error().message, c.error);
    Result<std::optional<db::MbtilesTile>> next{std::optional<db::MbtilesTile>{}};
    do {
      next = opened->next();
    } while (next && *next);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message, c.error);
  }
}

// Every tile of the reader's next pass, by XYZ key: its bytes, or
// "too large" for one whose bytes the reader left unread.
std::map<Key, std::string> read_pass(db::MbtilesReader& reader) {
  std::map<Key, std::string> out;
  for (;;) {
    auto tile = reader.next();
    if (!tile) {
      ADD_FAILURE() << tile.error().message;
      break;
    }
    if (!*tile) break;
    const Key key{(*tile)->key.z, (*tile)->key.x, (*tile)->key.y};
    EXPECT_FALSE(out.contains(key)) << "a key twice in one pass";
    out[key] = (*tile)->too_large ? std::string("too large") : *(*tile)->data;
  }
  return out;
}

// A tiles table without the unique key index, in WAL mode so that another
// connection can write while the reader holds its snapshot.
TEST(MbtilesTest, AReaderReadsOneSnapshotEachKeyOnceAndNoTileOverItsCap) {
  test::TempDir dir;
  const fs::path file = dir.path() / "plain.mbtiles";
  exec(file, fmt::format("PRAGMA journal_mode=WAL;"
                         "CREATE TABLE metadata (name TEXT, value TEXT);"
                         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
                         "INSERT INTO tiles VALUES (1, 0, 1, X'89504E470D0A1A0A41'), (1, 0, 1, X'89504E470D0A1A0A42'),"
                         "  (1, 1, 1, X'89504E470D0A1A0A43'), (1, 1, 0, CAST(X'89504E470D0A1A0A' || zeroblob({}) AS BLOB));",
                         kTileCap));
  auto reader = db::MbtilesReader::open(file.string(), kTileCap);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  std::vector<std::tuple<Key, bool, bool, bool>> entries;  // key, png, too large, duplicate
  ASSERT_TRUE(reader
                  ->scan([&](const db::MbtilesEntry& e) -> Result<void> {
                    entries.emplace_back(Key{e.key.z, e.key.x, e.key.y}, e.png, e.too_large, e.duplicate);
                    return {};
                  })
                  .has_value());
  using Entry = std::tuple<Key, bool, bool, bool>;
  EXPECT_EQ(entries, (std::vector<Entry>{Entry{{1, 0, 0}, true, false, false}, Entry{{1, 0, 0}, true, false, true},
                                         Entry{{1, 1, 0}, true, false, false}, Entry{{1, 1, 1}, false, true, false}}));

  // Another writer changes the file: the reader's snapshot does not.
  exec(file, "UPDATE tiles SET tile_data = X'3C68746D6C3E'; INSERT INTO tiles VALUES (1, 1, 0, X'89504E470D0A1A0A44')");
  const std::map<Key, std::string> first_pass = {
      {{1, 0, 0}, png("A")}, {{1, 1, 0}, png("C")}, {{1, 1, 1}, "too large"}};
  EXPECT_EQ(read_pass(*reader), first_pass);
  EXPECT_EQ(read_pass(*reader), first_pass);
}

// --- Import -------------------------------------------------------------------

// A layer, and the plan of importing a file into it as the command makes
// it: the file checked, then planned through a connection of its own.
struct PlannedImport {
  // Checks and plans `file`; a failure is the test's (ASSERT_NO_FATAL_FAILURE).
  void plan_file(const fs::path& file) {
    auto c = cachetool::check_import_file(file.string());
    ASSERT_TRUE(c.has_value()) << c.error().message;
    checked.emplace(std::move(*c));
    auto opened = db::open_existing_db((layer.dir().path() / "meta.db").string());
    ASSERT_TRUE(opened.has_value());
    conn.emplace(std::move(*opened));
    auto p = cachetool::plan_import(*conn, *layer.layer(), "osm", checked->first, checked->second, UINT64_MAX,
                                    false, now_secs());
    ASSERT_TRUE(p.has_value()) << p.error().message;
    plan.emplace(std::move(*p));
  }

  test::TestLayer layer;
  std::optional<std::pair<db::MbtilesReader, cachetool::ImportFile>> checked;
  std::optional<db::Connection> conn;
  std::optional<cachetool::ImportPlan> plan;
};

TEST(MbtilesImportTest, ALongScanShowsProgressAndStopsWhenAsked) {
  test::TempDir dir;
  const fs::path file = dir.path() / "endless.mbtiles";
  exec(file,
       "CREATE TABLE metadata (name TEXT, value TEXT);"
       "CREATE VIEW tiles AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n)"
       "  SELECT 1 AS zoom_level, i % 2 AS tile_column, 0 AS tile_row, X'89504E470D0A1A0A' AS tile_data FROM n;");
  std::vector<std::string> lines;
  const cachetool::ScanWatch watch{{std::chrono::milliseconds(0), [&](const std::string& line, bool) { lines.push_back(line); }},
                                   [&] { return lines.size() >= 3; }};
  auto checked = cachetool::check_import_file(file.string(), watch);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, file.string() + ": interrupted");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front().starts_with("checking " + file.string() + ": ")) << lines.front();
  EXPECT_NE(lines.front().find(" tiles read in "), std::string::npos) << lines.front();
}

// The file checked and planned is not the one read when storing (as a view
// that turns PNG into HTML after a while is not): each tile's own bytes
// decide.
TEST(MbtilesImportTest, OnlyTheBytesReadForStoringAreJudged) {
  test::TempDir dir;
  const fs::path checked_file = dir.path() / "checked.mbtiles";
  const fs::path stored_file = dir.path() / "stored.mbtiles";
  const std::string schema =
      "CREATE TABLE metadata (name TEXT, value TEXT);"
      "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);";
  exec(checked_file, schema + "INSERT INTO tiles VALUES (1, 0, 1, X'89504E470D0A1A0A41'), (1, 1, 1, X'89504E470D0A1A0A42');");
  exec(stored_file, fmt::format("{}INSERT INTO tiles VALUES (1, 0, 1, X'3C68746D6C3E'), (1, 1, 1, X'89504E470D0A1A0A42'),"
                                 " (1, 1, 0, CAST(X'89504E470D0A1A0A' || zeroblob({}) AS BLOB));",
                                schema, cachetool::kMaxImportTileBytes));
  PlannedImport planned;
  ASSERT_NO_FATAL_FAILURE(planned.plan_file(checked_file));
  const test::TestLayer& layer = planned.layer;
  EXPECT_EQ(planned.plan->to_store, 2);

  auto changed = db::MbtilesReader::open(stored_file.string(), cachetool::kMaxImportTileBytes);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  boost::asio::io_context io;
  cachetool::ImportRun run(io, *layer.layer(), *planned.conn, *changed, *planned.plan, {});
  const cachetool::ImportResult r = test::run_sync(io, run.run());
  EXPECT_EQ(r.stored, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.too_large, 1);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].first, (TileKey{1, 0, 0}));
  EXPECT_FALSE(fs::exists(layer.dir().path() / "1" / "0" / "0.png"));  // the HTML
  EXPECT_FALSE(fs::exists(layer.dir().path() / "1" / "1" / "1.png"));  // the large one
  EXPECT_EQ(test::read_file(layer.dir().path() / "1" / "1" / "0.png"), png("B"));
}

// A stop ends an import between stores: no store starts after it, those
// under way finish, and the result and its summary say it was interrupted.
// What was stored is whole: every row has its file of the row's size.
TEST(MbtilesImportTest, AStoppedImportFinishesTheStoresUnderWayAndSaysSo) {
  constexpr int kTiles = 200;
  test::TempDir dir;
  const fs::path file = dir.path() / "many.mbtiles";
  exec(file, fmt::format("CREATE TABLE metadata (name TEXT, value TEXT);"
                         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO tiles SELECT 8, i, 0, CAST(X'89504E470D0A1A0A' || zeroblob(i) AS BLOB) FROM n;",
                         kTiles - 1));
  PlannedImport planned;
  ASSERT_NO_FATAL_FAILURE(planned.plan_file(file));
  test::TestLayer& layer = planned.layer;
  ASSERT_EQ(planned.plan->to_store, kTiles);

  // The first progress line, due at once, stops the run: only the first
  // round of stores can be under way by then.
  boost::asio::io_context io;
  cachetool::ImportRun* running = nullptr;
  std::vector<std::string> final_lines;
  const cachetool::ProgressSink stop_at_first_line{std::chrono::milliseconds(0),
                                                   [&](const std::string& line, bool final) {
                                                     if (final) final_lines.push_back(line);
                                                     if (!final) running->stop();
                                                   }};
  cachetool::ImportRun run(io, *layer.layer(), *planned.conn, planned.checked->first, *planned.plan,
                           stop_at_first_line);
  running = &run;
  const cachetool::ImportResult r = test::run_sync(io, run.run());

  EXPECT_TRUE(r.interrupted);
  EXPECT_LT(r.stored, kTiles);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.done, r.stored);
  const auto rows = layer.rows();
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), r.stored);
  for (const db::TileMeta& row : rows) {
    const fs::path tile = tile_path(layer.dir().str(), row.key());
    ASSERT_TRUE(fs::exists(tile)) << tile;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(tile)), row.file_size) << tile;
  }
  ASSERT_EQ(final_lines.size(), 1u);
  EXPECT_TRUE(final_lines[0].starts_with(fmt::format("{}/{} (", r.done, kTiles))) << final_lines[0];
  EXPECT_NE(cachetool::format_import_summary(r).find(
                "  interrupted: the tiles stored so far stay; importing again skips them\n"),
            std::string::npos);
}

// --- Export ---------------------------------------------------------------------

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_config_.upstream_url = "http://127.0.0.1:1/{z}/{x}/{y}.png";
    layer_ = {"osm", &layer_config_, (dir_.path() / "cache" / "osm").string(),
              (dir_.path() / "cache" / "osm" / "meta.db").string()};
    auto conn = db::open_db(layer_.db_path);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    conn_ = std::move(*conn);
    // The layer as the tool holds it: through its directory's descriptor.
    (void)cachetool::install_sqlite_dir_vfs();
    layer_.files = std::make_shared<cachetool::LayerDir>(
        layer_.dir, FileDescriptor(::open(layer_.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        std::make_shared<cachetool::LinksMet>());
  }

  // A tile as the server leaves it: its file, and a row recording `size`
  // bytes (the file's size unless told otherwise).
  void put(TileKey key, const std::string& data, std::int64_t fetched_at, std::optional<std::int64_t> size = {}) {
    dir_.write(fs::relative(tile_path(layer_.dir, key), dir_.path()).string(), data);
    ASSERT_TRUE(db::upsert_tile(*conn_, key, fetched_at, fetched_at,
                                size.value_or(static_cast<std::int64_t>(data.size())))
                    .has_value());
  }

  // Names in the export's directory besides the cache.
  std::set<std::string> outputs() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename() != "cache") out.insert(e.path().filename().string());
    }
    return out;
  }

  Result<cachetool::ExportResult> run(cachetool::ExportOptions options,
                                      std::function<bool()> interrupted = [] { return false; }) {
    return cachetool::export_layer(layer_, options, kTtl, kNow, interrupted, {std::chrono::hours(1), {}});
  }

  static constexpr std::int64_t kNow = 1'700'000'000;
  static constexpr std::int64_t kTtl = 30 * 86400;
  test::TempDir dir_;
  LayerConfig layer_config_;
  cachetool::CacheLayer layer_;
  std::optional<db::Connection> conn_;
};

TEST_F(ExportTest, OnlyIntactPngFilesGoInAndExpiredOnesAreCounted) {
  put({2, 1, 1}, png("fresh"), kNow - 60);
  put({2, 2, 1}, png("expired"), kNow - kTtl - 1);
  put({2, 1, 2}, png("cut short"), kNow - 60, 100);  // the row records more than the file holds
  put({2, 2, 2}, png("gone"), kNow - 60);
  fs::remove(tile_path(layer_.dir, {2, 2, 2}));
  put({3, 4, 4}, "GIF89a not a png", kNow - 60);
  put({3, 3, 3}, png("z3"), kNow - 60);
  layer_config_.attribution = "© the makers";

  const std::string path = (dir_.path() / "out.mbtiles").string();
  auto r = run({.path = path});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->rows, 6);
  EXPECT_EQ(r->tiles, 3);
  EXPECT_EQ(r->expired, 1);
  EXPECT_EQ(r->damaged, 2);
  EXPECT_EQ(r->not_png, 1);
  EXPECT_EQ(r->min_zoom, 2);
  EXPECT_EQ(r->max_zoom, 3);
  EXPECT_EQ(outputs(), std::set<std::string>{"out.mbtiles"});

  auto reader = db::MbtilesReader::open(path, kTileCap);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_all_tiles(*reader),
            (std::map<Key, std::string>{{{2, 1, 1}, png("fresh")}, {{2, 2, 1}, png("expired")}, {{3, 3, 3}, png("z3")}}));
  auto metadata = reader->metadata();
  ASSERT_TRUE(metadata.has_value());
  // Without a box, the bounds are those of the highest zoom's tiles: column
  // 3 and row 3 of zoom 3, lon -45..0 and lat 0..40.98.
  EXPECT_EQ(metadata->at("bounds"), "-45,0,0,40.9798981");
  EXPECT_EQ(metadata->at("minzoom"), "2");
  EXPECT_EQ(metadata->at("maxzoom"), "3");
  EXPECT_EQ(metadata->at("format"), "png");
  EXPECT_EQ(metadata->at("name"), "osm");
  EXPECT_EQ(metadata->at("type"), "baselayer");
  EXPECT_EQ(metadata->at("attribution"), "© the makers");
  EXPECT_EQ(metadata->at("center"), "-22.5,20.489949,3");
}

TEST_F(ExportTest, ABoxOrAnAreaSelectsTheirTilesAndGivesTheBounds) {
  for (std::uint32_t x = 0; x < 4; ++x) {
    for (std::uint32_t y = 0; y < 4; ++y) put({2, x, y}, png(fmt::format("{}/{}", x, y)), kNow);
  }
  put({5, 17, 11}, png("z5"), kNow);
  // A triangle within the north-east quarter: zoom 2, columns 2..3, rows 0..1.
  auto area = MapArea::from_geojson(R"({"type":"Polygon","coordinates":[[[10,10],[170,10],[10,80],[10,10]]]})");
  ASSERT_TRUE(area.has_value());
  struct Case {
    const char* name;
    cachetool::ExportOptions options;
    std::set<Key> want;
    std::string bounds;
  };
  const std::string path = (dir_.path() / "part.mbtiles").string();
  const Case cases[] = {
      {"box", {.path = path, .box = GeoBox{-100, -10, -80, 10}, .force = true},
       {{2, 0, 1}, {2, 0, 2}, {2, 1, 1}, {2, 1, 2}}, "-100,-10,-80,10"},
      {"area", {.path = path, .area = std::make_shared<const MapArea>(std::move(*area)), .force = true},
       // At zoom 2 the triangle misses the quarter's top-right tile (3, 0):
       // its hypotenuse passes below lon 90 before lat 66.5.
       {{2, 2, 0}, {2, 2, 1}, {2, 3, 1}, {5, 17, 11}}, "10,10,170,80"},
      {"zoom range", {.path = path, .min_zoom = 3, .force = true}, {{5, 17, 11}}, "11.25,40.9798981,22.5,48.9224993"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.options);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto reader = db::MbtilesReader::open(path, kTileCap);
    ASSERT_TRUE(reader.has_value());
    std::set<Key> got;
    for (const auto& [k, data] : read_all_tiles(*reader)) got.insert(k);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(reader->metadata()->at("bounds"), c.bounds);
  }
}

TEST_F(ExportTest, NothingIsLeftBehindWhenTheExportStopsEarly) {
  for (std::uint32_t x = 0; x < 64; ++x) {
    for (std::uint32_t y = 0; y < 64; ++y) put({6, x, y}, png("t"), kNow);
  }
  const std::string path = (dir_.path() / "out.mbtiles").string();
  // Interrupted after the first page.
  int asked = 0;
  auto r = run({.path = path}, [&] { return ++asked > 1; });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->interrupted);
  EXPECT_EQ(r->rows, cachetool::kExportBatch);
  EXPECT_EQ(outputs(), std::set<std::string>{});

  // An existing file is kept without --force, and replaced with it.
  dir_.write("out.mbtiles", "precious");
  r = run({.path = path});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, path + " exists already; pass --force to replace it");
  EXPECT_EQ(test::read_file(path), "precious");
  // Nothing to export: the existing file stays as it was.
  r = run({.path = path, .box = GeoBox{10, 10, 11, 11}, .min_zoom = 0, .max_zoom = 5, .force = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "layer 'osm': no tile to export (0 rows looked at, 0 skipped): " + path + " not written");
  EXPECT_EQ(test::read_file(path), "precious");
  EXPECT_EQ(outputs(), std::set<std::string>{"out.mbtiles"});

  r = run({.path = path, .force = true});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->tiles, 64 * 64);
  EXPECT_EQ(outputs(), std::set<std::string>{"out.mbtiles"});
  EXPECT_EQ(query(path, "SELECT count(*) FROM tiles"), std::vector<std::string>{"4096"});

  // A directory that cannot take the file: an error, and nothing there.
  r = run({.path = (dir_.path() / "missing" / "out.mbtiles").string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, fmt::format("{}/missing: No such file or directory (os error 2)", dir_.str()));
}

TEST(MbtilesCenterTest, TheCenterZoomShowsTheWholeBoundsOnAFewTiles) {
  struct Case {
    GeoBox bounds;
    std::uint8_t min_zoom, max_zoom;
    std::string want;
  };
  const Case cases[] = {
      {{-180, -85, 180, 85}, 0, 5, "0,0,2"},  // four tiles across at zoom 2, eight at 3
      {{8, 46, 9, 47}, 0, 19, "8.5,46.5,9"},  // a degree: five rows at zoom 10
      {{8, 46, 9, 47}, 10, 14, "8.5,46.5,10"},       // never below the file's lowest zoom
      {{8, 46, 8.001, 46.001}, 0, 12, "8.0005,46.0005,12"},  // never above its highest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cachetool::center_of(c.bounds, c.min_zoom, c.max_zoom), c.want);
  }
}

}  // namespace
}  // namespace gravlin
