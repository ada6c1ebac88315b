// Pictures of what a layer's cache holds over one zoom level: a grid of
// cells, each a square block of tiles, coloured by the tiles' rows as the
// one rule for a fresh tile judges them (TileStore::judge_row: the row
// alone; files are not looked at). Two pictures are drawn from it:
//   - the overlay tile that the coverage page lays over a map
//     (coverage_tile_png): 256 x 256 pixels over one map tile, each cell one
//     tile `depth` zoom levels below it;
//   - the picture of a whole zoom level, or of a box, that
//     `gravlin-cache stats --coverage` writes (one pixel per tile, blocks of
//     tiles merged into one pixel above a size cap).
//
// Colours (kCoveragePalette): absent (no row) is transparent; fresh is
// green, expired orange. A cell of several tiles takes the colour of the
// larger of its fresh and expired counts (fresh on a tie), as opaque as the
// share of its tiles that are cached, in four steps.
//
// Pure functions over a Connection the caller serialises (db.hpp); they
// block on SQLite, so the server runs them on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "error.hpp"
#include "geo/tile_key.hpp"
#include "geo/tile_math.hpp"
#include "util/png.hpp"

namespace gravlin {

// The palette of every coverage picture: index 0 absent (transparent),
// 1..4 fresh and 5..8 expired, at a quarter, a half, three quarters and all
// of the cell's tiles cached.
inline constexpr std::array<Rgba, 9> kCoveragePalette = {{
    {0, 0, 0, 0},
    {22, 163, 74, 64},
    {22, 163, 74, 128},
    {22, 163, 74, 191},
    {22, 163, 74, 255},
    {234, 88, 12, 64},
    {234, 88, 12, 128},
    {234, 88, 12, 191},
    {234, 88, 12, 255},
}};

// The overlay's depth: cells are tiles this many zoom levels below the map
// tile (but never below kMaxZoom).
inline constexpr unsigned kDefaultCoverageDepth = 4;
inline constexpr unsigned kMaxCoverageDepth = 8;

// The largest side, in pixels, of the picture of a zoom level: above it,
// blocks of tiles are merged into one pixel.
inline constexpr std::uint32_t kMaxCoverageSide = 4096;

// Cells over `range`, each `cell_tiles` x `cell_tiles` tiles (the last
// column and row of cells may hold fewer), with their tiles counted.
struct CoverageGrid {
  struct Cell {
    std::uint16_t fresh = 0;
    std::uint16_t expired = 0;
  };

  // REQUIRES: 1 <= cell_tiles <= 255 (so that a cell's counts fit).
  CoverageGrid(TileRange range, std::uint32_t cell_tiles);

  TileRange range;
  std::uint32_t cell_tiles = 1;
  std::uint32_t width = 0;   // cells across
  std::uint32_t height = 0;  // cells down
  std::vector<Cell> cells;   // row by row from the north

  Cell& at(std::uint32_t cx, std::uint32_t cy) { return cells[std::size_t{cy} * width + cx]; }
  const Cell& at(std::uint32_t cx, std::uint32_t cy) const {
    return cells[std::size_t{cy} * width + cx];
  }
  // How many tiles of `range` the cell holds.
  std::uint64_t tiles_in(std::uint32_t cx, std::uint32_t cy) const;
  // The cell's palette index (kCoveragePalette).
  std::uint8_t colour(std::uint32_t cx, std::uint32_t cy) const;
};

// Counts the rows of grid.range into its cells: fresh when younger than
// `ttl_secs` at `now` (seconds since the epoch), expired otherwise. The
// database's error when a read fails (the grid is then incomplete).
Result<void> fill_coverage(db::Connection& db, CoverageGrid& grid, std::int64_t ttl_secs,
                           std::int64_t now);

// The tiles per cell side that keep the picture of `range` within
// `max_side` pixels a side: 1 while it fits, else the smallest count that
// makes it fit. REQUIRES: max_side >= 1; for a range of zoom kMaxZoom or
// less, max_side >= 2^kMaxZoom / 255 keeps the result within 255.
std::uint32_t coverage_cell_tiles(const TileRange& range, std::uint32_t max_side);

// The grid as a PNG, each cell `scale` x `scale` pixels.
// REQUIRES: scale >= 1.
Result<std::string> coverage_png(const CoverageGrid& grid, std::uint32_t scale);

// The overlay tile over map tile `tile` (z <= kMaxZoom, x and y < 2^z):
// 256 x 256 pixels, cells of zoom min(z + depth, kMaxZoom). Errors: the
// database's, or the encoder's. REQUIRES: depth <= kMaxCoverageDepth.
Result<std::string> coverage_tile_png(db::Connection& db, TileKey tile, unsigned depth,
                                      std::int64_t ttl_secs, std::int64_t now);

}  // namespace gravlin
