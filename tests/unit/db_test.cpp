/*
 * Exercises the tile-metadata database layer against real SQLite files in temporary directories:
 * opening and its failures, connection settings, tile reads and writes, paged listings, the
 * running total of file_size, column type checks, the statement cache, the lazily opened
 * connection, the wal-index header and the shared read. Most tests use the DbTest fixture, which
 * opens a fresh meta.db for each test. The others build their own files, often writing rows
 * through the raw C API to reach states the layer's own calls would not produce. Helpers count
 * open descriptors and live statements, so tests can check that failures and caching leave nothing
 * behind.
 */
#include "db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db_shared_read.hpp"
#include "temp_dir.hpp"
#include "util/clock.hpp"

namespace gravlin::db {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd, which is Linux-specific. The iterator's own descriptor is
// counted too, but equally on every call, so comparing two counts shows whether anything was left
// open in between.
int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs SQL through the C API directly, as another tool would.
void raw_exec(sqlite3* h, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg);
  // EXPECT rather than ASSERT, so a failed statement is reported with its SQL and SQLite's message
  // while the test goes on. msg stays null on success, and sqlite3_free accepts null.
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
  sqlite3_free(msg);
}

// The single text or integer value of a one-row query, as text.
std::string query_text(sqlite3* h, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

// The error's message, or "<ok>" when the call succeeded.
template <class T>
std::string error_of(const Result<T>& r) {
  // Lets a table of cases compare failures as plain strings, whatever the Result's value type.
  return r.has_value() ? "<ok>" : r.error().message;
}

int live_statements(sqlite3* h) {
  int n = 0;
  // Walks the connection's list of prepared statements not yet finalized, so the count includes
  // those held in the layer's statement cache.
  for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s; s = sqlite3_next_stmt(h, s)) ++n;
  return n;
}

// Gives each test a fresh database at meta.db inside its own temporary directory. Members are
// built in declaration order, so dir_ exists before path_ reads it. They are destroyed in reverse
// order, so conn_ goes before path_ and dir_.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running on an empty conn_.
    auto c = open_db(path_);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn_ = std::move(*c);
  }

  void upsert(std::int64_t z, std::int64_t x, std::int64_t y, std::int64_t fetched,
              std::int64_t accessed, std::int64_t size) {
    // The six values bind to ?1..?6 of kUpsertTileSql in the table's column order: z, x, y,
    // fetched_at, last_accessed_at, file_size.
    auto r = conn_.execute(kUpsertTileSql, {z, x, y, fetched, accessed, size});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  TempDir dir_;
  std::string path_ = (dir_.path() / "meta.db").string();
  Connection conn_;
};

// Byte for byte what every existing database has seen: a changed space is a
// new statement text.
TEST(DbSqlTest, StatementTextsAreExact) {
  EXPECT_EQ(kSchemaSql,
            "CREATE TABLE IF NOT EXISTS tiles (\n"
            "            z                INTEGER NOT NULL,\n"
            "            x                INTEGER NOT NULL,\n"
            "            y                INTEGER NOT NULL,\n"
            "            fetched_at       INTEGER NOT NULL,\n"
            "            last_accessed_at INTEGER NOT NULL,\n"
            "            file_size        INTEGER NOT NULL,\n"
            "            PRIMARY KEY (z, x, y)\n"
            "        );\n"
            "        CREATE INDEX IF NOT EXISTS idx_tiles_lru\n"
            "            ON tiles (last_accessed_at ASC);\n"
            "        CREATE INDEX IF NOT EXISTS idx_tiles_fetched\n"
            "            ON tiles (fetched_at ASC);");
  // On a key already present, the upsert overwrites the two times and the size with the new
  // values, so a second write replaces the row rather than adding one.
  EXPECT_EQ(kUpsertTileSql,
            "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)\n"
            "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
            "         ON CONFLICT(z, x, y) DO UPDATE SET\n"
            "             fetched_at       = excluded.fetched_at,\n"
            "             last_accessed_at = excluded.last_accessed_at,\n"
            "             file_size        = excluded.file_size");
  EXPECT_EQ(kDeleteTileSql, "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3");
}

TEST(DbOpenTest, CreatesDirectoriesFileTableAndIndexesAndReopenKeepsRows) {
  TempDir dir;
  // Neither a nor b exists yet, so open_db must create both parent directories before the file.
  const auto path = dir.path() / "a" / "b" / "meta.db";
  {
    auto conn = open_db(path.string());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_TRUE(fs::is_regular_file(path));
    // Reads sqlite_master directly to confirm that the open created the table and both indexes.
    sqlite3* h = conn->handle();
    std::set<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master", -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    EXPECT_TRUE(names.contains("tiles"));
    EXPECT_TRUE(names.contains("idx_tiles_lru"));
    EXPECT_TRUE(names.contains("idx_tiles_fetched"));
    ASSERT_TRUE(conn->execute(kUpsertTileSql, {3, 5, 12, 100, 200, 42}).has_value());
  }
  // The inner scope has ended and the first Connection is gone, so this reopen finds the row only
  // if it reached the file.
  auto again = open_db(path.string());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto row = get_tile_meta(*again, {3, 5, 12});
  ASSERT_TRUE(row.has_value()) << row.error().message;
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->fetched_at, 100);
  EXPECT_EQ((*row)->last_accessed_at, 200);
  EXPECT_EQ((*row)->file_size, 42);
}

