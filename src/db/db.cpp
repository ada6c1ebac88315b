#include "db/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
constexpr std::string_view kDataVersionSql = "PRAGMA data_version";
constexpr std::string_view kFileSizeSql = "SELECT file_size FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";
// What an earlier build added to every database: a running total of
// file_size in a table of its own, kept by three triggers on `tiles`.
constexpr std::string_view kFormerObjectsSql =
    "SELECT name FROM sqlite_schema WHERE name IN\n"
    "         ('recorded_size_insert', 'recorded_size_update', 'recorded_size_delete', 'recorded_size')\n"
    "         ORDER BY name";
constexpr std::string_view kDropFormerObjectsSql =
    "DROP TRIGGER IF EXISTS recorded_size_insert;\n"
    "DROP TRIGGER IF EXISTS recorded_size_update;\n"
    "DROP TRIGGER IF EXISTS recorded_size_delete;\n"
    "DROP TABLE IF EXISTS recorded_size;";
constexpr std::string_view kListLruSql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles ORDER BY last_accessed_at ASC LIMIT ?1";

// The cache tool's statements. The filter's bounds are ?1 to ?7 in each.
constexpr std::string_view kCountTilesSql =
    "SELECT COUNT(*), COALESCE(SUM(file_size), 0) FROM tiles\n"
    "         WHERE z BETWEEN ?1 AND ?2 AND x BETWEEN ?3 AND ?4 AND y BETWEEN ?5 AND ?6\n"
    "           AND fetched_at <= ?7";
constexpr std::string_view kListTilesSql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles\n"
    "         WHERE z BETWEEN ?1 AND ?2 AND x BETWEEN ?3 AND ?4 AND y BETWEEN ?5 AND ?6\n"
    "           AND fetched_at <= ?7 AND (z, x, y) > (?8, ?9, ?10)\n"
    "         ORDER BY z, x, y LIMIT ?11";
constexpr std::string_view kSummarizeZoomsSql =
    "SELECT z, COUNT(*), COALESCE(SUM(file_size), 0), COALESCE(SUM(fetched_at > ?1), 0),\n"
    "         MIN(fetched_at), MAX(fetched_at), MIN(last_accessed_at)\n"
    "         FROM tiles GROUP BY z ORDER BY z";
constexpr std::string_view kInsertMissingTileSql =
    "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(z, x, y) DO NOTHING";
constexpr std::string_view kDeleteTileIfUnchangedSql =
    "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3 AND fetched_at = ?4";
constexpr std::string_view kQuickCheckSql = "PRAGMA quick_check";
constexpr std::string_view kBeginWriteSql = "BEGIN IMMEDIATE";
constexpr std::string_view kCommitSql = "COMMIT";
constexpr std::string_view kRollbackSql = "ROLLBACK";

// SQLite's message for the last failure on `db`; without a handle (the open
// itself failed to allocate one) the generic text of the result code.
Error sqlite_error(sqlite3* db, int rc) {
  return Error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), {}};
}

// Runs `body` between `begin` (BEGIN, or kBeginWriteSql for a write
// transaction) and COMMIT; rolls back when the body or the commit fails.
template <class F>
auto run_in_transaction(Connection& db, std::string_view begin, F&& body) -> decltype(body()) {
  if (auto begun = db.execute_batch(begin); !begun) return std::unexpected(std::move(begun.error()));
  auto result = body();
  if (!result) {
    (void)db.execute_batch(kRollbackSql);
    return result;
  }
  if (auto committed = db.execute_batch(kCommitSql); !committed) {
    (void)db.execute_batch(kRollbackSql);
    return std::unexpected(std::move(committed.error()));
  }
  return result;
}

