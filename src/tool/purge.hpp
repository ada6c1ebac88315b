// `gravlin-cache purge`: deletes the tiles that match every given filter,
// file first, then row, in batches, so that it is safe beside the running
// server (a tile requested again is simply fetched again).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool/common.hpp"
#include "db/db.hpp"
#include "geo/map_area.hpp"
#include "geo/tile_math.hpp"

namespace gravlin::cachetool {

struct PurgeOptions {
  std::optional<std::int64_t> min_zoom;
  std::optional<std::int64_t> max_zoom;
  // Tiles that intersect the box at their zoom level.
  std::optional<GeoBox> box;
  // Tiles that meet this outline (--area), at zoom levels 0 to 19 (the
  // server's); at most one of box and area.
  std::shared_ptr<const MapArea> area;
  // Tiles fetched more than this many days ago.
  std::optional<std::int64_t> older_than_days;
  bool dry_run = false;

  // True when at least one filter is given: without one, purge deletes
  // nothing.
  bool has_filter() const { return min_zoom || max_zoom || box || area || older_than_days; }
};

// Rows per batch: one listing, the file removals, one delete transaction.
inline constexpr std::int64_t kPurgeBatch = 500;

struct PurgeResult {
  std::int64_t tiles = 0;  // deleted, or matching with dry_run
  std::int64_t bytes = 0;  // their recorded file_size
  // Files that existed but could not be removed (their rows are gone).
  std::int64_t files_kept = 0;
  bool interrupted = false;
};

// The row filters that together select the tiles of `options` at time
// `now`: one without a box, one per zoom level with one. (With an area,
// purge_layer filters per zoom level itself.)
std::vector<db::TileFilter> purge_filters(const PurgeOptions& options, std::int64_t now);

// Purges one layer (or counts, with dry_run). Stops between batches once
// `interrupt` is raised. A layer without a database has nothing to purge.
// Errors are the database's, or the refusal of a link on the way to a tile
// (LayerDir), prefixed with the layer's name.
Result<PurgeResult> purge_layer(const CacheLayer& layer, const PurgeOptions& options,
                                std::int64_t now, const InterruptFlag& interrupt);

}  // namespace gravlin::cachetool