TEST_F(DbTest, ConnectionSettings) {
  sqlite3* h = conn_.handle();
  // WAL journal, NORMAL sync and a 5000 ms busy wait are expected on the connection open_db
  // returns.
  EXPECT_EQ(query_text(h, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(h, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(query_text(h, "PRAGMA busy_timeout"), "5000");
  // No per-connection mutex: the layer's lock serialises use.
  EXPECT_EQ(sqlite3_db_mutex(h), nullptr);
  // Extended result codes: a duplicate key reports the precise code.
  upsert(1, 1, 1, 1, 1, 1);
  // The plain INSERT bypasses the upsert's ON CONFLICT clause, so the second row with key 1/1/1
  // fails. sqlite3_errcode gives the extended SQLITE_CONSTRAINT_PRIMARYKEY only when extended
  // codes are enabled on the connection.
  EXPECT_NE(sqlite3_exec(h, "INSERT INTO tiles VALUES (1, 1, 1, 1, 1, 1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_errcode(h), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(DbOpenTest, FailuresReturnTheCauseAndLeaveNothingOpen) {
  TempDir dir;
  // A regular file named plain blocks any directory of that name, and garbage/meta.db holds 4096
  // 'x' bytes instead of an SQLite header.
  dir.write("plain", "not a directory");
  dir.write("garbage/meta.db", std::string(4096, 'x'));
  // meta.db here is itself a directory, so the database cannot be opened even though its parents
  // exist.
  fs::create_directories(dir.path() / "dir-as-db" / "meta.db");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // The first two messages come from making the parent directories: plain exists as a file
  // (EEXIST), and sub cannot be made under a file (ENOTDIR). The last two are SQLite's own texts.
  const Case cases[] = {
      {"parent is a file", (dir.path() / "plain" / "meta.db").string(),
       Error::from_errno(EEXIST).message},
      {"ancestor is a file", (dir.path() / "plain" / "sub" / "meta.db").string(),
       Error::from_errno(ENOTDIR).message},
      {"not a database", (dir.path() / "garbage" / "meta.db").string(), "file is not a database"},
      {"path is a directory", (dir.path() / "dir-as-db" / "meta.db").string(),
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting descriptors before and after each failed open shows that the failure closed
    // whatever it had opened.
    const int fds_before = open_fd_count();
    auto conn = open_db(c.path);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message, c.message);
    EXPECT_EQ(open_fd_count(), fds_before);
  }
}

TEST_F(DbTest, EmptyTableHasNoRowsAndTouchCreatesNone) {
  // The outer Result says the query succeeded; the inner optional is empty because no row matches.
  auto missing = get_tile_meta(conn_, {1, 2, 3});
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  // Touching a missing key is a success that inserts nothing, so the total stays 0 and there are
  // no LRU candidates.
  ASSERT_TRUE(touch_accessed(conn_, {1, 2, 3}, now_secs()).has_value());
  auto total = total_cache_bytes(conn_);
  ASSERT_TRUE(total.has_value()) << total.error().message;
  EXPECT_EQ(*total, 0);
  auto rows = list_lru_candidates(conn_, 500);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_TRUE(rows->empty());
}

TEST_F(DbTest, UpsertTwiceKeepsOneRowWithTheSecondValues) {
  upsert(4, 7, 9, 100, 150, 1000);
  // Same key 4/7/9: this call's fetched_at 300, last_accessed_at 350 and file_size 20 replace 100,
  // 150 and 1000 in the one row.
  upsert(4, 7, 9, 300, 350, 20);
  auto rows = list_lru_candidates(conn_, 500);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const TileMeta& m = rows->front();
  EXPECT_EQ(m.z, 4);
  EXPECT_EQ(m.x, 7u);
  EXPECT_EQ(m.y, 9u);
  EXPECT_EQ(m.fetched_at, 300);
  EXPECT_EQ(m.last_accessed_at, 350);
  EXPECT_EQ(m.file_size, 20);
}

TEST_F(DbTest, TouchSetsOnlyTheAccessTimeToNow) {
  upsert(2, 3, 4, 100, 100, 7);
  // The new access time is read between before and after, so it must fall within them even if the
  // second ticks over during the call.
  const std::int64_t before = now_secs();
  ASSERT_TRUE(touch_accessed(conn_, {2, 3, 4}, now_secs()).has_value());
  const std::int64_t after = now_secs();
  auto row = get_tile_meta(conn_, {2, 3, 4});
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_GE((*row)->last_accessed_at, before);
  EXPECT_LE((*row)->last_accessed_at, after);
  // The upsert set both times to 100, and only last_accessed_at may move.
  EXPECT_EQ((*row)->fetched_at, 100);
  EXPECT_EQ((*row)->file_size, 7);
}

TEST_F(DbTest, LruCandidatesComeOldestAccessFirstUpToTheLimit) {
  // Access times 30, 10 and 20 for x = 0, 1 and 2 give the oldest-first order 1, 2, 0. Sizes 100 +
  // 200 + 400 make 700.
  upsert(1, 0, 0, 0, 30, 100);
  upsert(1, 1, 0, 0, 10, 200);
  upsert(1, 2, 0, 0, 20, 400);
  auto total = total_cache_bytes(conn_);
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 700);

  struct Case {
    std::int64_t limit;
    std::vector<std::uint32_t> xs;
  };
  // Each limit takes a prefix of that order. 500 exceeds the row count and returns all three, 2
  // and 1 cut the list short, and 0 returns none.
  for (const Case& c : {Case{500, {1, 2, 0}}, Case{2, {1, 2}}, Case{1, {1}}, Case{0, {}}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    auto rows = list_lru_candidates(conn_, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::uint32_t> xs;
    for (const auto& r : *rows) xs.push_back(r.x);
    EXPECT_EQ(xs, c.xs);
  }
}

TEST_F(DbTest, CoordinatesAreNarrowedToTheirLowBits) {
  // At the widest values a uint8 z and uint32 x and y can hold, keys round-trip unchanged.
  upsert(255, 4294967295, 4294967295, 1, 1, 1);
  auto row = get_tile_meta(conn_, {255, 4294967295u, 4294967295u});
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->z, 255);
  EXPECT_EQ((*row)->x, 4294967295u);
  EXPECT_EQ((*row)->y, 4294967295u);
  // Cleared through the C API, so each case below starts from an empty table and the single listed
  // row is the one just inserted.
  raw_exec(conn_.handle(), "DELETE FROM tiles");

  struct Case {
    const char* values;
    std::uint8_t z;
    std::uint32_t x, y;
  };
  // Raw inserts store values TileMeta cannot hold, and reading keeps their low bits. z 300 becomes
  // 300 - 256 = 44, and z -1 or 511 becomes 255. x 4294967296 (2^32) becomes 0 and 4294967303
  // (2^32 + 7) becomes 7. y -1 and 8589934591 (2^33 - 1) both become 4294967295.
  const Case cases[] = {
      {"300, 1, 2", 44, 1, 2},
      {"-1, 4294967296, -1", 255, 0, 4294967295u},
      {"511, 4294967303, 8589934591", 255, 7, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // Each case's three values fill z, x and y; the remaining three columns get 5.
    raw_exec(conn_.handle(), std::string("INSERT INTO tiles VALUES (") + c.values + ", 5, 5, 5)");
    auto rows = list_lru_candidates(conn_, 500);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().z, c.z);
    EXPECT_EQ(rows->front().x, c.x);
    EXPECT_EQ(rows->front().y, c.y);
    raw_exec(conn_.handle(), "DELETE FROM tiles");
  }
}

// Every page of a listing, keys as TileMeta narrows them.
std::vector<std::string> list_all(Connection& c, const TileFilter& f, std::int64_t limit) {
  std::vector<std::string> out;
  // A default RowCursor starts the listing. The loop follows each page's next cursor and stops at
  // a page without one, or at the first error.
  RowCursor cursor;
  // The cap of 100 pages ends the loop even if a listing kept handing back a next cursor. The
  // largest case here has 12 rows, far below the cap even at one row per page.
  for (int pages = 0; pages < 100; ++pages) {
    auto page = list_tiles(c, f, cursor, limit);
    EXPECT_TRUE(page.has_value()) << page.error().message;
    if (!page) break;
    for (const TileMeta& m : page->rows) out.push_back(fmt::format("{}/{}/{}", m.z, m.x, m.y));
    if (!page->next) break;
    cursor = *page->next;
  }
  return out;
}

TEST_F(DbTest, ListingsPageThroughMatchingRowsInKeyOrder) {
  for (int x = 0; x < 3; ++x) {
    // Nine z = 2 rows with fetched_at 100 * x + y, that is 0, 1, 2, 100, 101, 102, 200, 201 and
    // 202.
    for (int y = 0; y < 3; ++y) upsert(2, x, y, 100 * x + y, 1, 10);
  }
  // One z = 3 row, fetched at 5, which sorts after every z = 2 key.
  upsert(3, 0, 0, 5, 1, 10);
  // Stored keys beyond the narrowed range still end every listing.
  raw_exec(conn_.handle(), "INSERT INTO tiles VALUES (300, 1, 2, 5, 5, 5), (300, 1, 1, 5, 5, 5)");
  struct Case {
    const char* name;
    TileFilter filter;
    std::vector<std::string> want;
  };
  // The two raw rows are stored with z 300 and list as 44/1/1 then 44/1/2. That is stored-key
  // order, not insertion order, and they come after 3/0/0, whose stored z is smaller.
  const Case cases[] = {
      {"everything", {},
       {"2/0/0", "2/0/1", "2/0/2", "2/1/0", "2/1/1", "2/1/2", "2/2/0", "2/2/1", "2/2/2", "3/0/0", "44/1/1",
        "44/1/2"}},
      {"a block", {.min_z = 2, .max_z = 2, .min_x = 1, .max_x = 2, .min_y = 0, .max_y = 1},
       {"2/1/0", "2/1/1", "2/2/0", "2/2/1"}},
      {"fetched at or before 101", {.max_z = 2, .max_fetched_at = 101}, {"2/0/0", "2/0/1", "2/0/2", "2/1/0", "2/1/1"}},
      {"nothing", {.min_z = 4, .max_z = 19}, {}},
  };
  // For "fetched at or before 101", max_z 2 keeps the rows fetched at 0, 1, 2, 100 and 101. The z
  // = 3 row, fetched at 5, is left out only by its zoom.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Page sizes of 1, 2 and 5 split the listing at different points, and each must yield the same
    // rows as one page of 500.
    for (std::int64_t limit : {1, 2, 5, 500}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(list_all(conn_, c.filter, limit), c.want);
    }
    // count_tiles applies the same filter and must count exactly the rows the listing returned.
    auto counted = count_tiles(conn_, c.filter);
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    EXPECT_EQ(counted->tiles, static_cast<std::int64_t>(c.want.size()));
  }
}

TEST_F(DbTest, BulkWritesAndGuardedRepairs) {
  upsert(1, 0, 0, 50, 60, 100);
  upsert(1, 0, 1, 50, 60, 100);
  // Inserting keeps existing rows as they are.
  auto inserted = insert_missing_tiles(conn_, {{1, 0, 0, 7, 7, 7}, {1, 1, 0, 8, 9, 10}, {1, 1, 1, 8, 9, 11}});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  // Of the three rows, only 1/0/0 already existed. So two are inserted, and that row keeps its
  // size of 100 rather than 7.
  EXPECT_EQ(*inserted, 2);
  EXPECT_EQ(get_tile_meta(conn_, {1, 0, 0})->value().file_size, 100);
  EXPECT_EQ(get_tile_meta(conn_, {1, 1, 0})->value().last_accessed_at, 9);

  // Guarded changes happen only while the row still holds what was seen.
  EXPECT_EQ(delete_tile_if_unchanged(conn_, {1, 0, 0}, 49).value(), false);
  // The row's fetched_at is 50. A caller that saw 49 leaves the row in place; one that saw 50
  // deletes it.
  EXPECT_EQ(delete_tile_if_unchanged(conn_, {1, 0, 0}, 50).value(), true);
  // correct_file_size writes 5 only while the stored size is still the expected one: 99 misses the
  // stored 100, and 100 matches.
  EXPECT_EQ(correct_file_size(conn_, {1, 0, 1}, 99, 5).value(), false);
  EXPECT_EQ(correct_file_size(conn_, {1, 0, 1}, 100, 5).value(), true);
  EXPECT_EQ(get_tile_meta(conn_, {1, 0, 1})->value().file_size, 5);

  // The key 9/9/9 has no row, and deleting it alongside existing keys still succeeds.
  ASSERT_TRUE(delete_tiles(conn_, {{1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {9, 9, 9, 0, 0, 0}}).has_value());
  // Only 1/0/1 is left, its size corrected to 5.
  auto left = count_tiles(conn_, {});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->tiles, 1);
  EXPECT_EQ(left->bytes, 5);

  // The single zoom 1 row was fetched at 50. It counts as fresh against 40 but not against 50.
  auto zooms = summarize_zooms(conn_, 40);
  ASSERT_TRUE(zooms.has_value()) << zooms.error().message;
  ASSERT_EQ(zooms->size(), 1u);
  EXPECT_EQ(zooms->front().z, 1);
  EXPECT_EQ(zooms->front().fresh, 1);
  auto stale = summarize_zooms(conn_, 50);
  EXPECT_EQ(stale->front().fresh, 0);

  // An empty list from the integrity check means the database reported no problems.
  auto ok = quick_check(conn_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_TRUE(ok->empty());
}

// --- The running total of file_size -------------------------------------------

// The running total and the rows' sum, read together.
RecordedSizeCheck sizes_of(Connection& c) {
  auto sizes = check_recorded_size(c);
  EXPECT_TRUE(sizes.has_value()) << sizes.error().message;
  // On failure a default RecordedSizeCheck comes back, so the caller's comparisons fail instead of
  // reading an empty Result.
  return sizes.value_or(RecordedSizeCheck{});
}

TEST_F(DbTest, RunningTotalFollowsEveryWriteOfEveryConnection) {
  // A second connection of its own, through the C API alone, as another
  // process (the cache tool, an older build) would write.
  sqlite3* other = nullptr;
  // Opened without open_db, so this connection knows nothing of the running total. The total still
  // follows its writes, so it must be kept within the database file itself.
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Both connections write to one file. The busy timeout lets one wait for the other's lock rather
  // than fail at once.
  sqlite3_busy_timeout(other, 5000);
  struct Step {
    const char* name;
    std::function<void()> write;
    std::int64_t total;
  };
  // Totals traced: 100; 40 after the resize; +300 +5 = 345; 1/1/0 cut to 30 gives 75; a touch
  // leaves 75; x = 2 set to 7 gives 77; 1/0/0 replaced by 1000 gives 1037; a rolled-back delete
  // leaves 1037; deleting 1/1/0 (30) gives 1007; only 2/0/0 (9) is missing, so 1016; removing z =
  // 1 leaves 9; emptied, 0.
  const Step steps[] = {
      {"upsert inserts", [&] { upsert(1, 0, 0, 1, 1, 100); }, 100},
      {"upsert replaces the size", [&] { upsert(1, 0, 0, 2, 2, 40); }, 40},
      {"other inserts", [&] { raw_exec(other, "INSERT INTO tiles VALUES (1, 1, 0, 1, 1, 300), (1, 2, 0, 1, 1, 5)"); },
       345},
      {"other upserts",
       [&] {
         raw_exec(other, "INSERT INTO tiles VALUES (1, 1, 0, 3, 3, 30) "
                         "ON CONFLICT(z, x, y) DO UPDATE SET file_size = 30");
       },
       75},
      {"other touches", [&] { raw_exec(other, "UPDATE tiles SET last_accessed_at = 9"); }, 75},
      {"other corrects a size", [&] { raw_exec(other, "UPDATE tiles SET file_size = 7 WHERE x = 2"); }, 77},
      {"replace on a connection of ours",
       [&] { raw_exec(conn_.handle(), "INSERT OR REPLACE INTO tiles VALUES (1, 0, 0, 4, 4, 1000)"); }, 1037},
      {"other rolls back", [&] { raw_exec(other, "BEGIN; DELETE FROM tiles; ROLLBACK"); }, 1037},
      {"bulk delete", [&] { ASSERT_TRUE(delete_tiles(conn_, {{1, 1, 0, 0, 0, 0}}).has_value()); }, 1007},
      {"insert of missing rows",
       [&] { ASSERT_TRUE(insert_missing_tiles(conn_, {{1, 2, 0, 0, 0, 9}, {2, 0, 0, 0, 0, 9}}).has_value()); },
       1016},
      {"other deletes", [&] { raw_exec(other, "DELETE FROM tiles WHERE z = 1"); }, 9},
      {"other empties", [&] { raw_exec(other, "DELETE FROM tiles"); }, 0},
  };
  // After each write, the stored total, the sum of the rows and recorded_size must all equal the
  // traced total.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    const RecordedSizeCheck sizes = sizes_of(conn_);
    EXPECT_EQ(sizes.recorded, step.total);
    EXPECT_EQ(sizes.summed, step.total);
    auto read = recorded_size(conn_);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, step.total);
  }
  sqlite3_close(other);
}

TEST(DbOpenTest, AnOlderDatabaseGetsItsRunningTotalOnOpen) {
  // Made as an older build made it: the tiles table, its rows, no total.
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    // kSchemaSql creates only the tiles table and its two indexes, so this file has rows but no
    // running total.
    raw_exec(h, std::string(kSchemaSql));
    raw_exec(h, "INSERT INTO tiles VALUES (1, 0, 0, 1, 1, 1000), (1, 1, 0, 1, 1, 234), (1, 1, 1, 1, 1, 0)");
    sqlite3_close(h);
  }
  {
    // open_existing_db opens without adding the total, so recorded_size reads back an empty
    // optional.
    auto older = open_existing_db(path);
    ASSERT_TRUE(older.has_value()) << older.error().message;
    auto none = recorded_size(*older);
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(sizes_of(*older).recorded, std::nullopt);
  }
  // open_db builds the total from the rows already there: 1000 + 234 + 0 = 1234.
  auto conn = open_db(path);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(sizes_of(*conn).recorded, 1234);
  // Kept from then on, and a second open neither doubles nor resets it.
  ASSERT_TRUE(conn->execute(kUpsertTileSql, {2, 0, 0, 1, 1, 66}).has_value());
  // The upsert adds 66, making 1300. Reopening must keep that value rather than count the rows
  // again on top of it or start from zero.
  auto again = open_db(path);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(sizes_of(*again).recorded, 1300);
  EXPECT_EQ(sizes_of(*again).summed, 1300);
}

TEST_F(DbTest, ResetSetsAWrongOrMissingTotalToTheSum) {
  // The rows sum to 500 + 20 = 520.
  upsert(1, 0, 0, 1, 1, 500);
  upsert(1, 1, 0, 1, 1, 20);
  struct Case {
    const char* name;
    const char* damage;
  };
  // Each kind of damage is applied on top of the state the previous case repaired.
  const Case cases[] = {
      {"wrong value", "UPDATE recorded_size SET bytes = 7"},
      {"row gone", "DELETE FROM recorded_size"},
      {"trigger gone", "DROP TRIGGER recorded_size_delete"},
      {"table gone", "DROP TABLE recorded_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_exec(conn_.handle(), c.damage);
    // Even when only the trigger is gone and the stored value is still 520, the check must not
    // report 520, so a missing trigger is detected too.
    EXPECT_NE(sizes_of(conn_).recorded, 520);
    ASSERT_TRUE(reset_recorded_size(conn_).has_value());
    EXPECT_EQ(sizes_of(conn_).recorded, 520);
    // And kept again afterwards.
    upsert(2, 0, 0, 1, 1, 80);
    EXPECT_EQ(sizes_of(conn_).recorded, 600);
    raw_exec(conn_.handle(), "DELETE FROM tiles WHERE z = 2");
    EXPECT_EQ(sizes_of(conn_).recorded, 520);
  }
}

TEST(DbTypeTest, ColumnsHoldingNonIntegersMakeReadsFail) {
  // A table made by another tool without types or NOT NULL, so every kind
  // of value can be stored; open_db keeps it as it is.
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    // No declared types, so SQLite keeps each value in its own storage class, and the columns
    // accept NULL.
    raw_exec(h,
             "CREATE TABLE tiles (z, x, y, fetched_at, last_accessed_at, file_size, "
             "PRIMARY KEY (z, x, y))");
    sqlite3_close(h);
  }
  auto conn = open_db(path);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  sqlite3* h = conn->handle();

  const char* columns[] = {"z", "x", "y", "fetched_at", "last_accessed_at", "file_size"};
  struct Value {
    const char* sql;
    const char* type;
  };
  // Each of the four non-integer kinds is placed in each of the six columns in turn, with integers
  // in the rest.
  const Value values[] = {{"NULL", "NULL"}, {"1.5", "REAL"}, {"'abc'", "TEXT"}, {"x'00'", "BLOB"}};
  for (int col = 0; col < 6; ++col) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(columns[col]) + " = " + v.sql);
      raw_exec(h, "DELETE FROM tiles");
      std::string row[] = {"1", "2", "3", "10", "20", "30"};
      row[col] = v.sql;
      raw_exec(h, "INSERT INTO tiles VALUES (" + row[0] + "," + row[1] + "," + row[2] + "," +
                      row[3] + "," + row[4] + "," + row[5] + ")");
      // The message names the column by its position and name in the result row, which here
      // follows the table's column order, and the storage class found.
      const std::string expected =
          "column " + std::to_string(col) + " (" + columns[col] + ") holds " + v.type +
          ", not INTEGER";

      // The LRU list returns every row here, so a bad value in any column makes it fail.
      auto list = list_lru_candidates(*conn, 500);
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message, expected);
      if (col >= 3) {  // with a bad key column the lookup finds no row at all
        auto one = get_tile_meta(*conn, {1, 2, 3});
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().message, expected);
      }
    }
  }

  // A real size makes the sum real too.
  raw_exec(h, "DELETE FROM tiles; INSERT INTO tiles VALUES (1, 2, 3, 10, 20, 1.5)");
  // SUM over a REAL value yields REAL, so the total fails the same integer check. The query's
  // expression is reported as the column name.
  auto total = total_cache_bytes(*conn);
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().message, "column 0 (COALESCE(SUM(file_size), 0)) holds REAL, not INTEGER");
}

