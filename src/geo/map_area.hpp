// An area of the map given by its outline: polygons (with holes) in WGS 84
// longitude/latitude, read from GeoJSON, and the tiles of each zoom level
// whose square meets it (TileCover). A box of tile_math is the special case
// of a rectangle; MapArea is for outlines that a box fits badly.
//
// Thread-safety: a MapArea and a TileCover are immutable once made, so any
// number of threads may read them (a MapArea's progress lines then come from
// each of them, and the clock they share is kept under a lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "geo/tile_key.hpp"
#include "geo/tile_math.hpp"

namespace gravlin {

// One column's tiles within a cover: column x, rows min_y..max_y inclusive.
struct ColumnRun {
  std::uint32_t x = 0;
  std::uint32_t min_y = 0;
  std::uint32_t max_y = 0;

  friend bool operator==(const ColumnRun&, const ColumnRun&) = default;
};

// A set of tiles of one zoom level: every tile of a TileRange, or runs of
// rows column by column. Walked in the order the database lists rows: x
// ascending, then y ascending.
class TileCover {
 public:
  // Where a walk over the cover stands; start with a default one.
  struct Cursor {
    std::size_t run = 0;
    std::uint64_t y = 0;
    bool started = false;
  };

  // No tiles (at zoom 0).
  TileCover() = default;
  // Every tile of `range`.
  explicit TileCover(TileRange range);
  // The tiles of `runs` at zoom `z`. REQUIRES: runs sorted by x, then
  // min_y, and disjoint; min_y <= max_y in each.
  TileCover(std::uint8_t z, std::vector<ColumnRun> runs);

  std::uint8_t z() const { return bounds_.z; }
  std::uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The smallest range holding every tile; meaningless when empty().
  const TileRange& bounds() const { return bounds_; }
  bool contains(std::uint32_t x, std::uint32_t y) const;

  // The next tile of the walk, or nothing once every tile was returned.
  std::optional<TileKey> next(Cursor& cursor) const;

 private:
  std::size_t run_count() const;
  ColumnRun run_at(std::size_t i) const;

  TileRange bounds_;
  std::uint64_t count_ = 0;
  bool whole_range_ = false;     // true: every tile of bounds_, runs_ unused
  std::vector<ColumnRun> runs_;  // otherwise: the runs
};

// How work on an outline (reading it, and working out the tiles of each
// zoom level) says how far it got: `line` is called with a line such as
// "outline: 40960/100000 features read (41.0%), 20480.0 features/s, 3s left"
// (or "... polygons covered at zoom 17 ...") at most every `every`, and at
// the end of a piece of work once more (final = true) when that piece
// reported. The pieces that follow one another within `every` (a plan's
// reading and its zoom levels) share one clock: a plan of many short steps
// reports every `every` of the whole, while work shorter than `every`
// reports nothing. No `line`: no report. `line` is called on the thread
// that does the work.
struct AreaProgress {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds every{10000};
  std::function<void(const std::string& line, bool final)> line;
  // The clock the reports go by; Clock::now when empty.
  std::function<Clock::time_point()> now;
};

// When the reports of one outline were last due (map_area.cpp).
class AreaProgressClock;

// Polygons in longitude/latitude degrees, taken together as one area.
class MapArea {
 public:
  // Reads GeoJSON (RFC 7946): a Polygon, a MultiPolygon, a
  // GeometryCollection of those, a Feature with one of them as geometry, or
  // a FeatureCollection of such Features (features without a geometry are
  // left out). Positions are [longitude, latitude, ...] within -180..180 and
  // -90..90; rings are closed and have four positions or more; a polygon
  // must not cross itself. Rings may wind either way. An area that crosses
  // the antimeridian comes as parts on either side of it, as RFC 7946 asks.
  // Polygons may overlap or touch: a tile they share counts once. The part
  // beyond the Mercator latitude limit is left out, and what remains must
  // not be empty.
  // The error says what is wrong and where ("feature 2: polygon 0, ring 1:
  // ...").
  // The time and memory it takes grow with the length of the outlines:
  // polygons are checked one by one, never merged with each other.
  // Reading, and later each cover(), report through `progress`, which the
  // area keeps.
  static Result<MapArea> from_geojson(std::string_view text, AreaProgress progress = {});

  // from_geojson on the contents of the file at `path` (64 MiB at most);
  // errors start with the path. source() is then the path.
  static Result<MapArea> load(const std::string& path, AreaProgress progress = {});

  MapArea(MapArea&&) noexcept;
  MapArea& operator=(MapArea&&) noexcept;
  MapArea(const MapArea&) = delete;
  MapArea& operator=(const MapArea&) = delete;
  ~MapArea();

  // The box around the area (latitudes within the Mercator limit).
  const GeoBox& bounds() const { return bounds_; }
  // How many polygons the area has, as read (a polygon cut in two by the
  // Mercator latitude limit counts twice; one beyond it, not at all).
  std::size_t polygon_count() const;
  // Where the area came from: the file's path, or "" for text.
  const std::string& source() const { return source_; }

  // The tiles at zoom `z` whose square and the area share more than a
  // border: as with tile_range, an edge that lies on a tile border does not
  // pull in the tile beyond it, so a rectangle gives what tile_range gives
  // for the same box. Worked out polygon by polygon and column by column
  // from the outline's edges, halving the columns so that each column looks
  // only at the edges near it, then merged as sorted runs of rows: the cost
  // follows the number of columns of each polygon and the outline's length,
  // never the box's tile count, and the memory the runs of the result.
  // Reports through the progress the area was made with.
  // REQUIRES: z <= kMaxRangeZoom.
  TileCover cover(std::uint8_t z) const;

 private:
  struct Shape;  // the polygons' edges, polygon by polygon
  MapArea(std::unique_ptr<Shape> shape, GeoBox bounds, std::shared_ptr<AreaProgressClock> progress);

  std::unique_ptr<Shape> shape_;
  GeoBox bounds_;
  std::string source_;
  std::shared_ptr<AreaProgressClock> progress_;  // never null
};

}  // namespace gravlin
