#include "db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <list>
#include <utility>

#include "util/fs.hpp"

namespace gravlin::db {

const std::string_view kSchemaSql =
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
    "            ON tiles (fetched_at ASC);";

const std::string_view kUpsertTileSql =
    "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(z, x, y) DO UPDATE SET\n"
    "             fetched_at       = excluded.fetched_at,\n"
    "             last_accessed_at = excluded.last_accessed_at,\n"
    "             file_size        = excluded.file_size";

const std::string_view kDeleteTileSql = "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";

namespace {

constexpr std::string_view kPragmaSql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kGetTileMetaSql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";
constexpr std::string_view kTouchSql =
    "UPDATE tiles SET last_accessed_at = ?1 WHERE z = ?2 AND x = ?3 AND y = ?4";
constexpr std::string_view kTotalBytesSql = "SELECT COALESCE(SUM(file_size), 0) FROM tiles";
constexpr std::string_view kListLruSql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles ORDER BY last_accessed_at ASC LIMIT ?1";

// SQLite's message for the last failure on `db`; without a handle (the open
// itself failed to allocate one) the generic text of the result code.
Error sqlite_error(sqlite3* db, int rc) {
  return Error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), {}};
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// The six columns of the SELECTs above, in order.
Result<TileMeta> read_tile_meta(const Statement& row) {
  std::int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    auto col = row.column_int64(i);
    if (!col) return pass_error(col);
    v[i] = *col;
  }
  // Narrowing keeps the low bits on purpose: rows are taken as they are.
  return TileMeta{static_cast<std::uint8_t>(v[0]),
                  static_cast<std::uint32_t>(v[1]),
                  static_cast<std::uint32_t>(v[2]),
                  v[3],
                  v[4],
                  v[5]};
}

}  // namespace

// Compiled statements by text, most recently used first. A statement that is
// handed out is removed from the list until it comes back, so the same text
// may be compiled twice when used re-entrantly; at most kStatementCacheCapacity
// idle statements are kept.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* stmt = it->second;
        entries_.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  void put(std::string sql, sqlite3_stmt* stmt) {
    entries_.emplace_front(std::move(sql), stmt);
    while (entries_.size() > Connection::kStatementCacheCapacity) {
      sqlite3_finalize(entries_.back().second);
      entries_.pop_back();
    }
  }

  void clear() {
    for (auto& e : entries_) sqlite3_finalize(e.second);
    entries_.clear();
  }

 private:
  std::list<std::pair<std::string, sqlite3_stmt*>> entries_;
};

// --- Statement ---------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string key)
    : db_(db), stmt_(stmt), cache_(cache), key_(std::move(key)) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    try {
      cache_->put(std::move(key_), stmt_);
    } catch (...) {
      sqlite3_finalize(stmt_);  // out of memory for the entry: just drop it
    }
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<void> Statement::bind(std::initializer_list<std::int64_t> params) {
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return fail(fmt::format("wrong number of parameters: got {}, the statement has {}",
                            params.size(), expected));
  }
  int index = 1;
  for (std::int64_t p : params) {
    if (int rc = sqlite3_bind_int64(stmt_, index++, p); rc != SQLITE_OK) {
      return std::unexpected(sqlite_error(db_, rc));
    }
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  // Checked before reading: asking SQLite for an integer would silently
  // convert a NULL, real or text value.
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) {
    const char* name = sqlite3_column_name(stmt_, index);
    return fail(fmt::format("column {} ({}) holds {}, not INTEGER", index,
                            name != nullptr ? name : "?", type_name(type)));
  }
  return sqlite3_column_int64(stmt_, index);
}

// --- Connection --------------------------------------------------------------

Connection::Connection() : cache_(std::make_unique<StatementCache>()) {}

Connection Connection::adopt(sqlite3* db) { return Connection(db); }

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Cached statements must be finalized first, or the close would fail.
  if (cache_) cache_->clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (stmt == nullptr) return fail("empty statement");
  return Statement(db_, stmt, nullptr, {});
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = cache_->take(sql)) {
    return Statement(db_, stmt, cache_.get(), std::string(sql));
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  fresh->cache_ = cache_.get();
  fresh->key_ = std::string(sql);
  return fresh;
}

