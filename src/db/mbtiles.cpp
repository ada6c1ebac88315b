#include "db/mbtiles.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace gravlin::db {
namespace {

// "MPBX", the application_id of MBTiles 1.3.
constexpr std::int64_t kApplicationId = 0x4d504258;

// The table and index names are those of the MBTiles 1.3 schema.
constexpr std::string_view kWriterSetupSql =
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;";
constexpr std::string_view kSchemaSql =
    "CREATE TABLE metadata (name TEXT, value TEXT);"
    "CREATE UNIQUE INDEX name ON metadata (name);"
    "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
    "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);";
constexpr std::string_view kInsertTileSql =
    "INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kPutMetadataSql = "INSERT OR REPLACE INTO metadata (name, value) VALUES (?1, ?2)";

constexpr std::string_view kMetadataSql = "SELECT name, value FROM metadata";
constexpr std::string_view kTilesSql = "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles";
// ?1 is the size cap: a larger tile's data is neither read nor looked at
// (length() of a stored BLOB reads none of it).
constexpr std::string_view kScanSql =
    "SELECT zoom_level, tile_column, tile_row, length(tile_data),\n"
    "       CASE WHEN length(tile_data) <= ?1 THEN\n"
    "         typeof(tile_data) = 'blob' AND substr(tile_data, 1, 8) = X'89504E470D0A1A0A' END\n"
    "  FROM tiles";
constexpr std::string_view kReadSql =
    "SELECT zoom_level, tile_column, tile_row, length(tile_data),\n"
    "       CASE WHEN length(tile_data) <= ?1 THEN tile_data END\n"
    "  FROM tiles";
// Reads the schema, which starts the read transaction's snapshot.
constexpr std::string_view kBeginSql = "BEGIN; SELECT count(*) FROM sqlite_schema;";
// Whether a tiles table has a unique index on exactly its three key
// columns (the MBTiles schema's tile_index, or a primary key): then no key
// can come twice.
constexpr std::string_view kUniqueKeySql =
    "SELECT count(*) FROM sqlite_schema AS t, pragma_index_list('tiles') AS i\n"
    " WHERE t.type = 'table' AND t.name = 'tiles' AND i.\"unique\" = 1 AND i.partial = 0\n"
    "   AND (SELECT count(*) FROM pragma_index_info(i.name)) = 3\n"
    "   AND (SELECT count(*) FROM pragma_index_info(i.name)\n"
    "         WHERE name IN ('zoom_level', 'tile_column', 'tile_row')) = 3";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// SQLite steps between two progress ticks.
constexpr int kProgressSteps = 100000;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Error sqlite_error(sqlite3* db) { return Error{sqlite3_errmsg(db), {}}; }

Result<StmtPtr> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db));
  return stmt;
}

Result<void> exec(sqlite3* db, std::string_view sql) {
  const std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db));
  }
  return {};
}

// Runs a statement that returns no rows, then resets it.
Result<void> run(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db));
  return {};
}

Result<void> bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db));
  }
  return {};
}

Error with_path(const std::string& path, Error e) {
  e.message = fmt::format("{}: {}", path, e.message);
  return e;
}

std::string column_text(sqlite3_stmt* stmt, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}

// The XYZ key of a row's first three columns, checked.
Result<TileKey> row_key(sqlite3_stmt* stmt) {
  std::int64_t v[3];
  bool integers = true;
  for (int i = 0; i < 3; ++i) {
    integers = integers && sqlite3_column_type(stmt, i) == SQLITE_INTEGER;
    v[i] = sqlite3_column_int64(stmt, i);
  }
  const auto describe = [&] {
    return fmt::format("the tile at zoom_level {}, tile_column {}, tile_row {}", column_text(stmt, 0),
                       column_text(stmt, 1), column_text(stmt, 2));
  };
  if (!integers) return fail(fmt::format("{} has a key that is not three integers", describe()));
  if (v[0] < 0 || v[0] > kMaxMbtilesZoom) {
    return fail(fmt::format("{} has a zoom level outside 0..{}", describe(), kMaxMbtilesZoom));
  }
  const std::int64_t n = std::int64_t{1} << v[0];
  if (v[1] < 0 || v[1] >= n || v[2] < 0 || v[2] >= n) {
    return fail(fmt::format("{} lies outside its zoom level's grid (0..{})", describe(), n - 1));
  }
  const auto z = static_cast<std::uint8_t>(v[0]);
  return TileKey{z, static_cast<std::uint32_t>(v[1]), flip_row(z, static_cast<std::uint32_t>(v[2]))};
}

}  // namespace

// ---- MbtilesWriter ---------------------------------------------------------------

struct MbtilesWriter::Handle {
  DbPtr db;
  StmtPtr insert_tile;
  StmtPtr put_metadata;
  std::size_t in_transaction = 0;  // tiles added since the open transaction began
  bool open_transaction = false;

