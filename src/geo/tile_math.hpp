// Web Mercator tile arithmetic in the XYZ scheme: which tiles of a zoom level
// cover a longitude/latitude box. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"

namespace gravlin {

// The latitude limit of the Web Mercator square: latitudes beyond it are
// clamped to it.
inline constexpr double kMaxMercatorLatitude = 85.0511287798;

// A box in degrees: longitudes -180..180 west to east, latitudes -90..90
// south to north. A box never crosses the antimeridian.
struct GeoBox {
  double min_lon = 0;
  double min_lat = 0;
  double max_lon = 0;
  double max_lat = 0;
};

// The tiles of one zoom level that a box covers: columns min_x..max_x and
// rows min_y..max_y, both inclusive (row 0 is the northernmost).
struct TileRange {
  std::uint8_t z = 0;
  std::uint32_t min_x = 0;
  std::uint32_t max_x = 0;
  std::uint32_t min_y = 0;
  std::uint32_t max_y = 0;

  std::uint64_t columns() const { return std::uint64_t{max_x} - min_x + 1; }
  std::uint64_t rows() const { return std::uint64_t{max_y} - min_y + 1; }
  std::uint64_t count() const { return columns() * rows(); }
  bool contains(std::uint32_t x, std::uint32_t y) const {
    return x >= min_x && x <= max_x && y >= min_y && y <= max_y;
  }

  friend bool operator==(const TileRange&, const TileRange&) = default;
};

// Highest zoom level tile_range() accepts: 2^30 columns still fit the
// arithmetic with room to spare.
inline constexpr std::uint8_t kMaxRangeZoom = 30;

// Checks a box: every value a finite number, longitudes within -180..180,
// latitudes within -90..90, min below max on both axes, and some part of the
// box within the Mercator latitude limit. The error names the first value
// that is wrong, e.g. "min_lat 95 is outside -90..90".
Result<void> check_box(const GeoBox& box);

// The tiles at zoom `z` that intersect `box`, latitudes clamped to
// ±kMaxMercatorLatitude. An edge that lies exactly on a tile border does not
// pull in the tile beyond it; a box edge at longitude 180 ends in the last
// column. REQUIRES: check_box(box) succeeds and z <= kMaxRangeZoom.
TileRange tile_range(const GeoBox& box, std::uint8_t z);

// The continuous tile coordinates of a position at zoom `z`: column from
// the longitude, row from the (clamped) latitude, each within 0..2^z.
double lon_to_tile_x(double lon, std::uint8_t z);
double lat_to_tile_y(double lat, std::uint8_t z);

// The other way: the longitude of column border `x` and the latitude of row
// border `y` at zoom `z` (x, y within 0..2^z).
double tile_x_to_lon(double x, std::uint8_t z);
double tile_y_to_lat(double y, std::uint8_t z);

// "5.5,47,15,55.25" as a GeoBox (MIN_LON,MIN_LAT,MAX_LON,MAX_LAT), checked
// with check_box. The error explains what is wrong with the text.
Result<GeoBox> parse_box(const std::string& text);

}  // namespace gravlin
