// `gravlin-cache export`: writes one layer's cached tiles, fresh or not,
// into a new MBTiles file that desktop GIS, GDAL and mobile map apps open
// directly. Reads the layer's rows on a read-only connection and its files,
// so it runs beside the server.
//
// The file is written under a temporary name beside its final one and
// renamed into place once complete: an interrupted or failed export leaves
// neither a partial file nor the temporary one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool/cache_root.hpp"
#include "tool/common.hpp"
#include "tool/tile_run.hpp"
#include "geo/map_area.hpp"
#include "geo/tile_math.hpp"

namespace gravlin::cachetool {

// Rows per listing page; between pages the export looks at the interrupt.
inline constexpr std::int64_t kExportBatch = 1000;

struct ExportOptions {
  std::string path;  // the MBTiles file to write
  // At most one of these: tiles that meet the box, or the area; neither
  // means every tile of the layer.
  std::optional<GeoBox> box;
  std::shared_ptr<const MapArea> area;
  std::optional<std::int64_t> min_zoom;
  std::optional<std::int64_t> max_zoom;
  // Replace an existing regular file at `path`; without it the export
  // refuses one.
  bool force = false;
  // Directories the file may not lie in, at any depth: cache_dir and the
  // layers' directories (CacheRoot::directories).
  std::vector<DirId> keep_out;
};

// Whether the export may write `path`: nothing is there (a dangling link is
// something), or a regular file and `force` is set; and the directory it
// goes in lies in none of `keep_out` (where renaming over a name could
// replace the cache's own files, its live meta.db say). The error says
// what stands there or where it lies.
Result<void> check_export_path(const std::string& path, bool force, const std::vector<DirId>& keep_out);

struct ExportResult {
  std::string layer;
  std::string path;
  std::int64_t rows = 0;     // rows looked at (within the zooms and the area)
  std::int64_t tiles = 0;    // written
  std::int64_t bytes = 0;    // their bytes
  std::int64_t expired = 0;  // written although past the time-to-live
  std::int64_t damaged = 0;  // left out: file missing, unreadable or not the row's size
  std::int64_t not_png = 0;  // left out: the file is not a PNG
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  GeoBox bounds;  // the metadata's bounds
  bool interrupted = false;
  double seconds = 0;
};

// Exports `layer` as `options` say, at time `now` (for counting expired
// tiles). `interrupted` is asked between pages; once it says yes the export
// stops, removes its temporary file and returns with `interrupted` set.
// Errors (nothing is then left at options.path or under the temporary name):
// a path that check_export_path refuses, a layer without a database, no tile
// to export, a link on the way to a tile (LayerDir), the database's,
// SQLite's or the operating system's message.
Result<ExportResult> export_layer(const CacheLayer& layer, const ExportOptions& options, std::int64_t ttl_secs,
                                  std::int64_t now, const std::function<bool()>& interrupted,
                                  const ProgressSink& progress);

std::string format_export_summary(const ExportResult& result);

// The metadata `center`: the middle of `bounds` and the highest zoom within
// min_zoom..max_zoom at which the bounds span at most four tiles each way
// (min_zoom when none does), as "lon,lat,zoom".
std::string center_of(const GeoBox& bounds, std::uint8_t min_zoom, std::uint8_t max_zoom);

}  // namespace gravlin::cachetool