TEST_F(DbTest, FailuresCarrySqlitesMessage) {
  upsert(1, 1, 1, 1, 1, 1);
  // Compile the cached statements before the table goes away.
  ASSERT_TRUE(get_tile_meta(conn_, {1, 1, 1}).has_value());
  ASSERT_TRUE(list_lru_candidates(conn_, 500).has_value());
  // Dropping the table through the C API leaves the cached statements compiled against it. Each
  // call must then return SQLite's own message.
  raw_exec(conn_.handle(), "DROP TABLE tiles");

  struct Case {
    const char* name;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"get_tile_meta", [&] { return error_of(get_tile_meta(conn_, {1, 1, 1})); }},
      {"touch_accessed", [&] { return error_of(touch_accessed(conn_, {1, 1, 1}, now_secs())); }},
      {"total_cache_bytes", [&] { return error_of(total_cache_bytes(conn_)); }},
      {"list_lru_candidates", [&] { return error_of(list_lru_candidates(conn_, 500)); }},
      {"upsert", [&] { return error_of(conn_.execute(kUpsertTileSql, {1, 1, 1, 1, 1, 1})); }},
      {"delete", [&] { return error_of(conn_.execute(kDeleteTileSql, {1, 1, 1})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), "no such table: tiles");
  }
}

