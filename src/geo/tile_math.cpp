#include "geo/tile_math.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string_view>

namespace gravlin {
namespace {

// Tile coordinates within this distance of a border count as on it, so that
// a border latitude computed from a row number (which comes back a hair off)
// still does not pull in the next tile. At zoom 19 it is a fraction of a
// millimetre.
constexpr double kBorderSlack = 1e-9;

Result<void> check_axis(std::string_view name, double value, double limit) {
  if (!std::isfinite(value) || value < -limit || value > limit) {
    return fail(fmt::format("{} {} is outside -{}..{}", name, value, limit, limit));
  }
  return {};
}

// The tiles [first, last] that the continuous span [from, to] touches,
// within 0..n-1.
std::pair<std::uint32_t, std::uint32_t> span_tiles(double from, double to, std::uint32_t n) {
  const double last_index = static_cast<double>(n) - 1;
  const double first = std::clamp(std::floor(from + kBorderSlack), 0.0, last_index);
  double last = std::clamp(std::ceil(to - kBorderSlack) - 1, 0.0, last_index);
  last = std::max(last, first);
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

}  // namespace

Result<void> check_box(const GeoBox& box) {
  if (auto r = check_axis("min_lon", box.min_lon, 180); !r) return r;
  if (auto r = check_axis("max_lon", box.max_lon, 180); !r) return r;
  if (auto r = check_axis("min_lat", box.min_lat, 90); !r) return r;
  if (auto r = check_axis("max_lat", box.max_lat, 90); !r) return r;
  if (!(box.min_lon < box.max_lon)) {
    return fail(fmt::format("the box is empty or reversed: min_lon {} is not below max_lon {}",
                            box.min_lon, box.max_lon));
  }
  if (!(box.min_lat < box.max_lat)) {
    return fail(fmt::format("the box is empty or reversed: min_lat {} is not below max_lat {}",
                            box.min_lat, box.max_lat));
  }
  if (box.min_lat >= kMaxMercatorLatitude || box.max_lat <= -kMaxMercatorLatitude) {
    return fail(fmt::format("the box lies beyond latitude ±{}, where the map has no tiles",
                            kMaxMercatorLatitude));
  }
  return {};
}

double lon_to_tile_x(double lon, std::uint8_t z) {
  const double n = std::ldexp(1.0, z);
  return std::clamp((lon + 180.0) / 360.0 * n, 0.0, n);
}

double lat_to_tile_y(double lat, std::uint8_t z) {
  const double n = std::ldexp(1.0, z);
  const double clamped = std::clamp(lat, -kMaxMercatorLatitude, kMaxMercatorLatitude);
  const double phi = clamped * std::numbers::pi / 180.0;
  const double y = (1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0 * n;
  return std::clamp(y, 0.0, n);
}

double tile_x_to_lon(double x, std::uint8_t z) { return x / std::ldexp(1.0, z) * 360.0 - 180.0; }

double tile_y_to_lat(double y, std::uint8_t z) {
  const double n = std::numbers::pi * (1.0 - 2.0 * y / std::ldexp(1.0, z));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

TileRange tile_range(const GeoBox& box, std::uint8_t z) {
  const auto n = static_cast<std::uint32_t>(std::uint64_t{1} << z);
  const auto [min_x, max_x] = span_tiles(lon_to_tile_x(box.min_lon, z), lon_to_tile_x(box.max_lon, z), n);
  // Rows grow southwards: the northern edge gives the first row.
  const auto [min_y, max_y] = span_tiles(lat_to_tile_y(box.max_lat, z), lat_to_tile_y(box.min_lat, z), n);
  return {z, min_x, max_x, min_y, max_y};
}

Result<GeoBox> parse_box(const std::string& text) {
  double v[4];
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = rest.find(',');
    if ((comma == std::string_view::npos) != (i == 3)) {
      return fail(fmt::format("\"{}\" is not MIN_LON,MIN_LAT,MAX_LON,MAX_LAT (four numbers)", text));
    }
    const std::string_view part = rest.substr(0, comma);
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    if (ec != std::errc{} || end != part.data() + part.size() || part.empty()) {
      return fail(fmt::format("\"{}\" in the box \"{}\" is not a number", part, text));
    }
    if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
  }
  const GeoBox box{v[0], v[1], v[2], v[3]};
  if (auto ok = check_box(box); !ok) return pass_error(ok);
  return box;
}

}  // namespace gravlin
