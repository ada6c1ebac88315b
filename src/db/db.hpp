// A layer's tile metadata database (SQLite): one row per cached tile, with
// when it was fetched, when it was last accessed and how large its file is.
//
// Every call into SQLite's C API lives in this folder (db.cpp, and the
// MBTiles files of mbtiles.cpp on the same Connection and Statement); the
// rest of the program sees Connections and the operations below.
//
// A Connection is not thread-safe: SQLite's per-connection mutex is off, so
// callers serialise every use (the operations below, and any Statement taken
// from it) with a lock of their own.
//
// Every operation returns its result or an Error carrying SQLite's own
// message; open_db's directory step carries the operating system's message.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "geo/tile_key.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace gravlin::db {

// One row of `tiles`. z, x and y are read as 64-bit integers and narrowed to
// their low 8 / 32 bits, so a z of 300 written by another tool reads as 44.
struct TileMeta {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t fetched_at = 0;        // seconds since the epoch
  std::int64_t last_accessed_at = 0;  // seconds since the epoch
  std::int64_t file_size = 0;         // bytes

  TileKey key() const { return {z, x, y}; }
};

// Statement texts, byte for byte as every existing database has seen them.
// The schema batch (three statements).
extern const std::string_view kSchemaSql;
// ?1 z, ?2 x, ?3 y, ?4 fetched_at, ?5 last_accessed_at, ?6 file_size. A row
// that exists already gets all three non-key columns replaced.
extern const std::string_view kUpsertTileSql;
// ?1 z, ?2 x, ?3 y.
extern const std::string_view kDeleteTileSql;

// A change of the rows' summed file_size made by a write; nothing when it
// cannot be known (a row held something else than an integer there).
using SizeChange = std::optional<std::int64_t>;

class StatementCache;  // internal to db.cpp

// One compiled statement. A statement from Connection::prepare() is finalized
// on destruction; one from prepare_cached() is reset, its bindings cleared,
// and handed back to its connection's cache.
// REQUIRES: destroyed before the Connection it came from.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds params as SQL integers to ?1, ?2 ... Fails when the count differs
  // from the statement's parameter count.
  Result<void> bind(std::initializer_list<std::int64_t> params);
  // The same for a run of parameters held elsewhere.
  Result<void> bind(std::span<const std::int64_t> params);

  // Binds one value to the parameter `index` (1 for ?1): an integer, UTF-8
  // text or a blob (an empty view binds an empty value, never NULL). Text
  // and blob bytes are not copied: they must stay valid until the statement
  // is reset, bound again or destroyed.
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_blob(int index, std::string_view bytes);

  // Makes the statement ready to run again, bindings cleared.
  void reset();

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();

  // Steps until the statement is done, discarding any rows it returns, then
  // resets it (bindings cleared), after an error too.
  Result<void> run();

  // The storage class of column `index` in the current row.
  enum class Type : std::uint8_t { Integer, Real, Text, Blob, Null };
  Type column_type(int index) const;

  // Column `index` of the current row. Only an SQL integer is accepted: a
  // NULL, real, text or blob value is an error (SQLite is never asked to
  // convert it).
  Result<std::int64_t> column_int64(int index) const;
  // Column `index` as text (any type converted by SQLite; NULL gives "").
  std::string column_text(int index) const;
  // The bytes of column `index` as stored, of a blob or a text alike (a
  // number converted to text; NULL gives ""). Valid until the next step,
  // reset or destruction.
  std::string_view column_bytes(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, int slot);
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // null: not cached
  int slot_ = -1;                    // the statement's place in cache_
};