TEST_F(DbTest, ExecuteRejectsAWrongParameterCount) {
  // kDeleteTileSql has three placeholders; two values are refused, with both counts in the
  // message.
  auto r = conn_.execute(kDeleteTileSql, {1, 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "wrong number of parameters: got 2, the statement has 3");
}

TEST_F(DbTest, StatementCacheKeepsLookupsCompiledAndIsBounded) {
  upsert(1, 1, 1, 1, 1, 1);
  sqlite3* h = conn_.handle();
  // Repeating the same four calls must not leave more compiled statements behind than a single
  // round does.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(get_tile_meta(conn_, {1, 1, 1}).has_value());
    ASSERT_TRUE(list_lru_candidates(conn_, 10).has_value());
    ASSERT_TRUE(touch_accessed(conn_, {1, 1, 1}, now_secs()).has_value());
    ASSERT_TRUE(total_cache_bytes(conn_).has_value());
  }
  // Only the three cached statements (lookup, LRU list, touch) stay
  // compiled; the others are discarded.
  EXPECT_EQ(live_statements(h), 3);

  for (int i = 0; i < 40; ++i) {
    // With forty distinct texts, the live count ends at the cache capacity, so entries beyond it
    // are finalized rather than kept.
    auto s = conn_.prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }
  EXPECT_EQ(live_statements(h), static_cast<int>(Connection::kStatementCacheCapacity));

  // A statement handed back is reset: the next lookup binds afresh.
  upsert(2, 2, 2, 5, 6, 7);
  // Two lookups in a row reuse one cached statement. The second finding 2/2/2 with size 7 shows
  // that the first key's binding did not linger.
  auto a = get_tile_meta(conn_, {1, 1, 1});
  auto b = get_tile_meta(conn_, {2, 2, 2});
  ASSERT_TRUE(a.has_value() && a->has_value() && b.has_value() && b->has_value());
  EXPECT_EQ((*a)->x, 1u);
  EXPECT_EQ((*b)->file_size, 7);
}

