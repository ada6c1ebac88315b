/*
 * Counts a zoom level's cached tile rows into a grid of cells and draws the grid as an indexed
 * PNG. fill_coverage reads the rows of the grid's range and adds each row to its cell's fresh or
 * expired count. colour turns those counts into a palette index, and coverage_png paints each cell
 * as a square block of pixels. coverage_tile_png chains these steps for one map tile, so a grid
 * must be filled before it is drawn.
 */
#include "store/coverage.hpp"

#include <algorithm>

#include "db/coverage.hpp"
#include "store/cache.hpp"

namespace gravlin {
namespace {

// Ceiling division: 10 tiles at 4 per cell give (10 + 3) / 4 = 3 cells, and the last cell holds 2
// tiles.
std::uint32_t cells_for(std::uint64_t tiles, std::uint32_t cell_tiles) {
  return static_cast<std::uint32_t>((tiles + cell_tiles - 1) / cell_tiles);
}

}  // namespace

CoverageGrid::CoverageGrid(TileRange r, std::uint32_t tiles_per_cell)
    : range(r),
      cell_tiles(tiles_per_cell),
      width(cells_for(r.columns(), tiles_per_cell)),
      height(cells_for(r.rows(), tiles_per_cell)),
      cells(std::size_t{width} * height) {}

std::uint64_t CoverageGrid::tiles_in(std::uint32_t cx, std::uint32_t cy) const {
  const std::uint64_t x0 = std::uint64_t{cx} * cell_tiles, y0 = std::uint64_t{cy} * cell_tiles;
  // Edge cells are clipped: with 10 columns, 4 tiles per cell and cx 2, x0 is 8 and across is
  // min(4, 2) = 2.
  const std::uint64_t across = std::min<std::uint64_t>(cell_tiles, range.columns() - x0);
  const std::uint64_t down = std::min<std::uint64_t>(cell_tiles, range.rows() - y0);
  return across * down;
}

std::uint8_t CoverageGrid::colour(std::uint32_t cx, std::uint32_t cy) const {
  const Cell& c = at(cx, cy);
  const std::uint64_t cached = std::uint64_t{c.fresh} + c.expired;
  if (cached == 0) return 0;
  // A quarter step for each started quarter of the cell's tiles.
  const std::uint64_t all = tiles_in(cx, cy);
  // This is the ceiling of cached * 4 / all, capped at 4: 3 of 16 tiles gives (12 + 15) / 16 = 1,
  // and 5 of 16 gives 2.
  const auto level = static_cast<std::uint8_t>(std::min<std::uint64_t>(4, (cached * 4 + all - 1) / all));
  // Fresh wins ties; the offset of 0 or 4 picks indexes 1..4 or 5..8.
  return static_cast<std::uint8_t>((c.fresh >= c.expired ? 0 : 4) + level);
}

Result<void> fill_coverage(db::Connection& db, CoverageGrid& grid, std::int64_t ttl_secs,
                           std::int64_t now) {
  const TileRange& r = grid.range;
  const db::TileBlock block{r.z, r.min_x, r.max_x, r.min_y, r.max_y};
  return db::read_coverage(db, block, [&](const db::CoverageRow& row) {
    // The key narrowed from what the row holds may fall outside the block.
    if (!r.contains(row.x, row.y)) return;
    // The cell is the tile's offset within the range divided by the cell side.
    CoverageGrid::Cell& cell = grid.at((row.x - r.min_x) / grid.cell_tiles, (row.y - r.min_y) / grid.cell_tiles);
    db::TileMeta meta;
    meta.fetched_at = row.fetched_at;
    if (TileStore::is_fresh(meta, ttl_secs, now)) {
      ++cell.fresh;
    } else {
      ++cell.expired;
    }
  });
}

std::uint32_t coverage_cell_tiles(const TileRange& range, std::uint32_t max_side) {
  const std::uint64_t side = std::max(range.columns(), range.rows());
  // With side 10000 and max_side 4096, (10000 + 4095) / 4096 gives 3; the outer max keeps an empty
  // range at 1.
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (side + max_side - 1) / max_side));
}

Result<std::string> coverage_png(const CoverageGrid& grid, std::uint32_t scale) {
  const std::uint32_t w = grid.width * scale, h = grid.height * scale;
  std::vector<std::uint8_t> pixels(std::size_t{w} * h);
  for (std::uint32_t cy = 0; cy < grid.height; ++cy) {
    std::uint8_t* row = pixels.data() + std::size_t{cy} * scale * w;
    for (std::uint32_t cx = 0; cx < grid.width; ++cx) {
      std::fill_n(row + std::size_t{cx} * scale, scale, grid.colour(cx, cy));
    }
    // The cell row's first pixel row, repeated down the cell.
    for (std::uint32_t i = 1; i < scale; ++i) std::copy_n(row, w, row + std::size_t{i} * w);
  }
  return encode_indexed_png(w, h, kCoveragePalette, pixels);
}

Result<std::string> coverage_tile_png(db::Connection& db, TileKey tile, unsigned depth,
                                      std::int64_t ttl_secs, std::int64_t now) {
  // The depth is clamped so the zoom stays within kMaxZoom. For z 10 and depth 4, n is 16 and the
  // range covers x*16 to x*16+15.
  const unsigned down = std::min<unsigned>(depth, kMaxZoom - tile.z);
  const std::uint32_t n = std::uint32_t{1} << down;
  const TileRange range{static_cast<std::uint8_t>(tile.z + down), tile.x * n, tile.x * n + n - 1,
                        tile.y * n, tile.y * n + n - 1};
  CoverageGrid grid(range, 1);
  if (auto filled = fill_coverage(db, grid, ttl_secs, now); !filled) return pass_error(filled);
  // With n 16 each cell is 16 pixels; a depth of 8 gives n 256 and 1 pixel per cell.
  return coverage_png(grid, 256 / n);
}

}  // namespace gravlin