// An open SQLite connection with a cache of up to kStatementCacheCapacity
// compiled statements, keyed by statement text and evicting the least
// recently used. Movable, not copyable; closes on destruction.
class Connection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 16;

  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Takes ownership of an open handle (or of nothing, for null): it is
  // closed with the Connection.
  static Connection adopt(sqlite3* db);

  // The raw handle, for tests and diagnostics; null for a default-constructed
  // Connection.
  sqlite3* handle() const { return db_; }

  // Compiles the first statement of `sql` afresh; finalized by the Statement.
  Result<Statement> prepare(std::string_view sql);
  // Takes the compiled statement for `sql` from the cache, compiling it on a
  // miss; the Statement returns it to the cache when destroyed.
  Result<Statement> prepare_cached(std::string_view sql);

  // Compiles, binds params to ?1, ?2 ..., runs to completion and discards
  // the statement. The number of changed rows is not reported.
  Result<void> execute(std::string_view sql, std::initializer_list<std::int64_t> params);

  // Runs a batch of ';'-separated statements; rows they return are ignored.
  Result<void> execute_batch(std::string_view sql);

  // The path of the main database file; "" for an in-memory or temporary
  // database (and for no connection).
  std::string filename() const;

  // True while a transaction is open on the connection.
  bool transaction_open() const;

  // Calls `on_long_log` after each commit on this connection that leaves
  // the write-ahead log at least `pages` pages long, instead of letting that
  // commit checkpoint the log itself (SQLite's automatic checkpoint, with
  // its fsyncs, on the committing thread). `on_long_log` runs on the
  // committing thread, at the end of the commit, once SQLite has released
  // the commit's write lock: it may checkpoint this connection
  // (checkpoint_passive), as SQLite's own automatic checkpoint does at that
  // point, but must run no statement on it. Replaces any earlier hook;
  // lives as long as the connection (it moves with it).
  void on_long_log(int pages, std::function<void()> on_long_log);

 private:
  struct LongLogHook;
  explicit Connection(sqlite3* db);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  std::unique_ptr<LongLogHook> long_log_;
};

// Opens the SQLite file at `path` with SQLite's open `flags`
// (SQLITE_OPEN_*) and sets nothing else: for files that want settings of
// their own (MBTiles). On failure nothing stays open.
Result<Connection> open_with_flags(const std::string& path, int flags);

// Opens the database at `path`: creates its parent directory (with
// ancestors), opens the file read-write, creating it, with URI file names and
// without SQLite's own mutex; turns extended result codes on, sets a 5000 ms
// busy timeout, journal_mode=WAL and synchronous=NORMAL, and creates the
// schema if missing. After it, the database holds the table `tiles` and
// its two indexes, and nothing else of gravlin's: what an earlier build
// added (former_objects) is dropped, in one write transaction. On failure
// nothing stays open.
Result<Connection> open_db(const std::string& path);

// Opens an existing database with the same settings as open_db, creating
// neither the file nor its directory nor the schema: a second connection to
// a database that open_db has opened, or a tool's. Read-only when asked (the
// journal settings are then left as they are).
Result<Connection> open_existing_db(const std::string& path, bool read_only = false);

// A second connection to a database that is open already (open_existing_db),
// opened on first use and kept; a failed open is tried again by the next
// use. Thread-safe: each use holds the connection's mutex, so uses run one at
// a time; they block on SQLite's locks, so they belong on threads that may
// block.
class LazyConnection {
 public:
  // `on_open`, when given, runs on each connection right after it opened,
  // under the mutex, to install hooks or settings; the Connection it gets is
  // the one kept, valid for as long as the LazyConnection lives. An error
  // from it closes that connection again and fails the use that opened it;
  // the next use opens afresh.
  explicit LazyConnection(std::string path, std::function<Result<void>(Connection&)> on_open = {})
      : path_(std::move(path)), on_open_(std::move(on_open)) {}
  LazyConnection(const LazyConnection&) = delete;
  LazyConnection& operator=(const LazyConnection&) = delete;

