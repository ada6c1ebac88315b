// A layer's tile metadata database (SQLite): one row per cached tile.
//
// A Connection is not thread-safe (SQLite's per-connection mutex is off);
// callers serialise all use with the layer's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace gravlin::db {

struct TileMeta {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t fetched_at = 0;
  std::int64_t last_accessed_at = 0;
  std::int64_t file_size = 0;
};

// Statement texts, byte for byte as the database has always seen them.
extern const std::string_view kSchemaSql;
extern const std::string_view kUpsertTileSql;
extern const std::string_view kDeleteTileSql;

// An open SQLite connection with a cache of up to 16 prepared statements,
// keyed by statement text. Movable, not copyable; closes on destruction.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Compiles, binds the integers as ?1, ?2 ..., runs to completion and
  // discards the statement.
  Result<void> execute(std::string_view sql, std::initializer_list<std::int64_t> params);

  // Internals shared with db.cpp.
  struct StatementCache;

 private:
  friend Result<Connection> open_db(const std::string& path);
  friend class CachedStatement;
  explicit Connection(sqlite3* db);

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// Creates the parent directory, opens (creating) the file, sets WAL mode,
// synchronous=NORMAL, a 5000 ms busy timeout, and creates the schema.
Result<Connection> open_db(const std::string& path);

// The tile's row, or nothing when there is none.
Result<std::optional<TileMeta>> get_tile_meta(Connection& db, std::uint8_t z, std::uint32_t x,
                                              std::uint32_t y);

// Sets last_accessed_at to now. A tile without a row is no error.
Result<void> touch_accessed(Connection& db, std::uint8_t z, std::uint32_t x, std::uint32_t y);

// Sum of file_size over all rows (0 when empty).
Result<std::int64_t> total_cache_bytes(Connection& db);

// Up to `limit` rows, least recently accessed first.
Result<std::vector<TileMeta>> list_lru_candidates(Connection& db, std::int64_t limit);

}  // namespace gravlin::db
