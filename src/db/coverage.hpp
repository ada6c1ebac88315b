// Which tiles of one zoom level a layer's database holds over a block of
// columns and rows, for pictures of the cache's coverage (the metrics
// listener's overlay tiles, `gravlin-cache stats --coverage`). Every read is
// a range on the primary key (z, x, y): a search of the key per column, or
// one pass over a run of columns; never a scan of the whole table.
//
// Thread-safety: as for every operation on a Connection (db.hpp): the caller
// serialises all use of the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "db/db.hpp"
#include "error.hpp"

namespace gravlin::db {

// One column's rows: ?1 z, ?2 x, ?3 first row, ?4 last row.
extern const std::string_view kCoverageColumnSql;
// A run of columns in one pass of the key: ?1 z, ?2 first column, ?3 last
// column, ?4 first row, ?5 last row.
extern const std::string_view kCoverageColumnsSql;

// Up to this many columns are read column by column (each a search of the
// key for exactly the block's rows); a wider block in one pass over its
// columns, which also walks their rows outside the block.
inline constexpr std::uint64_t kCoverageColumnSearches = 1024;

// The block: zoom z, columns min_x..max_x, rows min_y..max_y, all inclusive.
struct TileBlock {
  std::uint8_t z = 0;
  std::uint32_t min_x = 0;
  std::uint32_t max_x = 0;
  std::uint32_t min_y = 0;
  std::uint32_t max_y = 0;
};

// One row of the block.
struct CoverageRow {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t fetched_at = 0;
};

// Calls `row` once for each row in `block`, in key order, all within one
// read transaction (one snapshot). A value that is not an integer in x, y
// or fetched_at fails the call with the error of Statement::column_int64;
// SQLite's errors come with its message. REQUIRES: min_x <= max_x and
// min_y <= max_y; no transaction open on `db`.
Result<void> read_coverage(Connection& db, const TileBlock& block,
                           const std::function<void(const CoverageRow&)>& row);

}  // namespace gravlin::db