std::string_view type_name(Statement::Type type) {
  switch (type) {
    case Statement::Type::Integer: return "INTEGER";
    case Statement::Type::Real: return "REAL";
    case Statement::Type::Text: return "TEXT";
    case Statement::Type::Blob: return "BLOB";
    case Statement::Type::Null: break;
  }
  return "NULL";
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

// Compiled statements by text, in a fixed set of slots. A statement that is
// handed out stays in its slot, marked busy, until it comes back; a second
// use of the same text while it is out compiles a copy that is not kept. At
// most kStatementCacheCapacity statements are kept; when all slots are taken,
// the idle one used longest ago makes room. Taking and returning a kept
// statement allocates nothing.
class StatementCache {
 public:
  StatementCache() { slots_.reserve(Connection::kStatementCacheCapacity); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // The idle statement for `sql` and its slot, marked busy; or null and -1.
  std::pair<sqlite3_stmt*, int> take(std::string_view sql) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.busy && slot.sql == sql) {
        slot.busy = true;
        return {slot.stmt, static_cast<int>(i)};
      }
    }
    return {nullptr, -1};
  }

  // Keeps the freshly compiled `stmt` for `sql` in a slot, marked busy, and
  // returns the slot; -1 when every slot is busy (the caller then finalizes
  // the statement itself). May throw std::bad_alloc.
  int adopt(std::string_view sql, sqlite3_stmt* stmt) {
    if (slots_.size() < Connection::kStatementCacheCapacity) {
      slots_.push_back(Slot{std::string(sql), stmt, true, ++clock_});
      return static_cast<int>(slots_.size() - 1);
    }
    Slot* oldest = nullptr;
    for (Slot& slot : slots_) {
      if (!slot.busy && (oldest == nullptr || slot.last_used < oldest->last_used)) oldest = &slot;
    }
    if (oldest == nullptr) return -1;
    oldest->sql.assign(sql);  // first: may throw, leaving the slot as it was
    sqlite3_finalize(oldest->stmt);
    oldest->stmt = stmt;
    oldest->busy = true;
    oldest->last_used = ++clock_;
    return static_cast<int>(oldest - slots_.data());
  }

  // Takes back the statement of `slot`, already reset.
  void give_back(int slot) {
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    s.busy = false;
    s.last_used = ++clock_;
  }

  void clear() {
    for (Slot& slot : slots_) sqlite3_finalize(slot.stmt);
    slots_.clear();
  }

 private:
  struct Slot {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
    std::uint64_t last_used = 0;
  };
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
};

// --- Statement ---------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, int slot)
    : db_(db), stmt_(stmt), cache_(cache), slot_(slot) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      slot_(std::exchange(other.slot_, -1)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->give_back(slot_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<void> Statement::bind(std::initializer_list<std::int64_t> params) {
  return bind(std::span<const std::int64_t>(params.begin(), params.size()));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<void> Statement::bind(std::span<const std::int64_t> params) {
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

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_, rc));
  }
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // A null pointer would bind NULL.
  const char* bytes = text.empty() ? "" : text.data();
  if (int rc = sqlite3_bind_text64(stmt_, index, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8);
      rc != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_, rc));
  }
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  const char* data = bytes.empty() ? "" : bytes.data();
  if (int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC);
      rc != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_, rc));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (more && *more) continue;
    reset();
    if (!more) return pass_error(more);
    return {};
  }
}

Statement::Type Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

Result<std::int64_t> Statement::column_int64(int index) const {
  // Checked before reading: asking SQLite for an integer would silently
  // convert a NULL, real or text value.
  const Type type = column_type(index);
  if (type != Type::Integer) {
    const char* name = sqlite3_column_name(stmt_, index);
    return fail(fmt::format("column {} ({}) holds {}, not INTEGER", index,
                            name != nullptr ? name : "?", type_name(type)));
  }
  return sqlite3_column_int64(stmt_, index);
}