Result<void> Connection::execute(std::string_view sql, std::initializer_list<std::int64_t> params) {
  auto stmt = prepare(sql);
  if (!stmt) return pass_error(stmt);
  if (auto bound = stmt->bind(params); !bound) return bound;
  for (;;) {
    auto more = stmt->step();
    if (!more) return pass_error(more);
    if (!*more) return {};
  }
}

Result<void> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error{message != nullptr ? message : sqlite3_errstr(rc), {}};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// --- Operations --------------------------------------------------------------

namespace {

// Opens `path` read-write (creating it when asked) with the settings every
// connection shares.
Result<Connection> open_connection(const std::string& path, int create_flag) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | create_flag | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // From here on the Connection owns the handle, so every failure closes it.
  Connection conn = Connection::adopt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));

  sqlite3_extended_result_codes(raw, 1);
  if (int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs); busy != SQLITE_OK) {
    return std::unexpected(sqlite_error(raw, busy));
  }
  if (auto r = conn.execute_batch(kPragmaSql); !r) return pass_error(r);
  return conn;
}

}  // namespace

Result<Connection> open_db(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    if (auto made = create_dir_all(parent); !made) return pass_error(made);
  }
  auto conn = open_connection(path, SQLITE_OPEN_CREATE);
  if (!conn) return conn;
  if (auto r = conn->execute_batch(kSchemaSql); !r) return pass_error(r);
  return conn;
}

Result<Connection> open_existing_db(const std::string& path) { return open_connection(path, 0); }

Result<std::optional<TileMeta>> get_tile_meta(Connection& db, TileKey key) {
  auto stmt = db.prepare_cached(kGetTileMetaSql);
  if (!stmt) return pass_error(stmt);
  if (auto b = stmt->bind({key.z, key.x, key.y}); !b) return pass_error(b);
  auto row = stmt->step();
  if (!row) return pass_error(row);
  if (!*row) return std::optional<TileMeta>{};
  auto meta = read_tile_meta(*stmt);
  if (!meta) return pass_error(meta);
  return std::optional<TileMeta>(*meta);
}

namespace {

// Runs a cached statement that returns no rows.
Result<void> run_cached(Connection& db, std::string_view sql,
                        std::initializer_list<std::int64_t> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return pass_error(stmt);
  if (auto b = stmt->bind(params); !b) return b;
  for (;;) {
    auto more = stmt->step();
    if (!more) return pass_error(more);
    if (!*more) return {};
  }
}

}  // namespace

Result<void> touch_accessed(Connection& db, TileKey key, std::int64_t now) {
  return run_cached(db, kTouchSql, {now, key.z, key.x, key.y});
}

Result<void> touch_accessed_batch(Connection& db,
                                  std::span<const std::pair<TileKey, std::int64_t>> touches) {
  if (auto begun = db.execute_batch("BEGIN"); !begun) return begun;
  for (const auto& [key, second] : touches) {
    if (auto r = touch_accessed(db, key, second); !r) {
      (void)db.execute_batch("ROLLBACK");
      return r;
    }
  }
  if (auto done = db.execute_batch("COMMIT"); !done) {
    (void)db.execute_batch("ROLLBACK");
    return done;
  }
  return {};
}

Result<void> upsert_tile(Connection& db, TileKey key, std::int64_t fetched_at,
                         std::int64_t last_accessed_at, std::int64_t file_size) {
  return run_cached(db, kUpsertTileSql,
                    {key.z, key.x, key.y, fetched_at, last_accessed_at, file_size});
}

Result<void> delete_tile(Connection& db, TileKey key) {
  return run_cached(db, kDeleteTileSql, {key.z, key.x, key.y});
}

Result<std::int64_t> total_cache_bytes(Connection& db) {
  auto stmt = db.prepare(kTotalBytesSql);
  if (!stmt) return pass_error(stmt);
  auto row = stmt->step();
  if (!row) return pass_error(row);
  if (!*row) return fail("query returned no rows");  // an aggregate always has one
  return stmt->column_int64(0);
}

Result<std::vector<TileMeta>> list_lru_candidates(Connection& db, std::int64_t limit) {
  auto stmt = db.prepare_cached(kListLruSql);
  if (!stmt) return pass_error(stmt);
  if (auto b = stmt->bind({limit}); !b) return pass_error(b);
  std::vector<TileMeta> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return pass_error(row);
    if (!*row) return rows;
    auto meta = read_tile_meta(*stmt);
    if (!meta) return pass_error(meta);
    rows.push_back(*meta);
  }
}

}  // namespace gravlin::db
