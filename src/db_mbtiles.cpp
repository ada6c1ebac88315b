#include "db_mbtiles.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
constexpr std::string_view kScanSql =
    "SELECT zoom_level, tile_column, tile_row, length(tile_data),\n"
    "       typeof(tile_data) = 'blob' AND substr(tile_data, 1, 8) = X'89504E470D0A1A0A'\n"
    "  FROM tiles";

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
};

MbtilesReader::MbtilesReader(std::unique_ptr<Handle> handle) : h_(std::move(handle)) {}
MbtilesReader::MbtilesReader(MbtilesReader&&) noexcept = default;
MbtilesReader& MbtilesReader::operator=(MbtilesReader&&) noexcept = default;
MbtilesReader::~MbtilesReader() = default;

Result<MbtilesReader> MbtilesReader::open(const std::string& path) {
  // SQLite opens a missing file read-only only to fail later; asking the
  // system first gives its own message.
  if (::access(path.c_str(), R_OK) != 0) return std::unexpected(with_path(path, Error::from_errno(errno)));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  auto h = std::make_unique<Handle>();
  h->db.reset(raw);
  auto not_mbtiles = [&](std::string_view reason) {
    return fail(fmt::format("{} is not an MBTiles file: {}", path, reason));
  };
  if (rc != SQLITE_OK) return not_mbtiles(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  // Compiling the statements reads the schema: a file that is no database,
  // or one without the tables and columns, fails here.
  for (std::string_view sql : {kMetadataSql, kTilesSql}) {
    if (auto st = prepare(raw, sql); !st) return not_mbtiles(st.error().message);
  }
  return MbtilesReader(std::move(h));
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
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db));
    auto key = row_key(st->get());
    if (!key) return pass_error(key);
    const MbtilesEntry entry{*key, sqlite3_column_int64(st->get(), 3), sqlite3_column_int64(st->get(), 4) == 1};
    if (auto ok = visit(entry); !ok) return ok;
  }
}

Result<std::optional<MbtilesTile>> MbtilesReader::next() {
  sqlite3* db = h_->db.get();
  if (!h_->tiles) {
    auto st = prepare(db, kTilesSql);
    if (!st) return pass_error(st);
    h_->tiles = std::move(*st);
  }
  sqlite3_stmt* st = h_->tiles.get();
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    h_->tiles.reset();
    return std::optional<MbtilesTile>{};
  }
  if (rc != SQLITE_ROW) {
    Error e = sqlite_error(db);
    h_->tiles.reset();
    return std::unexpected(std::move(e));
  }
  auto key = row_key(st);
  if (!key) return pass_error(key);
  const void* blob = sqlite3_column_blob(st, 3);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 3));
  auto data = std::make_shared<const std::string>(blob != nullptr ? static_cast<const char*>(blob) : "", size);
  return std::optional<MbtilesTile>(MbtilesTile{*key, std::move(data)});
}

}  // namespace gravlin::db