std::string_view Statement::column_bytes(int index) const {
  // The pointer first, then the size: SQLite's documented order.
  const void* data = sqlite3_column_blob(stmt_, index);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// --- Connection --------------------------------------------------------------

// The state behind on_long_log: SQLite holds a pointer to it, so it lives on
// the heap and moves with the Connection.
struct Connection::LongLogHook {
  int pages = 0;
  std::function<void()> call;

  // sqlite3_wal_hook's callback: runs on the committing thread.
  static int on_commit(void* self, sqlite3*, const char*, int pages_in_log) {
    auto* hook = static_cast<LongLogHook*>(self);
    if (pages_in_log >= hook->pages) hook->call();
    return SQLITE_OK;
  }
};

Connection::Connection() : cache_(std::make_unique<StatementCache>()) {}

Connection Connection::adopt(sqlite3* db) { return Connection(db); }

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      long_log_(std::move(other.long_log_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    long_log_ = std::move(other.long_log_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Cached statements must be finalized first, or the close would fail.
  if (cache_) cache_->clear();
  if (db_ != nullptr) {
    if (long_log_) sqlite3_wal_hook(db_, nullptr, nullptr);
    sqlite3_close(db_);
  }
  db_ = nullptr;
  long_log_.reset();
}

std::string Connection::filename() const {
  if (db_ == nullptr) return {};
  const char* path = sqlite3_db_filename(db_, "main");
  return path != nullptr ? path : "";
}

bool Connection::transaction_open() const { return db_ != nullptr && !sqlite3_get_autocommit(db_); }

void Connection::on_long_log(int pages, std::function<void()> on_long_log) {
  if (db_ == nullptr) return;
  long_log_ = std::make_unique<LongLogHook>(LongLogHook{pages, std::move(on_long_log)});
  sqlite3_wal_hook(db_, &LongLogHook::on_commit, long_log_.get());
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (stmt == nullptr) return fail("empty statement");
  return Statement(db_, stmt, nullptr, {});
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (auto [stmt, slot] = cache_->take(sql); stmt != nullptr) {
    return Statement(db_, stmt, cache_.get(), slot);
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  int slot = -1;
  try {
    slot = cache_->adopt(sql, fresh->stmt_);
  } catch (const std::bad_alloc&) {
    // No memory for the slot: the statement is used once and finalized.
  }
  if (slot >= 0) {
    fresh->cache_ = cache_.get();
    fresh->slot_ = slot;
  }
  return fresh;
}

Result<void> Connection::execute(std::string_view sql, std::initializer_list<std::int64_t> params) {
  auto stmt = prepare(sql);
  if (!stmt) return pass_error(stmt);
  if (auto bound = stmt->bind(params); !bound) return bound;
  return stmt->run();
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

Result<Connection> open_with_flags(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // From here on the Connection owns the handle, so every failure closes it.
  Connection conn = Connection::adopt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  return conn;
}

namespace {

// Opens `path` with `mode` (SQLITE_OPEN_READONLY, or READWRITE with or
// without CREATE) and the settings every connection shares; a read-only
// connection leaves the journal settings as the file has them.
Result<Connection> open_connection(const std::string& path, int mode) {
  auto opened = open_with_flags(path, mode | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return opened;
  Connection& conn = *opened;
  sqlite3* raw = conn.handle();
  sqlite3_extended_result_codes(raw, 1);
  if (int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs); busy != SQLITE_OK) {
    return std::unexpected(sqlite_error(raw, busy));
  }
  if ((mode & SQLITE_OPEN_READONLY) == 0) {
    if (auto r = conn.execute_batch(kPragmaSql); !r) return pass_error(r);
  }
  return opened;
}

}  // namespace

Result<Connection> open_db(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    if (auto made = create_dir_all(parent); !made) return pass_error(made);
  }
  auto conn = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return conn;
  if (auto r = conn->execute_batch(kSchemaSql); !r) return pass_error(r);
  // Only a database that holds them takes the write lock: the usual open
  // reads.
  auto former = former_objects(*conn);
  if (!former) return pass_error(former);
  if (!former->empty()) {
    if (auto r = drop_former_objects(*conn); !r) return pass_error(r);
  }
  return conn;
}

Result<Connection> open_existing_db(const std::string& path, bool read_only) {
  return open_connection(path, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
}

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
  return stmt->run();
}

}  // namespace

Result<void> touch_accessed(Connection& db, TileKey key, std::int64_t now) {
  return run_cached(db, kTouchSql, {now, key.z, key.x, key.y});
}

Result<void> touch_accessed_batch(Connection& db,
                                  std::span<const std::pair<TileKey, std::int64_t>> touches) {
  return run_in_transaction(db, "BEGIN", [&]() -> Result<void> {
    for (const auto& [key, second] : touches) {
      if (auto r = touch_accessed(db, key, second); !r) return r;
    }
    return {};
  });
}

namespace {

// The file_size of the tile's row: 0 without a row, nothing when the row
// holds anything but an integer there.
Result<std::optional<std::int64_t>> stored_size(Connection& db, TileKey key) {
  auto stmt = db.prepare_cached(kFileSizeSql);
  if (!stmt) return pass_error(stmt);
  if (auto b = stmt->bind({key.z, key.x, key.y}); !b) return pass_error(b);
  auto row = stmt->step();
  if (!row) return pass_error(row);
  if (!*row) return std::optional<std::int64_t>(0);
  auto size = stmt->column_int64(0);
  if (!size) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(*size);
}

}  // namespace

Result<SizeChange> upsert_tiles(Connection& db, std::span<const TileMeta> rows) {
  // The write lock first, so that nobody changes a row between its size
  // being read here and its upsert.
  return run_in_transaction(db, kBeginWriteSql, [&]() -> Result<SizeChange> {
    SizeChange change = 0;
    for (const TileMeta& r : rows) {
      auto before = stored_size(db, r.key());
      if (!before) return pass_error(before);
      if (auto done = upsert_tile(db, r.key(), r.fetched_at, r.last_accessed_at, r.file_size); !done) {
        return pass_error(done);
      }
      if (change && *before) {
        *change += r.file_size - **before;
      } else {
        change.reset();
      }
    }
    return change;
  });
}

Result<void> checkpoint_passive(Connection& db) {
  const int rc =
      sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.handle(), rc));
  return {};
}

namespace {

// The single text value `sql` returns, or nothing on any failure.
std::optional<std::string> query_text(Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_text(0);
}

}  // namespace

const volatile unsigned char* wal_index_header(Connection& db) {
  sqlite3* handle = db.handle();
  if (handle == nullptr) return nullptr;
  // In exclusive locking mode the wal-index is heap memory of the
  // connection's, and xShmMap would make a second, unrelated one.
  if (query_text(db, "PRAGMA main.journal_mode") != "wal") return nullptr;
  if (query_text(db, "PRAGMA main.locking_mode") != "normal") return nullptr;
  // A read makes SQLite open the log and map the wal-index itself, so the
  // call below only hands out the mapping it already has.
  if (!query_text(db, "PRAGMA main.schema_version")) return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return nullptr;
  }
  const sqlite3_io_methods* methods = file->pMethods;
  if (methods->iVersion < 2 || methods->xShmMap == nullptr) return nullptr;
  // Region 0 is the one that holds the header; 32 KiB is the region size
  // SQLite's WAL code itself asks for, and bExtend = 0 never grows the file.
  constexpr int kRegionBytes = 32 * 1024;
  volatile void* region = nullptr;
  if (methods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK || region == nullptr) {
    return nullptr;
  }
  return static_cast<const volatile unsigned char*>(region);
}