  Result<void> begin() {
    if (open_transaction) return {};
    if (auto ok = exec(db.get(), "BEGIN"); !ok) return ok;
    open_transaction = true;
    in_transaction = 0;
    return {};
  }
  Result<void> commit() {
    if (!open_transaction) return {};
    open_transaction = false;
    return exec(db.get(), "COMMIT");
  }
};

MbtilesWriter::MbtilesWriter(std::unique_ptr<Handle> handle) : h_(std::move(handle)) {}
MbtilesWriter::MbtilesWriter(MbtilesWriter&&) noexcept = default;
MbtilesWriter& MbtilesWriter::operator=(MbtilesWriter&&) noexcept = default;
MbtilesWriter::~MbtilesWriter() = default;

Result<MbtilesWriter> MbtilesWriter::create(const std::string& path) {
  // The exclusive create is what refuses an existing file; SQLite then
  // opens the empty file as an empty database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(with_path(path, Error::from_errno(errno)));
  ::close(fd);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto h = std::make_unique<Handle>();
  h->db.reset(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(with_path(path, raw != nullptr ? sqlite_error(raw) : Error{sqlite3_errstr(rc), {}}));
  }
  sqlite3* db = h->db.get();
  if (auto ok = exec(db, kWriterSetupSql); !ok) return std::unexpected(with_path(path, std::move(ok.error())));
  if (auto ok = exec(db, fmt::format("PRAGMA application_id = {};", kApplicationId)); !ok) {
    return std::unexpected(with_path(path, std::move(ok.error())));
  }
  if (auto ok = exec(db, kSchemaSql); !ok) return std::unexpected(with_path(path, std::move(ok.error())));
  auto insert = prepare(db, kInsertTileSql);
  if (!insert) return std::unexpected(with_path(path, std::move(insert.error())));
  auto put = prepare(db, kPutMetadataSql);
  if (!put) return std::unexpected(with_path(path, std::move(put.error())));
  h->insert_tile = std::move(*insert);
  h->put_metadata = std::move(*put);
  return MbtilesWriter(std::move(h));
}

Result<void> MbtilesWriter::add_tile(TileKey key, std::string_view data) {
  sqlite3* db = h_->db.get();
  if (auto ok = h_->begin(); !ok) return ok;
  sqlite3_stmt* st = h_->insert_tile.get();
  sqlite3_bind_int64(st, 1, key.z);
  sqlite3_bind_int64(st, 2, key.x);
  sqlite3_bind_int64(st, 3, flip_row(key.z, key.y));
  if (sqlite3_bind_blob64(st, 4, data.data(), data.size(), SQLITE_STATIC) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db));
  }
  if (auto ok = run(db, st); !ok) return ok;
  if (++h_->in_transaction >= kTilesPerTransaction) return h_->commit();
  return {};
}

Result<void> MbtilesWriter::put_metadata(std::string_view name, std::string_view value) {
  sqlite3* db = h_->db.get();
  sqlite3_stmt* st = h_->put_metadata.get();
  if (auto ok = bind_text(db, st, 1, name); !ok) return ok;
  if (auto ok = bind_text(db, st, 2, value); !ok) return ok;
  return run(db, st);
}

Result<void> MbtilesWriter::finish() {
  auto h = std::move(h_);
  if (auto ok = h->commit(); !ok) return ok;
  h->insert_tile.reset();
  h->put_metadata.reset();
  if (sqlite3_close(h->db.get()) != SQLITE_OK) return std::unexpected(sqlite_error(h->db.get()));
  (void)h->db.release();
  return {};
}

// ---- MbtilesReader ---------------------------------------------------------------

struct MbtilesReader::Handle {
  DbPtr db;
  StmtPtr tiles;  // the walk of next(), while one runs
  std::int64_t max_tile_bytes = 0;
  // Keys seen in the current pass, when the file allows a key twice.
  bool keys_unique = false;
  std::unordered_set<std::uint64_t> seen;
  std::function<bool()> tick;

  // Starts a pass: no key seen yet.
  void begin_pass() { std::unordered_set<std::uint64_t>().swap(seen); }
  // True when `key` came before in this pass.
  bool seen_before(TileKey key) {
    if (keys_unique) return false;
    // A 1 bit above the row's bits sets the zoom levels apart.
    const std::uint64_t packed = (std::uint64_t{1} << (2 * key.z)) | (std::uint64_t{key.x} << key.z) | key.y;
    return !seen.insert(packed).second;
  }
};

MbtilesReader::MbtilesReader(std::unique_ptr<Handle> handle) : h_(std::move(handle)) {}
MbtilesReader::MbtilesReader(MbtilesReader&&) noexcept = default;
MbtilesReader& MbtilesReader::operator=(MbtilesReader&&) noexcept = default;
MbtilesReader::~MbtilesReader() = default;