TEST(LazyConnectionTest, EachOpenIsSetUpAndAFailedSetUpOpensAgain) {
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  ASSERT_TRUE(open_db(path).has_value());
  int opens = 0;
  int long_logs = 0;
  // refuse makes the first set-up fail, to show that a failed set-up leaves no connection behind
  // to reuse.
  bool refuse = true;
  LazyConnection lazy(path, [&](Connection& c) -> Result<void> {
    ++opens;
    if (refuse) return fail("set-up refused");
    // The hook replaces SQLite's own checkpoint at the end of a commit and
    // may checkpoint the connection it is on: the one kept.
    c.on_long_log(8, [&] {
      ++long_logs;
      EXPECT_TRUE(checkpoint_passive(c).has_value());
    });
    return {};
  });
  auto insert = [&](std::int64_t x) {
    // Every insert goes through run, which opens and sets up a connection when it has none kept.
    return lazy.run([&](Connection& c) { return c.execute(kUpsertTileSql, {1, x, 0, 1, 1, 100}); });
  };
  // The refused set-up's error comes back from run unchanged.
  auto refused = insert(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "set-up refused");
  refuse = false;
  // Some 700 pages of log (SQLite's own threshold is 1000), copied and
  // started over every 8 or so.
  for (std::int64_t x = 0; x < 200; ++x) ASSERT_TRUE(insert(x).has_value());
  EXPECT_EQ(opens, 2);  // kept after the open whose set-up succeeded
  EXPECT_GT(long_logs, 10);
  // Without the hook's checkpoints the log would hold all of them.
  constexpr std::uintmax_t kFrame = 4096 + 24;
  // Each WAL frame is a 24-byte header plus one 4096-byte page. A log under 50 frames means it was
  // restarted long before 200 commits could pile up.
  EXPECT_LT(fs::file_size(path + "-wal"), 50 * kFrame);
}