Result<void> begin_read(Connection& db) { return run_cached(db, "BEGIN", {}); }

Result<void> end_read(Connection& db) { return run_cached(db, "COMMIT", {}); }

Result<void> upsert_tile(Connection& db, TileKey key, std::int64_t fetched_at,
                         std::int64_t last_accessed_at, std::int64_t file_size) {
  return run_cached(db, kUpsertTileSql,
                    {key.z, key.x, key.y, fetched_at, last_accessed_at, file_size});
}

Result<std::int64_t> total_cache_bytes(Connection& db) {
  auto stmt = db.prepare(kTotalBytesSql);
  if (!stmt) return pass_error(stmt);
  auto row = stmt->step();
  if (!row) return pass_error(row);
  if (!*row) return fail("query returned no rows");  // an aggregate always has one
  return stmt->column_int64(0);
}

Result<std::int64_t> data_version(Connection& db) {
  auto stmt = db.prepare_cached(kDataVersionSql);
  if (!stmt) return pass_error(stmt);
  auto row = stmt->step();
  if (!row) return pass_error(row);
  if (!*row) return fail("PRAGMA data_version returned no rows");
  return stmt->column_int64(0);
}

Result<SummedSizes> sum_file_sizes(Connection& db) {
  // The sum first: it begins the read, and the version read after it in the
  // same transaction is the one of the snapshot the sum saw.
  return run_in_transaction(db, "BEGIN", [&]() -> Result<SummedSizes> {
    auto bytes = total_cache_bytes(db);
    if (!bytes) return pass_error(bytes);
    auto version = data_version(db);
    if (!version) return pass_error(version);
    return SummedSizes{*bytes, *version};
  });
}