  // f(Connection&) under the mutex, with f's result; the open's error when
  // the connection cannot be opened. REQUIRES: f returns a Result.
  template <class F>
  auto run(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    if (!connection_) {
      auto opened = open_existing_db(path_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      connection_ = std::move(*opened);
      if (on_open_) {
        if (auto set = on_open_(*connection_); !set) {
          connection_.reset();
          return std::unexpected(std::move(set.error()));
        }
      }
    }
    return std::forward<F>(f)(*connection_);
  }

 private:
  const std::string path_;
  const std::function<Result<void>(Connection&)> on_open_;
  std::mutex mutex_;
  std::optional<Connection> connection_;  // guarded by mutex_
};

// The tile's row, or nothing when it has none (not an error). Cached statement.
Result<std::optional<TileMeta>> get_tile_meta(Connection& db, TileKey key);

// Sets the row's last_accessed_at to `now` (seconds since the epoch). A tile
// without a row is no error and gets none. Cached statement.
Result<void> touch_accessed(Connection& db, TileKey key, std::int64_t now);

// BEGIN and COMMIT from the statement cache, for a read transaction that
// spans several statements.
Result<void> begin_read(Connection& db);
Result<void> end_read(Connection& db);

// Sets last_accessed_at of each listed tile to its second, in one
// transaction (the statement of touch_accessed for each). On an error the
// transaction is rolled back and nothing is written.
Result<void> touch_accessed_batch(Connection& db,
                                  std::span<const std::pair<TileKey, std::int64_t>> touches);

// Upserts each row as upsert_tile does, all in one write transaction,
// rolled back whole on an error (nothing is written then). Returns how
// much the rows' summed file_size changed.
Result<SizeChange> upsert_tiles(Connection& db, std::span<const TileMeta> rows);

// A passive checkpoint of the write-ahead log: copies what it can without
// waiting for, or blocking, readers and writers.
Result<void> checkpoint_passive(Connection& db);

// Inserts the tile's row, or replaces all three non-key columns of an
// existing one (kUpsertTileSql). Cached statement.
Result<void> upsert_tile(Connection& db, TileKey key, std::int64_t fetched_at,
                         std::int64_t last_accessed_at, std::int64_t file_size);

// Sum of file_size over all rows; 0 for an empty table. Reads every row
// (FileSizeTotal reads it only when somebody else wrote).
Result<std::int64_t> total_cache_bytes(Connection& db);

// PRAGMA data_version: a number that changes when another connection, of
// this process or another, commits a change to the database, and not when
// this connection does.
Result<std::int64_t> data_version(Connection& db);

// The sum of file_size and the data_version, read in one snapshot.
struct SummedSizes {
  std::int64_t bytes = 0;
  std::int64_t data_version = 0;
};
Result<SummedSizes> sum_file_sizes(Connection& db);

// The names of what an earlier build kept in every database beside the
// schema (a table `recorded_size` and three triggers on `tiles` that kept a
// running total of file_size), by name; empty when there is none.
Result<std::vector<std::string>> former_objects(Connection& db);
// Drops them, in one write transaction; none there is no error.
Result<void> drop_former_objects(Connection& db);

// The sum of file_size over the rows, as one process knows it: summed once,
// then moved along by the changes that the process's own writes report
// (add), and summed again only once another connection, of this process or
// another, has committed since (data_version). So while only this process
// writes, a read costs one pragma instead of a walk over every row.
//
// `db`, in every read, is the one connection through which all of the
// process's own writes that change file_size go; the caller serialises the
// reads with those writes and adds each write's change under the same lock
// as its commit, so that no read falls between the two. Thread-safe
// otherwise (an internal mutex).
class FileSizeTotal {
 public:
  FileSizeTotal() = default;
  FileSizeTotal(const FileSizeTotal&) = delete;
  FileSizeTotal& operator=(const FileSizeTotal&) = delete;