TEST(WalIndexTest, TheHeaderMovesWithEveryCommitAndIsAbsentWithoutAWalIndex) {
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  auto conn = open_db(path);
  ASSERT_TRUE(conn.has_value()) << error_of(conn);
  // The pointer is into the connection's wal-index memory; volatile makes every read below go to
  // that memory.
  const volatile unsigned char* header = wal_index_header(*conn);
  ASSERT_NE(header, nullptr);
  // Asking for the header again must open no new descriptor.
  const int fds = open_fd_count();
  EXPECT_EQ(wal_index_header(*conn), header);  // SQLite's own mapping, handed out again
  EXPECT_EQ(open_fd_count(), fds);
  // Snapshots the header bytes so each step can compare before and after.
  auto copy = [&] {
    std::string out(kWalIndexHeaderBytes, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(header[i]);
    return out;
  };

  // A second connection to the same file shares the wal-index, so its commits show in this header
  // too.
  auto other = open_existing_db(path);
  ASSERT_TRUE(other.has_value()) << error_of(other);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  // Reads on either connection leave the header as it was, and a commit on either changes it.
  const Step steps[] = {
      {"a read elsewhere", [&] { ASSERT_TRUE(count_tiles(*other, {}).has_value()); }, false},
      {"a commit elsewhere", [&] { ASSERT_TRUE(upsert_tile(*other, {1, 0, 0}, 1, 1, 1).has_value()); }, true},
      {"a read here", [&] { ASSERT_TRUE(get_tile_meta(*conn, {1, 0, 0}).has_value()); }, false},
      {"a commit here", [&] { ASSERT_TRUE(delete_tile(*conn, {1, 0, 0}).has_value()); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = copy();
    step.act();
    EXPECT_EQ(copy() != before, step.moves);
  }

  // Without a wal-index to read there is no header, and nothing changes.
  struct Absent {
    const char* name;
    const char* path;
    const char* sql;
  };
  // These databases lack a shared-memory wal-index: one in memory, a file switched to the rollback
  // journal, and a WAL file in exclusive locking mode.
  const Absent absent[] = {
      {"in memory", ":memory:", ""},
      {"rollback journal", "delete.db", "PRAGMA journal_mode=DELETE"},
      {"exclusive locking", "exclusive.db", "PRAGMA locking_mode=EXCLUSIVE"},
  };
  for (const Absent& a : absent) {
    SCOPED_TRACE(a.name);
    // Only the in-memory name is passed as is; the others become files in the temporary directory.
    auto c = open_db(a.path == std::string(":memory:") ? a.path : (dir.path() / a.path).string());
    ASSERT_TRUE(c.has_value()) << error_of(c);
    // The in-memory case runs an empty batch, which must still succeed.
    ASSERT_TRUE(c->execute_batch(a.sql).has_value());
    EXPECT_EQ(wal_index_header(*c), nullptr);
    // Queries keep working with the header absent.
    EXPECT_TRUE(count_tiles(*c, {}).has_value());
  }
}

TEST(SharedReadTest, AReadOlderThanItsReuseTimeNoLongerHoldsCheckpointsBack) {
  // While the read stays open, the log cannot be truncated: a TRUNCATE
  // checkpoint from elsewhere reports itself blocked (its first column, 1).
  // Past kReadReuse the read is begun afresh, on the checkpointed database,
  // and the checkpoint gets through.
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  auto conn = open_db(path);
  ASSERT_TRUE(conn.has_value()) << error_of(conn);
  // A steady_clock value advanced by hand, so the read's age is set exactly instead of waited for.
  auto now = std::chrono::steady_clock::time_point{};
  SharedRead read(*conn, [&] { return now; });
  ASSERT_TRUE(read.watching());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // A commit from a plain C API connection, so the log holds frames that a TRUNCATE checkpoint
  // would have to copy back.
  raw_exec(other, "INSERT INTO tiles VALUES (1, 0, 0, 5, 5, 5)");
  auto lookup = [&] {
    read.begin();
    auto row = get_tile_meta(*conn, {1, 0, 0});
    ASSERT_TRUE(row.has_value() && row->has_value()) << error_of(row);
  };
  lookup();
  lookup();  // the header held still since the previous lookup: a read begins
  ASSERT_TRUE(conn->in_transaction());
  const std::string truncate = "PRAGMA wal_checkpoint(TRUNCATE)";
  EXPECT_EQ(query_text(other, truncate), "1");

  // At half the reuse time the read is still reused, and the checkpoint stays blocked.
  now += SharedRead::kReadReuse / 2;
  lookup();
  EXPECT_EQ(query_text(other, truncate), "1");

  // Now 1.5 times kReadReuse has passed since the read began, so the lookup starts a fresh one.
  // The checkpoint gets through and the log shrinks to zero bytes, even though a read is open
  // again.
  now += SharedRead::kReadReuse;
  lookup();
  EXPECT_TRUE(conn->in_transaction());
  EXPECT_EQ(query_text(other, truncate), "0");
  EXPECT_EQ(fs::file_size(path + "-wal"), 0u);

  // end closes the read transaction the lookups left open.
  read.end();
  EXPECT_FALSE(conn->in_transaction());
  sqlite3_close(other);
}

TEST(ClockTest, SecondsSinceEpochDropFractionsAndClampAtZero) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  struct Case {
    const char* name;
    system_clock::time_point t;
    std::int64_t secs;
  };
  // Fractions are dropped, so 1999 ms gives 1 s. Any time before the epoch, half a second or a
  // year, gives 0 rather than a negative count.
  const Case cases[] = {
      {"epoch", epoch, 0},
      {"1.999 s", epoch + milliseconds(1999), 1},
      {"half a second before", epoch - milliseconds(500), 0},
      {"a year before", epoch - std::chrono::hours(24 * 365), 0},
      {"2025-03-01T08:05:42.031Z", epoch + milliseconds(1740816342031), 1740816342},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secs_since_epoch(c.t), c.secs);
  }
  // now_secs is compared with the C wall clock, with 2 s allowed for the second ticking over
  // between the two reads.
  const std::int64_t wall = std::time(nullptr);
  EXPECT_LE(std::abs(now_secs() - wall), 2);
}

}  // namespace
}  // namespace gravlin::db