Result<std::vector<std::string>> former_objects(Connection& db) {
  auto stmt = db.prepare(kFormerObjectsSql);
  if (!stmt) return pass_error(stmt);
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return pass_error(row);
    if (!*row) return names;
    names.push_back(stmt->column_text(0));
  }
}

Result<void> drop_former_objects(Connection& db) {
  return run_in_transaction(db, kBeginWriteSql,
                            [&] { return db.execute_batch(kDropFormerObjectsSql); });
}

// --- FileSizeTotal -------------------------------------------------------------

Result<std::int64_t> FileSizeTotal::read(Connection& db) {
  std::lock_guard lock(mutex_);
  if (bytes_) {
    auto version = data_version(db);
    if (!version) return pass_error(version);
    if (*version == data_version_) return *bytes_;
  }
  auto summed = sum_file_sizes(db);
  if (!summed) return pass_error(summed);
  ++sums_;
  bytes_ = summed->bytes;
  data_version_ = summed->data_version;
  return *bytes_;
}

void FileSizeTotal::add(SizeChange change) {
  std::lock_guard lock(mutex_);
  if (!change) {
    bytes_.reset();
  } else if (bytes_) {
    *bytes_ += *change;
  }
}

void FileSizeTotal::forget() {
  std::lock_guard lock(mutex_);
  bytes_.reset();
}

