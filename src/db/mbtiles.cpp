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
#include <optional>
#include <unordered_set>
#include <utility>

#include "db/db.hpp"

namespace gravlin::db {
namespace {

// "MPBX", the application_id of MBTiles 1.3.
constexpr std::int64_t kApplicationId = 0x4d504258;

// The table and index names are those of the MBTiles 1.3 schema.
constexpr std::string_view kWriterSetupSql =
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;";
constexpr std::string_view kMbtilesSchemaSql =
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

Error with_path(const std::string& path, Error e) {
  e.message = fmt::format("{}: {}", path, e.message);
  return e;
}

// The XYZ key of a row's first three columns, checked.
Result<TileKey> row_key(const Statement& row) {
  std::int64_t v[3] = {};
  bool integers = true;
  for (int i = 0; i < 3 && integers; ++i) {
    auto value = row.column_int64(i);
    integers = value.has_value();
    if (integers) v[i] = *value;
  }
  const auto describe = [&] {
    return fmt::format("the tile at zoom_level {}, tile_column {}, tile_row {}", row.column_text(0),
                       row.column_text(1), row.column_text(2));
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
  Connection db;
  // Declared after db: destroyed before it.
  std::optional<Statement> insert_tile;
  std::optional<Statement> put_metadata;
  std::size_t added = 0;  // tiles added since the open transaction began
  bool open_transaction = false;

  Result<void> begin() {
    if (open_transaction) return {};
    if (auto ok = db.execute_batch("BEGIN"); !ok) return ok;
    open_transaction = true;
    added = 0;
    return {};
  }
  Result<void> commit() {
    if (!open_transaction) return {};
    open_transaction = false;
    return db.execute_batch("COMMIT");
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
  auto opened = open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return std::unexpected(with_path(path, std::move(opened.error())));
  auto h = std::make_unique<Handle>();
  h->db = std::move(*opened);
  for (const std::string& sql : {std::string(kWriterSetupSql),
                                 fmt::format("PRAGMA application_id = {};", kApplicationId),
                                 std::string(kMbtilesSchemaSql)}) {
    if (auto ok = h->db.execute_batch(sql); !ok) {
      return std::unexpected(with_path(path, std::move(ok.error())));
    }
  }
  auto insert = h->db.prepare(kInsertTileSql);
  if (!insert) return std::unexpected(with_path(path, std::move(insert.error())));
  h->insert_tile = std::move(*insert);
  auto put = h->db.prepare(kPutMetadataSql);
  if (!put) return std::unexpected(with_path(path, std::move(put.error())));
  h->put_metadata = std::move(*put);
  return MbtilesWriter(std::move(h));
}

Result<void> MbtilesWriter::add_tile(TileKey key, std::string_view data) {
  if (auto ok = h_->begin(); !ok) return ok;
  Statement& st = *h_->insert_tile;
  // The bytes are bound without a copy: run() is done with them.
  if (auto ok = st.bind_int64(1, key.z); !ok) return ok;
  if (auto ok = st.bind_int64(2, key.x); !ok) return ok;
  if (auto ok = st.bind_int64(3, flip_row(key.z, key.y)); !ok) return ok;
  if (auto ok = st.bind_blob(4, data); !ok) return ok;
  if (auto ok = st.run(); !ok) return ok;
  if (++h_->added >= kTilesPerTransaction) return h_->commit();
  return {};
}

Result<void> MbtilesWriter::put_metadata(std::string_view name, std::string_view value) {
  Statement& st = *h_->put_metadata;
  if (auto ok = st.bind_text(1, name); !ok) return ok;
  if (auto ok = st.bind_text(2, value); !ok) return ok;
  return st.run();
}

Result<void> MbtilesWriter::finish() {
  // The statements go first, then the connection closes (with the handle).
  auto h = std::move(h_);
  return h->commit();
}

// ---- MbtilesReader ---------------------------------------------------------------

struct MbtilesReader::Handle {
  Connection db;
  std::optional<Statement> tiles;  // the walk of next(), while one runs; destroyed before db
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
  auto not_mbtiles = [&](std::string_view reason) {
    return fail(fmt::format("{} is not an MBTiles file: {}", path, reason));
  };
  auto opened = open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!opened) return not_mbtiles(opened.error().message);
  auto h = std::make_unique<Handle>();
  h->db = std::move(*opened);
  h->max_tile_bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(max_tile_bytes, INT32_MAX - 1));
  sqlite3* raw = h->db.handle();
  sqlite3_extended_result_codes(raw, 1);
  // No value beyond a tile's cap (and a little): a view that computes a
  // huge one fails instead of filling the memory.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, static_cast<int>(h->max_tile_bytes + 1));
  // Compiling the statements reads the schema: a file that is no database,
  // or one without the tables and columns, fails here.
  for (std::string_view sql : {kMetadataSql, kTilesSql}) {
    if (auto st = h->db.prepare(sql); !st) return not_mbtiles(st.error().message);
  }
  if (auto begun = h->db.execute_batch(kBeginSql); !begun) return not_mbtiles(begun.error().message);
  {
    auto unique = h->db.prepare(kUniqueKeySql);
    if (!unique) return not_mbtiles(unique.error().message);
    auto row = unique->step();
    if (row && *row) h->keys_unique = unique->column_int64(0).value_or(0) > 0;
  }
  return MbtilesReader(std::move(h));
}

void MbtilesReader::on_progress(std::function<bool()> tick) {
  h_->tick = std::move(tick);
  if (!h_->tick) {
    sqlite3_progress_handler(h_->db.handle(), 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      h_->db.handle(), kProgressSteps,
      [](void* handle) -> int { return static_cast<Handle*>(handle)->tick() ? 1 : 0; }, h_.get());
}

Result<std::map<std::string, std::string>> MbtilesReader::metadata() {
  auto st = h_->db.prepare(kMetadataSql);
  if (!st) return pass_error(st);
  std::map<std::string, std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return pass_error(row);
    if (!*row) break;
    out[st->column_text(0)] = st->column_text(1);
  }
  return out;
}

Result<void> MbtilesReader::scan(const std::function<Result<void>(const MbtilesEntry&)>& visit) {
  auto st = h_->db.prepare(kScanSql);
  if (!st) return pass_error(st);
  if (auto bound = st->bind({h_->max_tile_bytes}); !bound) return bound;
  h_->begin_pass();
  for (;;) {
    auto row = st->step();
    if (!row) return pass_error(row);
    if (!*row) {
      h_->begin_pass();
      return {};
    }
    auto key = row_key(*st);
    if (!key) return pass_error(key);
    // Both are NULL for a NULL tile_data (read as 0, not PNG).
    MbtilesEntry entry{*key, st->column_int64(3).value_or(0), st->column_int64(4).value_or(0) == 1};
    entry.too_large = entry.bytes > h_->max_tile_bytes;
    entry.duplicate = h_->seen_before(*key);
    if (auto ok = visit(entry); !ok) return ok;
  }
}

Result<std::optional<MbtilesTile>> MbtilesReader::next() {
  if (!h_->tiles) {
    auto st = h_->db.prepare(kReadSql);
    if (!st) return pass_error(st);
    if (auto bound = st->bind({h_->max_tile_bytes}); !bound) return pass_error(bound);
    h_->tiles = std::move(*st);
    h_->begin_pass();
  }
  Statement& st = *h_->tiles;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) {
      h_->tiles.reset();
      if (!row) return pass_error(row);
      h_->begin_pass();
      return std::optional<MbtilesTile>{};
    }
    auto key = row_key(st);
    if (!key) return pass_error(key);
    if (h_->seen_before(*key)) continue;
    MbtilesTile tile{*key, nullptr, st.column_int64(3).value_or(0), false, false};
    const Statement::Type type = st.column_type(4);
    if (type == Statement::Type::Null && tile.bytes > h_->max_tile_bytes) {
      tile.too_large = true;
      return std::optional<MbtilesTile>(std::move(tile));
    }
    const std::string_view data = st.column_bytes(4);
    tile.data = std::make_shared<const std::string>(data);
    // What is returned is what is judged: a view may give other bytes than
    // it gave the scan.
    tile.bytes = static_cast<std::int64_t>(data.size());
    tile.too_large = tile.bytes > h_->max_tile_bytes;
    tile.png = type == Statement::Type::Blob && tile.data->starts_with(kPngSignature);
    return std::optional<MbtilesTile>(std::move(tile));
  }
}

}  // namespace gravlin::db
