// `gravlin-cache stats`: what each layer's cache holds, read without
// changing anything (safe beside the running server).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/common.hpp"
#include "db/db.hpp"
#include "geo/tile_math.hpp"

namespace gravlin::cachetool {

struct LayerStats {
  std::string name;
  std::string dir;
  bool has_database = false;  // false: the layer has no meta.db yet
  std::vector<db::ZoomSummary> zooms;
  db::RowTotals totals;
  std::int64_t fresh = 0;
  // Over all rows; meaningful when totals.tiles > 0.
  std::int64_t oldest_fetched_at = 0;
  std::int64_t newest_fetched_at = 0;
  std::int64_t least_recent_access = 0;
  std::uint64_t limit_bytes = 0;  // max_cache_size_gb in bytes
  // What the directory holds: tile files and their bytes, temporary files,
  // and the database with its companion files.
  std::int64_t disk_files = 0;
  std::int64_t disk_bytes = 0;
  std::int64_t temp_files = 0;
  std::int64_t database_bytes = 0;

  std::int64_t expired() const { return totals.tiles - fresh; }
  // Recorded bytes as a percentage of the limit (0 for a zero limit).
  double percent_of_limit() const;
};

// Reads one layer's numbers at time `now` (seconds since the epoch). Errors
// are the database's or the file system's, prefixed with the layer's name.
Result<LayerStats> collect_stats(const Config& config, const CacheLayer& layer, std::int64_t now);

// The report for people: one block per layer.
std::string format_stats_text(const std::vector<LayerStats>& layers);

// One JSON document: {"layers": [{...}, ...]} with the same numbers; times
// in seconds since the epoch (null without rows).
std::string format_stats_json(const std::vector<LayerStats>& layers);

// What `stats --coverage` drew.
struct CoveragePicture {
  std::string path;
  TileRange range;               // the tiles pictured
  std::uint32_t cell_tiles = 1;  // tiles per pixel side
  std::uint32_t width = 0;       // pixels
  std::uint32_t height = 0;
  std::int64_t fresh = 0;        // rows counted
  std::int64_t expired = 0;
};

// Draws layer's rows of zoom `z` within `box` (every tile of the zoom
// without one) as a PNG at `path`, at time `now`: one pixel per tile, in the
// colours of the server's coverage overlay (store/coverage.hpp); when a side
// would exceed kMaxCoverageSide pixels, each pixel stands for a block of
// tiles. A layer without a database draws every tile absent. The file is
// written under a temporary name beside `path` and renamed over it. Errors:
// the database's (named with the layer) or the operating system's.
// REQUIRES: z <= kMaxZoom; the caller has checked `path` (check_export_path
// with force: a regular file there is replaced, nothing else, and nothing
// inside the cache).
Result<CoveragePicture> write_coverage_picture(const Config& config, const CacheLayer& layer, std::uint8_t z,
                                               const std::optional<GeoBox>& box, const std::string& path,
                                               std::int64_t now);

// "Wrote FILE: W x H pixels, ..." for people.
std::string format_coverage_picture(const CoveragePicture& picture);

}  // namespace gravlin::cachetool