  // The sum now; an error with SQLite's message when reading fails.
  Result<std::int64_t> read(Connection& db);
  // Adds the change of a write committed on that connection; an unknown
  // change makes the next read sum again.
  void add(SizeChange change);
  // The next read sums again (the connection was replaced, or written to
  // where the change cannot be told).
  void forget();
  // How many reads summed the rows.
  std::uint64_t sums() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> bytes_;  // guarded by mutex_; nothing: not known
  std::int64_t data_version_ = 0;      // guarded by mutex_: that of bytes_
  std::uint64_t sums_ = 0;             // guarded by mutex_
};

// Up to `limit` rows, least recently accessed first (ties in no defined
// order). A bad value in any row fails the whole call. Cached statement.
Result<std::vector<TileMeta>> list_lru_candidates(Connection& db, std::int64_t limit);


// --- Commit watch -------------------------------------------------------------
//
// The first copy of a WAL-mode database's wal-index header: 48 bytes that
// every commit, by any connection of any process, rewrites (its change
// counter, last frame and, after the log restarts, its salts), last of all.
// Two copies that differ mean that somebody committed in between.
inline constexpr std::size_t kWalIndexHeaderBytes = 48;

// The header as `db` sees it, read from the wal-index that SQLite itself has
// mapped for the connection, so that no descriptor of the "-shm" file is
// opened or closed here (closing one would drop every POSIX lock this
// process holds on that file, SQLite's own among them, and let another
// process reinitialise the wal-index under the connection's feet).
//
// Relies on what SQLite documents for its VFSes and its WAL format: the
// main database file's sqlite3_file (SQLITE_FCNTL_FILE_POINTER), its
// xShmMap (io methods version 2 or later) returning the region that already
// holds the wal-index, and the header at the start of region 0 (the
// wal-index layout of SQLite 3.7.0 and later). The pointer stays valid while
// `db` stays open in WAL mode. Null, and nothing changed, when any of this is
// absent: an in-memory database, another journal mode, exclusive locking
// (the wal-index then lives on the heap), a VFS without shared memory, or a
// connection that has not yet read the database. Callers must then treat
// every moment as one where somebody may have committed.
// REQUIRES: the caller serialises this with every other use of `db`.
const volatile unsigned char* wal_index_header(Connection& db);

// --- Bulk operations (the cache tool) ----------------------------------------
//
// Each runs its statement(s) on the given connection; the reads hold SQLite's
// read snapshot only for the call, so a writer in another process (the
// server) is never kept waiting for long. None of these statements is cached.


// Which rows a bulk operation touches: every bound inclusive, on the values
// as stored (before any narrowing). The defaults match every row.
struct TileFilter {
  std::int64_t min_z = INT64_MIN;
  std::int64_t max_z = INT64_MAX;
  std::int64_t min_x = INT64_MIN;
  std::int64_t max_x = INT64_MAX;
  std::int64_t min_y = INT64_MIN;
  std::int64_t max_y = INT64_MAX;
  std::int64_t max_fetched_at = INT64_MAX;  // rows fetched at or before this
};

// Where a listing goes on: the stored key of the last row it returned.
struct RowCursor {
  std::int64_t z = INT64_MIN;
  std::int64_t x = INT64_MIN;
  std::int64_t y = INT64_MIN;
};

// Number of rows and their summed file_size.
struct RowTotals {
  std::int64_t tiles = 0;
  std::int64_t bytes = 0;
};

// One zoom level's rows, for stats. `fresh` counts rows whose fetched_at is
// after the cut-off given to summarize_zooms (the TTL rule).
struct ZoomSummary {
  std::int64_t z = 0;
  std::int64_t tiles = 0;
  std::int64_t bytes = 0;
  std::int64_t fresh = 0;
  std::int64_t oldest_fetched_at = 0;
  std::int64_t newest_fetched_at = 0;
  std::int64_t least_recent_access = 0;
};

// One page of a listing.
struct TilePage {
  std::vector<TileMeta> rows;
  // Where the next page starts; nothing when this page was the last.
  std::optional<RowCursor> next;
};

// Rows and bytes matching `filter`.
Result<RowTotals> count_tiles(Connection& db, const TileFilter& filter);

// Per zoom level, lowest first; a row counts as fresh when its fetched_at is
// greater than `fresh_after`. An empty table gives an empty list.
Result<std::vector<ZoomSummary>> summarize_zooms(Connection& db, std::int64_t fresh_after);

// Up to `limit` rows matching `filter` that come after `after` in key order
// (z, x, y as stored). A bad value in any row fails the whole call.
Result<TilePage> list_tiles(Connection& db, const TileFilter& filter, const RowCursor& after,
                            std::int64_t limit);

// Deletes the rows of `tiles` (kDeleteTileSql for each) in one write
// transaction. Returns how much the rows' summed file_size changed (by the
// sizes the rows had when deleted; a row already gone changes nothing).
Result<SizeChange> delete_tiles(Connection& db, const std::vector<TileMeta>& tiles);

// Inserts a row for each of `tiles` that has none, in one transaction; an
// existing row is left as it is. Returns how many rows were inserted.
Result<std::int64_t> insert_missing_tiles(Connection& db, const std::vector<TileMeta>& tiles);

// Deletes the tile's row if its fetched_at is still `fetched_at` (a tile
// stored again meanwhile keeps its new row). True when a row was deleted.
Result<bool> delete_tile_if_unchanged(Connection& db, TileKey key, std::int64_t fetched_at);

// SQLite's PRAGMA quick_check: the problems it lists; empty when it answers
// "ok".
Result<std::vector<std::string>> quick_check(Connection& db);

}  // namespace gravlin::db