std::uint64_t FileSizeTotal::sums() const {
  std::lock_guard lock(mutex_);
  return sums_;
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

// --- Bulk operations ---------------------------------------------------------

namespace {

// Binds the filter to ?1 .. ?7 and `more` to the parameters after them.
Result<void> bind_filter(Statement& stmt, const TileFilter& f,
                         std::initializer_list<std::int64_t> more = {}) {
  std::vector<std::int64_t> all{f.min_z, f.max_z, f.min_x, f.max_x, f.min_y, f.max_y, f.max_fetched_at};
  all.insert(all.end(), more.begin(), more.end());
  return stmt.bind(all);
}

// Runs a prepared statement to completion (Statement::run) and returns the
// changed rows.
Result<std::int64_t> run_counting(Connection& db, Statement& stmt) {
  if (auto ran = stmt.run(); !ran) return pass_error(ran);
  return static_cast<std::int64_t>(sqlite3_changes64(db.handle()));
}

}  // namespace

Result<RowTotals> count_tiles(Connection& db, const TileFilter& filter) {
  auto stmt = db.prepare(kCountTilesSql);
  if (!stmt) return pass_error(stmt);
  if (auto b = bind_filter(*stmt, filter); !b) return pass_error(b);
  auto row = stmt->step();
  if (!row) return pass_error(row);
  if (!*row) return fail("query returned no rows");
  auto tiles = stmt->column_int64(0);
  if (!tiles) return pass_error(tiles);
  auto bytes = stmt->column_int64(1);
  if (!bytes) return pass_error(bytes);
  return RowTotals{*tiles, *bytes};
}

Result<std::vector<ZoomSummary>> summarize_zooms(Connection& db, std::int64_t fresh_after) {
  auto stmt = db.prepare(kSummarizeZoomsSql);
  if (!stmt) return pass_error(stmt);
  if (auto b = stmt->bind({fresh_after}); !b) return pass_error(b);
  std::vector<ZoomSummary> zooms;
  for (;;) {
    auto row = stmt->step();
    if (!row) return pass_error(row);
    if (!*row) return zooms;
    std::int64_t v[7];
    for (int i = 0; i < 7; ++i) {
      auto col = stmt->column_int64(i);
      if (!col) return pass_error(col);
      v[i] = *col;
    }
    zooms.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
  }
}

Result<TilePage> list_tiles(Connection& db, const TileFilter& filter, const RowCursor& after,
                            std::int64_t limit) {
  auto stmt = db.prepare(kListTilesSql);
  if (!stmt) return pass_error(stmt);
  if (auto b = bind_filter(*stmt, filter, {after.z, after.x, after.y, limit}); !b) {
    return pass_error(b);
  }
  TilePage page;
  RowCursor last;
  for (;;) {
    auto row = stmt->step();
    if (!row) return pass_error(row);
    if (!*row) break;
    auto meta = read_tile_meta(*stmt);
    if (!meta) return pass_error(meta);
    page.rows.push_back(*meta);
    // The stored key, not the narrowed one, says where the next page starts.
    last = {*stmt->column_int64(0), *stmt->column_int64(1), *stmt->column_int64(2)};
  }
  if (limit > 0 && static_cast<std::int64_t>(page.rows.size()) == limit) page.next = last;
  return page;
}

Result<SizeChange> delete_tiles(Connection& db, const std::vector<TileMeta>& tiles) {
  return run_in_transaction(db, kBeginWriteSql, [&]() -> Result<SizeChange> {
    SizeChange change = 0;
    for (const TileMeta& t : tiles) {
      // The row as it is now: it may have been stored again since it was
      // listed, or be gone.
      auto before = stored_size(db, t.key());
      if (!before) return pass_error(before);
      if (auto d = run_cached(db, kDeleteTileSql, {t.z, t.x, t.y}); !d) return pass_error(d);
      if (change && *before) {
        *change -= **before;
      } else {
        change.reset();
      }
    }
    return change;
  });
}

Result<std::int64_t> insert_missing_tiles(Connection& db, const std::vector<TileMeta>& tiles) {
  return run_in_transaction(db, kBeginWriteSql, [&]() -> Result<std::int64_t> {
    auto stmt = db.prepare(kInsertMissingTileSql);
    if (!stmt) return pass_error(stmt);
    std::int64_t inserted = 0;
    for (const TileMeta& t : tiles) {
      if (auto b = stmt->bind({t.z, t.x, t.y, t.fetched_at, t.last_accessed_at, t.file_size}); !b) {
        return pass_error(b);
      }
      auto changed = run_counting(db, *stmt);
      if (!changed) return pass_error(changed);
      inserted += *changed;
    }
    return inserted;
  });
}

Result<bool> delete_tile_if_unchanged(Connection& db, TileKey key, std::int64_t fetched_at) {
  auto stmt = db.prepare(kDeleteTileIfUnchangedSql);
  if (!stmt) return pass_error(stmt);
  if (auto b = stmt->bind({key.z, key.x, key.y, fetched_at}); !b) return pass_error(b);
  auto changed = run_counting(db, *stmt);
  if (!changed) return pass_error(changed);
  return *changed > 0;
}

Result<std::vector<std::string>> quick_check(Connection& db) {
  auto stmt = db.prepare(kQuickCheckSql);
  if (!stmt) return pass_error(stmt);
  std::vector<std::string> problems;
  for (;;) {
    auto row = stmt->step();
    if (!row) return pass_error(row);
    if (!*row) break;
    std::string line = stmt->column_text(0);
    if (line != "ok") problems.push_back(std::move(line));
  }
  return problems;
}

}  // namespace gravlin::db