Result<MbtilesReader> MbtilesReader::open(const std::string& path, std::uint64_t max_tile_bytes) {
  // Looked at first through a descriptor of our own: the system's message
  // for a file that cannot be opened (SQLite opens a missing file read-only
  // only to fail later), and never a wait on a FIFO, which SQLite's open
  // would block on.
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(with_path(path, Error::from_errno(errno)));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return fail(fmt::format("{}: not a regular file", path));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  auto h = std::make_unique<Handle>();
  h->db.reset(raw);
  h->max_tile_bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(max_tile_bytes, INT32_MAX - 1));
  auto not_mbtiles = [&](std::string_view reason) {
    return fail(fmt::format("{} is not an MBTiles file: {}", path, reason));
  };
  if (rc != SQLITE_OK) return not_mbtiles(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  // No value beyond a tile's cap (and a little): a view that computes a
  // huge one fails instead of filling the memory.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, static_cast<int>(h->max_tile_bytes + 1));
  // Compiling the statements reads the schema: a file that is no database,
  // or one without the tables and columns, fails here.
  for (std::string_view sql : {kMetadataSql, kTilesSql}) {
    if (auto st = prepare(raw, sql); !st) return not_mbtiles(st.error().message);
  }
  if (auto begun = exec(raw, kBeginSql); !begun) return not_mbtiles(begun.error().message);
  auto unique = prepare(raw, kUniqueKeySql);
  if (!unique) return not_mbtiles(unique.error().message);
  if (sqlite3_step(unique->get()) == SQLITE_ROW) h->keys_unique = sqlite3_column_int64(unique->get(), 0) > 0;
  return MbtilesReader(std::move(h));
}

void MbtilesReader::on_progress(std::function<bool()> tick) {
  h_->tick = std::move(tick);
  if (!h_->tick) {
    sqlite3_progress_handler(h_->db.get(), 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      h_->db.get(), kProgressSteps,
      [](void* handle) -> int { return static_cast<Handle*>(handle)->tick() ? 1 : 0; }, h_.get());
}

Result<std::map<std::string, std::string>> MbtilesReader::metadata() {
  sqlite3* db = h_->db.get();
  auto st = prepare(db, kMetadataSql);
  if (!st) return pass_error(st);
  std::map<std::string, std::string> out;
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db));
    out[column_text(st->get(), 0)] = column_text(st->get(), 1);
  }
  return out;
}

Result<void> MbtilesReader::scan(const std::function<Result<void>(const MbtilesEntry&)>& visit) {
  sqlite3* db = h_->db.get();
  auto st = prepare(db, kScanSql);
  if (!st) return pass_error(st);
  sqlite3_bind_int64(st->get(), 1, h_->max_tile_bytes);
  h_->begin_pass();
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) {
      h_->begin_pass();
      return {};
    }
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db));
    auto key = row_key(st->get());
    if (!key) return pass_error(key);
    MbtilesEntry entry{*key, sqlite3_column_int64(st->get(), 3), sqlite3_column_int64(st->get(), 4) == 1};
    entry.too_large = entry.bytes > h_->max_tile_bytes;
    entry.duplicate = h_->seen_before(*key);
    if (auto ok = visit(entry); !ok) return ok;
  }
}

Result<std::optional<MbtilesTile>> MbtilesReader::next() {
  sqlite3* db = h_->db.get();
  if (!h_->tiles) {
    auto st = prepare(db, kReadSql);
    if (!st) return pass_error(st);
    sqlite3_bind_int64(st->get(), 1, h_->max_tile_bytes);
    h_->tiles = std::move(*st);
    h_->begin_pass();
  }
  sqlite3_stmt* st = h_->tiles.get();
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
      h_->tiles.reset();
      h_->begin_pass();
      return std::optional<MbtilesTile>{};
    }
    if (rc != SQLITE_ROW) {
      Error e = sqlite_error(db);
      h_->tiles.reset();
      return std::unexpected(std::move(e));
    }
    auto key = row_key(st);
    if (!key) return pass_error(key);
    if (h_->seen_before(*key)) continue;
    MbtilesTile tile{*key, nullptr, sqlite3_column_int64(st, 3), false, false};
    if (sqlite3_column_type(st, 4) == SQLITE_NULL && tile.bytes > h_->max_tile_bytes) {
      tile.too_large = true;
      return std::optional<MbtilesTile>(std::move(tile));
    }
    const bool blob = sqlite3_column_type(st, 4) == SQLITE_BLOB;
    const void* data = sqlite3_column_blob(st, 4);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 4));
    tile.data = std::make_shared<const std::string>(data != nullptr ? static_cast<const char*>(data) : "", size);
    // What is returned is what is judged: a view may give other bytes than
    // it gave the scan.
    tile.bytes = static_cast<std::int64_t>(size);
    tile.too_large = tile.bytes > h_->max_tile_bytes;
    tile.png = blob && tile.data->starts_with(kPngSignature);
    return std::optional<MbtilesTile>(std::move(tile));
  }
}

}  // namespace gravlin::db
