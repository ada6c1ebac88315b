#include "db/db.hpp"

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

#include "db/shared_read.hpp"
#include "other_process.hpp"
#include "temp_dir.hpp"
#include "util/clock.hpp"

namespace gravlin::db {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Counts this process's open descriptors by listing /proc/self/fd, so it works only where procfs
// exists. Tests compare the count before and after a call to show the call left nothing open. The
// iterator's own descriptor is in both counts, so the difference stays exact.
int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs SQL through the C API directly, as another tool would.
void raw_exec(sqlite3* h, const std::string& sql) {
  char* msg = nullptr;
  // A failure is recorded as a non-fatal expectation carrying the SQL and SQLite's message, and
  // the test goes on.
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
  // SQLite allocates msg only when there is an error message; sqlite3_free on a null pointer does
  // nothing, so this line is right on both paths.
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
  return r.has_value() ? "<ok>" : r.error().message;
}

// Walks every statement still prepared on the handle with sqlite3_next_stmt. The tests use it to
// see which statements the connection keeps compiled rather than finalizing them.
int live_statements(sqlite3* h) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s; s = sqlite3_next_stmt(h, s)) ++n;
  return n;
}

// Gives each test its own database in a temporary directory. Members are destroyed in reverse
// order, so conn_ closes before path_ and dir_ go away. path_ is built from dir_, so dir_ has to
// be declared first.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_db(path_);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    // A fatal failure here makes gtest skip the test body, so every test body can assume conn_ is
    // open.
    conn_ = std::move(*c);
  }

  // The arguments bind to ?1 to ?6 of kUpsertTileSql in the order z, x, y, fetched_at,
  // last_accessed_at, file_size. The ASSERT returns only from this helper, not from the calling
  // test.
  void upsert(std::int64_t z, std::int64_t x, std::int64_t y, std::int64_t fetched,
              std::int64_t accessed, std::int64_t size) {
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
  EXPECT_EQ(kUpsertTileSql,
            "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)\n"
            "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
            "         ON CONFLICT(z, x, y) DO UPDATE SET\n"
            "             fetched_at       = excluded.fetched_at,\n"
            "             last_accessed_at = excluded.last_accessed_at,\n"
            "             file_size        = excluded.file_size");
  // A delete is keyed by the full primary key, so one call removes at most one row.
  EXPECT_EQ(kDeleteTileSql, "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3");
}

// Neither a nor b exists beforehand, so open_db has to create the parent directories. The inner
// scope closes the first connection before the reopen, so the row read back must have reached the
// file.
TEST(DbOpenTest, CreatesDirectoriesFileTableAndIndexesAndReopenKeepsRows) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "meta.db";
  {
    auto conn = open_db(path.string());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_TRUE(fs::is_regular_file(path));
    sqlite3* h = conn->handle();
    std::set<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master", -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    // The table, its two indexes and SQLite's own index of the primary key:
    // nothing else, so that every program that reads or writes the file
    // meets exactly these.
    EXPECT_EQ(names, (std::set<std::string>{"tiles", "idx_tiles_lru", "idx_tiles_fetched",
                                            "sqlite_autoindex_tiles_1"}));
    ASSERT_TRUE(conn->execute(kUpsertTileSql, {3, 5, 12, 100, 200, 42}).has_value());
  }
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
  // journal_mode reports the mode name in lowercase, and busy_timeout is in milliseconds.
  EXPECT_EQ(query_text(h, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(h, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(query_text(h, "PRAGMA busy_timeout"), "5000");
  // No per-connection mutex: the layer's lock serialises use.
  EXPECT_EQ(sqlite3_db_mutex(h), nullptr);
  // Extended result codes: a duplicate key reports the precise code.
  upsert(1, 1, 1, 1, 1, 1);
  // This plain INSERT has no ON CONFLICT clause, so it collides with the row just upserted.
  // sqlite3_errcode returns SQLITE_CONSTRAINT_PRIMARYKEY, rather than the bare SQLITE_CONSTRAINT,
  // only because extended result codes are switched on for the connection.
  EXPECT_NE(sqlite3_exec(h, "INSERT INTO tiles VALUES (1, 1, 1, 1, 1, 1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_errcode(h), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(DbOpenTest, FailuresReturnTheCauseAndLeaveNothingOpen) {
  TempDir dir;
  dir.write("plain", "not a directory");
  dir.write("garbage/meta.db", std::string(4096, 'x'));
  fs::create_directories(dir.path() / "dir-as-db" / "meta.db");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // Two cases fail while creating directories: a file where a directory must be made gives EEXIST,
  // and a file further up gives ENOTDIR. The other two fail inside SQLite: 4096 bytes of 'x' are
  // not a database, and a directory cannot be opened as one. Each message is compared exactly.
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
    const int fds_before = open_fd_count();
    auto conn = open_db(c.path);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message, c.message);
    // An unchanged descriptor count shows that a failed open closes everything it had opened along
    // the way.
    EXPECT_EQ(open_fd_count(), fds_before);
  }
}

// A missing tile is a success holding an empty optional, not an error.
TEST_F(DbTest, EmptyTableHasNoRowsAndTouchCreatesNone) {
  auto missing = get_tile_meta(conn_, {1, 2, 3});
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  // Touching a key that has no row succeeds and inserts nothing, as the zero total and empty LRU
  // list that follow show.
  ASSERT_TRUE(touch_accessed(conn_, {1, 2, 3}, now_secs()).has_value());
  auto total = total_cache_bytes(conn_);
  ASSERT_TRUE(total.has_value()) << total.error().message;
  EXPECT_EQ(*total, 0);
  auto rows = list_lru_candidates(conn_, 500);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_TRUE(rows->empty());
}

// The second upsert hits the same key and replaces all three non-key columns.
TEST_F(DbTest, UpsertTwiceKeepsOneRowWithTheSecondValues) {
  upsert(4, 7, 9, 100, 150, 1000);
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
  // touch_accessed takes the time as an argument. Reading the clock before and after brackets the
  // value written, which stays correct even if a second boundary passes in between.
  const std::int64_t before = now_secs();
  ASSERT_TRUE(touch_accessed(conn_, {2, 3, 4}, now_secs()).has_value());
  const std::int64_t after = now_secs();
  auto row = get_tile_meta(conn_, {2, 3, 4});
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_GE((*row)->last_accessed_at, before);
  EXPECT_LE((*row)->last_accessed_at, after);
  EXPECT_EQ((*row)->fetched_at, 100);
  EXPECT_EQ((*row)->file_size, 7);
}

TEST_F(DbTest, LruCandidatesComeOldestAccessFirstUpToTheLimit) {
  // The access times 30, 10 and 20 for x = 0, 1, 2 give the order x = 1, 2, 0. The sizes 100 + 200
  // + 400 give the total of 700. A limit of 0 returns no rows.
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
  for (const Case& c : {Case{500, {1, 2, 0}}, Case{2, {1, 2}}, Case{1, {1}}, Case{0, {}}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    auto rows = list_lru_candidates(conn_, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::uint32_t> xs;
    for (const auto& r : *rows) xs.push_back(r.x);
    EXPECT_EQ(xs, c.xs);
  }
}

// Keys are stored as 64-bit integers, but TileMeta keeps z in 8 bits and x and y in 32 bits, and
// reads keep only the low bits. Worked through: 300 = 256 + 44 gives 44, and -1 gives 255 and
// 4294967295. 2^32 gives 0, 511 gives 255, 2^32 + 7 gives 7, and 2^33 - 1 gives 4294967295.
TEST_F(DbTest, CoordinatesAreNarrowedToTheirLowBits) {
  upsert(255, 4294967295, 4294967295, 1, 1, 1);
  auto row = get_tile_meta(conn_, {255, 4294967295u, 4294967295u});
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->z, 255);
  EXPECT_EQ((*row)->x, 4294967295u);
  EXPECT_EQ((*row)->y, 4294967295u);
  // Each case clears the table first, so list_lru_candidates sees exactly the one row that case
  // inserted.
  raw_exec(conn_.handle(), "DELETE FROM tiles");

  struct Case {
    const char* values;
    std::uint8_t z;
    std::uint32_t x, y;
  };
  const Case cases[] = {
      {"300, 1, 2", 44, 1, 2},
      {"-1, 4294967296, -1", 255, 0, 4294967295u},
      {"511, 4294967303, 8589934591", 255, 7, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // The insert goes through raw_exec so the out-of-range values reach the table unchanged; the
    // last three columns are filled with 5.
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
  RowCursor cursor;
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
    // Nine tiles at z = 2 with fetched_at = 100x + y, so their values are 0, 1, 2, 100, 101, 102,
    // 200, 201 and 202. One more tile is added at z = 3.
    for (int y = 0; y < 3; ++y) upsert(2, x, y, 100 * x + y, 1, 10);
  }
  upsert(3, 0, 0, 5, 1, 10);
  // Stored keys beyond the narrowed range still end every listing.
  raw_exec(conn_.handle(), "INSERT INTO tiles VALUES (300, 1, 2, 5, 5, 5), (300, 1, 1, 5, 5, 5)");
  struct Case {
    const char* name;
    TileFilter filter;
    std::vector<std::string> want;
  };
  // Order follows the stored keys: the z = 300 rows come after z = 3 even though they print as 44.
  // Within them, (300, 1, 1) comes before (300, 1, 2) although it was inserted second. Filters
  // also compare stored values, so max_z = 2 or 19 leaves out z = 300. Only fetched_at 0, 1, 2,
  // 100 and 101 pass the 101 bound.
  const Case cases[] = {
      {"everything", {},
       {"2/0/0", "2/0/1", "2/0/2", "2/1/0", "2/1/1", "2/1/2", "2/2/0", "2/2/1", "2/2/2", "3/0/0", "44/1/1",
        "44/1/2"}},
      {"a block", {.min_z = 2, .max_z = 2, .min_x = 1, .max_x = 2, .min_y = 0, .max_y = 1},
       {"2/1/0", "2/1/1", "2/2/0", "2/2/1"}},
      {"fetched at or before 101", {.max_z = 2, .max_fetched_at = 101}, {"2/0/0", "2/0/1", "2/0/2", "2/1/0", "2/1/1"}},
      {"nothing", {.min_z = 4, .max_z = 19}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each filter is paged with several limits so that page boundaries fall between different
    // rows. Every limit must give the same list, and count_tiles must agree with its length.
    for (std::int64_t limit : {1, 2, 5, 500}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(list_all(conn_, c.filter, limit), c.want);
    }
    auto counted = count_tiles(conn_, c.filter);
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    EXPECT_EQ(counted->tiles, static_cast<std::int64_t>(c.want.size()));
  }
}

TEST_F(DbTest, BulkWritesAndGuardedDeletes) {
  upsert(1, 0, 0, 50, 60, 100);
  upsert(1, 0, 1, 50, 60, 100);
  // Inserting keeps existing rows as they are.
  auto inserted = insert_missing_tiles(conn_, {{1, 0, 0, 7, 7, 7}, {1, 1, 0, 8, 9, 10}, {1, 1, 1, 8, 9, 11}});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(*inserted, 2);
  EXPECT_EQ(get_tile_meta(conn_, {1, 0, 0})->value().file_size, 100);
  EXPECT_EQ(get_tile_meta(conn_, {1, 1, 0})->value().last_accessed_at, 9);

  // A guarded delete happens only while the row still holds what was seen.
  EXPECT_EQ(delete_tile_if_unchanged(conn_, {1, 0, 0}, 49).value(), false);
  EXPECT_TRUE(get_tile_meta(conn_, {1, 0, 0})->has_value());
  EXPECT_EQ(delete_tile_if_unchanged(conn_, {1, 0, 0}, 50).value(), true);
  EXPECT_FALSE(get_tile_meta(conn_, {1, 0, 0})->has_value());

  // Only the key of each TileMeta counts here, and the absent key (9, 9, 9) is not an error.
  // Afterwards only (1, 0, 1) with 100 bytes remains.
  ASSERT_TRUE(delete_tiles(conn_, {{1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {9, 9, 9, 0, 0, 0}}).has_value());
  auto left = count_tiles(conn_, {});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->tiles, 1);
  EXPECT_EQ(left->bytes, 100);

  // The remaining row was fetched at 50. It counts as fresh against 40 but not against 50, so only
  // rows fetched strictly after the given time are fresh.
  auto zooms = summarize_zooms(conn_, 40);
  ASSERT_TRUE(zooms.has_value()) << zooms.error().message;
  ASSERT_EQ(zooms->size(), 1u);
  EXPECT_EQ(zooms->front().z, 1);
  EXPECT_EQ(zooms->front().fresh, 1);
  auto stale = summarize_zooms(conn_, 50);
  EXPECT_EQ(stale->front().fresh, 0);

  // An empty list from quick_check means SQLite reported no problems in the file.
  auto ok = quick_check(conn_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_TRUE(ok->empty());
}

// --- The sum of file_size ---------------------------------------------------------

// What the build before this one added to every database it opened, byte for
// byte: a running total of file_size, kept by triggers.
constexpr std::string_view kEarlierRunningTotalSql =
    "CREATE TABLE IF NOT EXISTS recorded_size (\n"
    "    id    INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    bytes INTEGER NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS recorded_size_insert AFTER INSERT ON tiles BEGIN\n"
    "    UPDATE recorded_size SET bytes = bytes + COALESCE(new.file_size, 0) WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS recorded_size_update AFTER UPDATE OF file_size ON tiles BEGIN\n"
    "    UPDATE recorded_size\n"
    "        SET bytes = bytes - COALESCE(old.file_size, 0) + COALESCE(new.file_size, 0) WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS recorded_size_delete AFTER DELETE ON tiles BEGIN\n"
    "    UPDATE recorded_size SET bytes = bytes - COALESCE(old.file_size, 0) WHERE id = 1;\n"
    "END;";

// The names in sqlite_schema, sorted.
std::set<std::string> schema_names(sqlite3* h) {
  // Indexes and triggers are listed as well as tables, so the number of names shows whether any
  // extra objects remain.
  std::set<std::string> names;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT name FROM sqlite_schema", -1, &stmt, nullptr), SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  return names;
}

// Commits in a write-ahead log: the frames that end a transaction (their
// header's second word, the database size after the commit, is not 0).
int commits_in_log(const fs::path& wal) {
  // Parses the WAL file format: a 32-byte header whose word at offset 8 is the page size, then
  // frames of a 24-byte header plus one page. word reads big-endian. With 4096-byte pages the loop
  // steps 4120 bytes, and a partial frame at the end is not counted. A log shorter than its header
  // counts as 0.
  const std::string log = test::read_file(wal);
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(log[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(log[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(log[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(log[at + 3]));
  };
  if (log.size() < 32) return 0;
  const std::size_t page = word(8);
  int commits = 0;
  for (std::size_t at = 32; at + 24 + page <= log.size(); at += 24 + page) {
    if (word(at + 4) != 0) ++commits;
  }
  return commits;
}

TEST(DbOpenTest, AnEarlierBuildsRunningTotalIsDroppedInOneTransaction) {
  TempDir dir;
  const fs::path path = dir.path() / "meta.db";
  {
    // As the earlier build left it: its rows, table, triggers and total.
    sqlite3* h = nullptr;
    // The file is built through the raw C API, so open_db first meets it with the running-total
    // objects already in place.
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    raw_exec(h, "PRAGMA journal_mode=WAL; PRAGMA recursive_triggers=ON;");
    raw_exec(h, std::string(kSchemaSql));
    raw_exec(h, std::string(kEarlierRunningTotalSql));
    raw_exec(h, "INSERT INTO recorded_size VALUES (1, 0)");
    raw_exec(h, "INSERT INTO tiles VALUES (1, 0, 0, 1, 1, 1000), (1, 1, 0, 1, 1, 234), (1, 1, 1, 1, 1, 0)");
    EXPECT_EQ(query_text(h, "SELECT bytes FROM recorded_size"), "1234");
    // Eight names: tiles, its two indexes, the primary-key autoindex, recorded_size and the three
    // triggers. The inserted sizes 1000 + 234 + 0 give the total of 1234.
    EXPECT_EQ(schema_names(h).size(), 8u);
    sqlite3_close(h);  // the last connection: the log is copied and removed
  }
  // With the write-ahead log gone, whatever log exists after open_db holds only the commits that
  // open_db made.
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));
  auto conn = open_db(path.string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(schema_names(conn->handle()),
            (std::set<std::string>{"tiles", "idx_tiles_lru", "idx_tiles_fetched", "sqlite_autoindex_tiles_1"}));
  // Table and triggers went in one commit, the only one of the open.
  EXPECT_EQ(commits_in_log(path.string() + "-wal"), 1);
  // Dropping the extra objects leaves the rows as they were: three of them, 1234 bytes in all.
  EXPECT_EQ(query_text(conn->handle(), "SELECT COUNT(*) || ' ' || SUM(file_size) FROM tiles"), "3 1234");
  auto former = former_objects(*conn);
  ASSERT_TRUE(former.has_value()) << former.error().message;
  EXPECT_TRUE(former->empty());
  // Opened again, there is nothing to drop and nothing is written.
  auto again = open_db(path.string());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Still one commit in the log, so the second open found nothing to drop and wrote nothing.
  EXPECT_EQ(commits_in_log(path.string() + "-wal"), 1);
  EXPECT_EQ(schema_names(again->handle()).size(), 4u);
}

// former_objects matches the running-total objects by name and returns the ones present, sorted.
// Here one trigger is already gone, and dropping the rest must still work. Calling drop again when
// nothing is left is not an error.
TEST(DbOpenTest, FormerObjectsAreFoundByNameAndDroppedWhateverIsLeftOfThem) {
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  auto conn = open_db(path);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  // Half of what the earlier build made (a trigger dropped by hand).
  raw_exec(conn->handle(), std::string(kEarlierRunningTotalSql));
  raw_exec(conn->handle(), "DROP TRIGGER recorded_size_update");
  auto former = former_objects(*conn);
  ASSERT_TRUE(former.has_value()) << former.error().message;
  EXPECT_EQ(*former, (std::vector<std::string>{"recorded_size", "recorded_size_delete", "recorded_size_insert"}));
  ASSERT_TRUE(drop_former_objects(*conn).has_value());
  EXPECT_TRUE(former_objects(*conn)->empty());
  EXPECT_EQ(schema_names(conn->handle()).size(), 4u);
  ASSERT_TRUE(drop_former_objects(*conn).has_value());  // none there: no error
}

// The steps run in order on shared rows. After the own delete, (1, 1, 0) is the row the other
// connection touches. At the last step, the only row at zoom 2 or above is (2, 0, 0) with 5 bytes,
// which matches the purge output exactly. A rollback commits nothing and a checkpoint changes no
// rows, so neither moves the version.
TEST(DataVersionTest, MovesForTheCommitsOfEveryOtherConnectionAndNotForItsOwn) {
  // FileSizeTotal leans on this: the layer's own writes all go through one
  // connection, and any other writer (the request path's connection,
  // gravlin-cache, sqlite3) must show.
  TempDir dir;
  const fs::path cache = dir.path() / "cache";
  const std::string path = (cache / "osm" / "meta.db").string();
  auto own = open_db(path);
  ASSERT_TRUE(own.has_value()) << own.error().message;
  auto other = open_existing_db(path);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  auto version = [&] {
    auto v = data_version(*own);
    EXPECT_TRUE(v.has_value()) << v.error().message;
    // A failed read gives -1, which counts as a change and so also fails the step's check.
    return v.value_or(-1);
  };
  const std::vector<TileMeta> rows = {{1, 0, 0, 1, 1, 10}, {1, 1, 0, 1, 1, 20}};
  struct Step {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  const Step steps[] = {
      {"own upsert", [&] { ASSERT_TRUE(upsert_tile(*own, {2, 0, 0}, 1, 1, 5).has_value()); }, false},
      {"own transaction", [&] { ASSERT_TRUE(upsert_tiles(*own, rows).has_value()); }, false},
      {"own delete", [&] { ASSERT_TRUE(delete_tiles(*own, {rows[0]}).has_value()); }, false},
      {"own checkpoint", [&] { ASSERT_TRUE(checkpoint_passive(*own).has_value()); }, false},
      {"another connection reads", [&] { ASSERT_TRUE(total_cache_bytes(*other).has_value()); }, false},
      {"another connection's read transaction",
       [&] {
         ASSERT_TRUE(begin_read(*other).has_value());
         ASSERT_TRUE(get_tile_meta(*other, {1, 1, 0}).has_value());
         ASSERT_TRUE(end_read(*other).has_value());
       },
       false},
      {"another connection rolls back", [&] { raw_exec(other->handle(), "BEGIN; DELETE FROM tiles; ROLLBACK"); },
       false},
      {"another connection of this process writes",
       [&] { ASSERT_TRUE(touch_accessed(*other, {1, 1, 0}, 9).has_value()); }, true},
      {"another process reads",
       [&] {
         const auto r = test::cache_tool_on(cache, "osm", {"stats"});
         ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
       },
       false},
      {"another process writes",
       [&] {
         const auto r = test::cache_tool_on(cache, "osm", {"purge", "--min-zoom", "2"});
         ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
         ASSERT_EQ(r.out, "Layer 'osm': deleted 1 tiles (5 B recorded)\n");
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::int64_t before = version();
    step.act();
    EXPECT_EQ(version() != before, step.moves);
  }
}

// The fixture starts with one 100-byte row. Traced: inserts add 30 and 7 for 137; replacing 100
// with 40 gives 77; the delete removes 30 for 47. Another connection's insert of 500 forces a
// second full sum at 547; the own replace of 500 with 50 gives 97; the other delete forces a third
// sum back to 47.
TEST_F(DbTest, FileSizeTotalSumsOnceThenFollowsItsOwnWritesUntilAnotherConnectionWrites) {
  auto other = open_existing_db(path_);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  upsert(1, 0, 0, 1, 1, 100);
  FileSizeTotal total;
  // Each step's write, reported as the layer reports its own.
  auto own = [&](SizeChange change) { total.add(change); };
  struct Step {
    const char* name;
    std::function<void()> write;
    std::uint64_t sums;  // after the step's read
  };
  const Step steps[] = {
      {"first read", [] {}, 1},
      {"own inserts", [&] { own(upsert_tiles(conn_, std::vector<TileMeta>{{1, 1, 0, 1, 1, 30}, {1, 2, 0, 1, 1, 7}}).value()); }, 1},
      {"own replaces a size", [&] { own(upsert_tiles(conn_, std::vector<TileMeta>{{1, 0, 0, 2, 2, 40}}).value()); }, 1},
      {"own deletes, one row already gone",
       [&] { own(delete_tiles(conn_, {{1, 1, 0, 0, 0, 0}, {9, 9, 9, 0, 0, 0}}).value()); }, 1},
      {"nothing written", [] {}, 1},
      {"another connection inserts", [&] { raw_exec(other->handle(), "INSERT INTO tiles VALUES (3, 0, 0, 1, 1, 500)"); },
       2},
      {"own write after the new sum", [&] { own(upsert_tiles(conn_, std::vector<TileMeta>{{3, 0, 0, 3, 3, 50}}).value()); },
       2},
      {"another connection deletes", [&] { raw_exec(other->handle(), "DELETE FROM tiles WHERE z = 3"); }, 3},
      {"own write over a size that is no integer: the change is unknown",
       [&] {
         // This UPDATE runs on the layer's own connection but is never reported to total. The
         // following upsert then finds a non-integer old size and returns an empty change, which
         // forces the fourth full sum: 40 + 8 = 48.
         raw_exec(conn_.handle(), "UPDATE tiles SET file_size = 'big' WHERE x = 2");
         const SizeChange change = upsert_tiles(conn_, std::vector<TileMeta>{{1, 2, 0, 4, 4, 8}}).value();
         EXPECT_FALSE(change.has_value());
         own(change);
       },
       4},
      {"forgotten", [&] { total.forget(); }, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    auto read = total.read(conn_);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Every step must agree with a fresh SUM, whether the value came from a full sum or was
    // followed through reported changes.
    EXPECT_EQ(*read, total_cache_bytes(conn_).value());
    EXPECT_EQ(total.sums(), step.sums);
  }
  EXPECT_EQ(total_cache_bytes(conn_).value(), 48);
}

TEST(DbTypeTest, ColumnsHoldingNonIntegersMakeReadsFail) {
  // A table made by another tool without types or NOT NULL, so every kind
  // of value can be stored; open_db keeps it as it is.
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    // Columns declared without types accept any value unchanged, so the reading code is the only
    // thing that can reject one.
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
  const Value values[] = {{"NULL", "NULL"}, {"1.5", "REAL"}, {"'abc'", "TEXT"}, {"x'00'", "BLOB"}};
  for (int col = 0; col < 6; ++col) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(columns[col]) + " = " + v.sql);
      raw_exec(h, "DELETE FROM tiles");
      std::string row[] = {"1", "2", "3", "10", "20", "30"};
      row[col] = v.sql;
      raw_exec(h, "INSERT INTO tiles VALUES (" + row[0] + "," + row[1] + "," + row[2] + "," +
                      row[3] + "," + row[4] + "," + row[5] + ")");
      // The message names the column index, the column name and SQLite's storage type. For
      // example, 1.5 in file_size gives "column 5 (file_size) holds REAL, not INTEGER".
      const std::string expected =
          "column " + std::to_string(col) + " (" + columns[col] + ") holds " + v.type +
          ", not INTEGER";

      auto list = list_lru_candidates(*conn, 500);
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message, expected);
      // A non-integer value in a key column no longer equals the bound key, so the lookup simply
      // misses instead of failing.
      if (col >= 3) {  // with a bad key column the lookup finds no row at all
        auto one = get_tile_meta(*conn, {1, 2, 3});
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().message, expected);
      }
    }
  }

  // A real size makes the sum real too.
  raw_exec(h, "DELETE FROM tiles; INSERT INTO tiles VALUES (1, 2, 3, 10, 20, 1.5)");
  auto total = total_cache_bytes(*conn);
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().message, "column 0 (COALESCE(SUM(file_size), 0)) holds REAL, not INTEGER");
}

TEST_F(DbTest, FailuresCarrySqlitesMessage) {
  upsert(1, 1, 1, 1, 1, 1);
  // Compile the cached statements before the table goes away.
  ASSERT_TRUE(get_tile_meta(conn_, {1, 1, 1}).has_value());
  ASSERT_TRUE(list_lru_candidates(conn_, 500).has_value());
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

TEST_F(DbTest, StatementsBindAndReadEveryKindOfValueAndRunAgain) {
  // Bound, stored and read back as they are: an empty text or blob is an
  // empty value, not NULL, and bytes after a NUL are kept.
  ASSERT_TRUE(conn_.execute_batch("CREATE TABLE v (value)").has_value());
  // One prepared statement is reused for every case below.
  auto insert = conn_.prepare("INSERT INTO v VALUES (?1)");
  ASSERT_TRUE(insert.has_value()) << error_of(insert);
  using Type = Statement::Type;
  struct Case {
    const char* name;
    std::function<Result<void>(Statement&)> bind;
    Type type;
    std::string bytes;
  };
  const std::string with_nul("a\0b", 3);
  const Case cases[] = {
      {"integer", [](Statement& s) { return s.bind_int64(1, -42); }, Type::Integer, "-42"},
      {"text", [](Statement& s) { return s.bind_text(1, "caf\xc3\xa9"); }, Type::Text, "caf\xc3\xa9"},
      {"empty text", [](Statement& s) { return s.bind_text(1, {}); }, Type::Text, ""},
      {"blob", [&](Statement& s) { return s.bind_blob(1, with_nul); }, Type::Blob, with_nul},
      {"empty blob", [](Statement& s) { return s.bind_blob(1, {}); }, Type::Blob, ""},
      {"nothing bound", [](Statement&) { return Result<void>{}; }, Type::Null, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn_.execute_batch("DELETE FROM v").has_value());
    // The same statement for every case: run() leaves it reset, with no
    // binding left over from the case before.
    ASSERT_TRUE(c.bind(*insert).has_value());
    auto ran = insert->run();
    ASSERT_TRUE(ran.has_value()) << error_of(ran);
    auto read = conn_.prepare("SELECT value, typeof(value) FROM v");
    ASSERT_TRUE(read.has_value()) << error_of(read);
    auto row = read->step();
    ASSERT_TRUE(row.has_value() && *row) << error_of(row);
    EXPECT_EQ(read->column_type(0), c.type) << read->column_text(1);
    EXPECT_EQ(read->column_bytes(0), c.bytes);
    // The table holds exactly one row after each case, so a second step finds no row and returns
    // false.
    EXPECT_EQ(read->step().value(), false);
  }

  // A run that fails leaves the statement reset as well: it runs again.
  ASSERT_TRUE(conn_.execute_batch("CREATE UNIQUE INDEX one_each ON v (value)").has_value());
  ASSERT_TRUE(insert->bind_int64(1, 7).has_value());
  ASSERT_TRUE(insert->run().has_value());
  ASSERT_TRUE(insert->bind_int64(1, 7).has_value());
  auto twice = insert->run();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "UNIQUE constraint failed: v.value");
  ASSERT_TRUE(insert->bind_int64(1, 8).has_value());
  EXPECT_TRUE(insert->run().has_value());

  // Binding to a parameter the statement does not have is SQLite's error.
  auto out_of_range = insert->bind_text(2, "x");
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().message, "column index out of range");
}

TEST_F(DbTest, ExecuteRejectsAWrongParameterCount) {
  // kDeleteTileSql has three parameters. The count is checked before anything runs, and the
  // message gives both numbers.
  auto r = conn_.execute(kDeleteTileSql, {1, 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "wrong number of parameters: got 2, the statement has 3");
}

TEST_F(DbTest, StatementCacheKeepsLookupsCompiledAndIsBounded) {
  upsert(1, 1, 1, 1, 1, 1);
  sqlite3* h = conn_.handle();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(get_tile_meta(conn_, {1, 1, 1}).has_value());
    ASSERT_TRUE(list_lru_candidates(conn_, 10).has_value());
    ASSERT_TRUE(touch_accessed(conn_, {1, 1, 1}, now_secs()).has_value());
    ASSERT_TRUE(total_cache_bytes(conn_).has_value());
  }
  // Only the three cached statements (lookup, LRU list, touch) stay
  // compiled; the others are discarded.
  EXPECT_EQ(live_statements(h), 3);

  // Forty distinct texts go through prepare_cached. The number still compiled equals the capacity,
  // which shows the cache finalizes what it drops rather than leaking it.
  for (int i = 0; i < 40; ++i) {
    auto s = conn_.prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }
  EXPECT_EQ(live_statements(h), static_cast<int>(Connection::kStatementCacheCapacity));

  // A statement handed back is reset: the next lookup binds afresh.
  upsert(2, 2, 2, 5, 6, 7);
  // The lookup may be compiled again after those evictions. Two different keys in a row show that
  // no binding from the first call carries over to the second.
  auto a = get_tile_meta(conn_, {1, 1, 1});
  auto b = get_tile_meta(conn_, {2, 2, 2});
  ASSERT_TRUE(a.has_value() && a->has_value() && b.has_value() && b->has_value());
  EXPECT_EQ((*a)->x, 1u);
  EXPECT_EQ((*b)->file_size, 7);
}

TEST(LazyConnectionTest, EachOpenIsSetUpAndAFailedSetUpOpensAgain) {
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  // The database file is created first, so LazyConnection only ever reopens an existing file.
  ASSERT_TRUE(open_db(path).has_value());
  int opens = 0;
  int long_logs = 0;
  bool refuse = true;
  // The hook runs after each open. A failed hook returns its error from run() and keeps no
  // connection, so the next run opens again; opens == 2 confirms exactly one retry.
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
    return lazy.run([&](Connection& c) { return c.execute(kUpsertTileSql, {1, x, 0, 1, 1, 100}); });
  };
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
  // A passive checkpoint lets later commits reuse the start of the log, so the file stays under 50
  // frames of 4096 + 24 bytes, that is 206000 bytes.
  EXPECT_LT(fs::file_size(path + "-wal"), 50 * kFrame);
}

TEST(WalIndexTest, TheHeaderMovesWithEveryCommitAndIsAbsentWithoutAWalIndex) {
  TempDir dir;
  const std::string path = (dir.path() / "meta.db").string();
  auto conn = open_db(path);
  ASSERT_TRUE(conn.has_value()) << error_of(conn);
  // The pointer is read through volatile because other connections' commits rewrite this memory
  // without this code doing anything.
  const volatile unsigned char* header = wal_index_header(*conn);
  ASSERT_NE(header, nullptr);
  const int fds = open_fd_count();
  EXPECT_EQ(wal_index_header(*conn), header);  // SQLite's own mapping, handed out again
  EXPECT_EQ(open_fd_count(), fds);
  auto copy = [&] {
    // Copies the header byte by byte into a string, so that a snapshot before a step can be
    // compared with one after it.
    std::string out(kWalIndexHeaderBytes, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(header[i]);
    return out;
  };

  auto other = open_existing_db(path);
  ASSERT_TRUE(other.has_value()) << error_of(other);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  // Reads leave the header alone, and commits change it whichever connection makes them.
  const Step steps[] = {
      {"a read elsewhere", [&] { ASSERT_TRUE(count_tiles(*other, {}).has_value()); }, false},
      {"a commit elsewhere", [&] { ASSERT_TRUE(upsert_tile(*other, {1, 0, 0}, 1, 1, 1).has_value()); }, true},
      {"a read here", [&] { ASSERT_TRUE(get_tile_meta(*conn, {1, 0, 0}).has_value()); }, false},
      {"a commit here", [&] { ASSERT_TRUE(conn->execute(kDeleteTileSql, {1, 0, 0}).has_value()); }, true},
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
  const Absent absent[] = {
      {"in memory", ":memory:", ""},
      {"rollback journal", "delete.db", "PRAGMA journal_mode=DELETE"},
      {"exclusive locking", "exclusive.db", "PRAGMA locking_mode=EXCLUSIVE"},
  };
  for (const Absent& a : absent) {
    SCOPED_TRACE(a.name);
    // ":memory:" is passed through unchanged; the other paths are placed in the temporary
    // directory. The empty SQL of the in-memory case runs as an empty batch.
    auto c = open_db(a.path == std::string(":memory:") ? a.path : (dir.path() / a.path).string());
    ASSERT_TRUE(c.has_value()) << error_of(c);
    ASSERT_TRUE(c->execute_batch(a.sql).has_value());
    EXPECT_EQ(wal_index_header(*c), nullptr);
    // Queries still work with no header available.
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
  // The clock is injected and starts at the default time point. It moves only when the test adds
  // to now, so reuse decisions do not depend on real time.
  auto now = std::chrono::steady_clock::time_point{};
  SharedRead read(*conn, [&] { return now; });
  ASSERT_TRUE(read.watching());

  sqlite3* other = nullptr;
  // The second connection is opened without SQLITE_OPEN_CREATE; the database already exists from
  // open_db. Its insert puts frames into the log for the checkpoint to copy.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  raw_exec(other, "INSERT INTO tiles VALUES (1, 0, 0, 5, 5, 5)");
  auto lookup = [&] {
    read.begin();
    auto row = get_tile_meta(*conn, {1, 0, 0});
    ASSERT_TRUE(row.has_value() && row->has_value()) << error_of(row);
  };
  lookup();
  lookup();  // the header held still since the previous lookup: a read begins
  ASSERT_TRUE(conn->transaction_open());
  const std::string truncate = "PRAGMA wal_checkpoint(TRUNCATE)";
  // Column 0 of wal_checkpoint is the busy flag. Here it is 1 because the kept read still needs
  // the log.
  EXPECT_EQ(query_text(other, truncate), "1");

  now += SharedRead::kReadReuse / 2;
  lookup();
  EXPECT_EQ(query_text(other, truncate), "1");

  // The clock is now at one and a half times kReadReuse, past the reuse time. The lookup begins a
  // fresh read on the checkpointed database, so the truncate succeeds and the log shrinks to zero
  // bytes.
  now += SharedRead::kReadReuse;
  lookup();
  EXPECT_TRUE(conn->transaction_open());
  EXPECT_EQ(query_text(other, truncate), "0");
  EXPECT_EQ(fs::file_size(path + "-wal"), 0u);

  read.end();
  EXPECT_FALSE(conn->transaction_open());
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
  // Fractions are dropped, so 1.999 s gives 1. Any time before the epoch gives 0, whether half a
  // second or a year before.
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
  const std::int64_t wall = std::time(nullptr);
  // A two-second margin covers a second boundary passing between the two reads of the clock.
  EXPECT_LE(std::abs(now_secs() - wall), 2);
}

}  // namespace
}  // namespace gravlin::db
