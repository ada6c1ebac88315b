// Areas read from GeoJSON and the tiles they cover, checked against a
// reference written here from scratch: a tile belongs to an area when its
// open square (in longitude/latitude) and the area's interior share a point,
// decided by a segment-against-rectangle test and a ray-casting point test.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "geo/map_area.hpp"

namespace gravlin {
namespace {

using Position = std::pair<double, double>;  // longitude, latitude
using Ring = std::vector<Position>;          // open: the first position is not repeated
using Polygon = std::vector<Ring>;           // outer ring, then holes
using Shape = std::vector<Polygon>;
using Tile = std::pair<std::uint32_t, std::uint32_t>;  // x, y

// ---- The reference -------------------------------------------------------------

struct Rect {
  double west, south, east, north;
};

// The square of tile (x, y) at zoom z, in degrees.
Rect tile_rect(int z, std::uint32_t x, std::uint32_t y) {
  const double n = std::ldexp(1.0, z);
  auto lat = [n](double row) {
    return std::atan(std::sinh(std::numbers::pi * (1 - 2 * row / n))) * 180 / std::numbers::pi;
  };
  return {x / n * 360 - 180, lat(y + 1.0), (x + 1) / n * 360 - 180, lat(y)};
}

bool strictly_inside(const Rect& r, double lon, double lat) {
  return lon > r.west && lon < r.east && lat > r.south && lat < r.north;
}

// Whether segment a-b passes through the open rectangle: clipped to the
// closed rectangle (Liang-Barsky), its middle lies strictly inside.
bool crosses(Position a, Position b, const Rect& r) {
  double t0 = 0, t1 = 1;
  const double dx = b.first - a.first, dy = b.second - a.second;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.first - r.west, r.east - a.first, a.second - r.south, r.north - a.second};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
  }
  if (!(t0 < t1)) return false;
  const double tm = (t0 + t1) / 2;
  return strictly_inside(r, a.first + tm * dx, a.second + tm * dy);
}

// Even-odd over the polygon's rings.
bool inside(const Polygon& polygon, double lon, double lat) {
  bool in = false;
  for (const Ring& ring : polygon) {
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      const auto [xi, yi] = ring[i];
      const auto [xj, yj] = ring[j];
      if ((yi > lat) != (yj > lat) && lon < (xj - xi) * (lat - yi) / (yj - yi) + xi) in = !in;
    }
  }
  return in;
}

// The area's boundary passes through the open square, or else the square
// lies wholly inside or wholly outside, which its centre tells.
bool meets(const Shape& shape, const Rect& r) {
  for (const Polygon& polygon : shape) {
    for (const Ring& ring : polygon) {
      for (std::size_t i = 0; i < ring.size(); ++i) {
        if (crosses(ring[i], ring[(i + 1) % ring.size()], r)) return true;
      }
    }
    if (inside(polygon, (r.west + r.east) / 2, (r.south + r.north) / 2)) return true;
  }
  return false;
}

// Every tile of zoom z that meets the shape, tried one by one over the
// columns and rows of the shape's extent (widened by a tile each way).
std::set<Tile> brute_force(const Shape& shape, int z) {
  double west = 180, east = -180, south = 90, north = -90;
  for (const Polygon& p : shape) {
    for (const Position& pos : p.front()) {
      west = std::min(west, pos.first), east = std::max(east, pos.first);
      south = std::min(south, pos.second), north = std::max(north, pos.second);
    }
  }
  const auto n = static_cast<std::int64_t>(1) << z;
  auto column = [&](double lon) { return static_cast<std::int64_t>(std::floor((lon + 180) / 360 * n)); };
  const std::int64_t x0 = std::max<std::int64_t>(column(west) - 1, 0), x1 = std::min(column(east) + 1, n - 1);
  std::set<Tile> out;
  for (std::int64_t x = x0; x <= x1; ++x) {
    for (std::int64_t y = 0; y < n; ++y) {
      const Rect r = tile_rect(z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      if (r.south > north || r.north < south) continue;
      if (meets(shape, r)) out.insert({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
    }
  }
  return out;
}

// ---- Helpers -------------------------------------------------------------------

std::string ring_json(const Ring& ring) {
  std::vector<std::string> positions;
  for (const auto& [lon, lat] : ring) positions.push_back(fmt::format("[{},{}]", lon, lat));
  positions.push_back(positions.front());
  return fmt::format("[{}]", fmt::join(positions, ","));
}

std::string polygon_json(const Polygon& polygon) {
  std::vector<std::string> rings;
  for (const Ring& r : polygon) rings.push_back(ring_json(r));
  return fmt::format("[{}]", fmt::join(rings, ","));
}

// A FeatureCollection with one Feature per polygon, or one MultiPolygon.
std::string shape_json(const Shape& shape, bool as_features) {
  std::vector<std::string> parts;
  for (const Polygon& p : shape) parts.push_back(polygon_json(p));
  if (!as_features) return fmt::format(R"({{"type":"MultiPolygon","coordinates":[{}]}})", fmt::join(parts, ","));
  std::vector<std::string> features;
  for (const std::string& p : parts) {
    features.push_back(fmt::format(R"({{"type":"Feature","properties":{{}},"geometry":{{"type":"Polygon","coordinates":{}}}}})", p));
  }
  return fmt::format(R"({{"type":"FeatureCollection","features":[{}]}})", fmt::join(features, ","));
}

MapArea area_of(const std::string& json) {
  auto area = MapArea::from_geojson(json);
  if (!area) {
    ADD_FAILURE() << area.error().message << "\n" << json;
  }
  return std::move(area.value());
}

TileCover cover_of(const MapArea& area, int z) { return area.cover(static_cast<std::uint8_t>(z)); }

// The tiles a walk over the cover yields, checked to come in database order.
std::set<Tile> walk(const TileCover& cover) {
  std::set<Tile> out;
  TileCover::Cursor cursor;
  std::optional<TileKey> previous;
  while (auto key = cover.next(cursor)) {
    EXPECT_EQ(key->z, cover.z());
    if (previous) {
      EXPECT_LT(std::tie(previous->x, previous->y), std::tie(key->x, key->y));
    }
    previous = key;
    out.insert({key->x, key->y});
  }
  EXPECT_EQ(out.size(), cover.count());
  return out;
}

// ---- Tests ---------------------------------------------------------------------

// The latitude of the border above row `y` at zoom `z`, as tile_rect has it.
double border_lat(double y, int z) { return tile_rect(z, 0, static_cast<std::uint32_t>(y)).north; }

TEST(MapAreaTest, CoversMatchTheReferenceTileByTile) {
  // An L whose notch lies on tile borders (lon 0, and the border above row
  // 1 of zoom 2): the tiles beyond the notch touch the area only along
  // their borders and must stay out.
  const double notch = border_lat(1, 2);
  struct Case {
    const char* name;
    Shape shape;
    int max_zoom;
  };
  const Case cases[] = {
      {"a triangle", {{{{2.1, 46.3}, {14.7, 47.9}, {8.3, 54.6}}}}, 11},
      {"a polygon with a hole",
       {{{{-20.5, -10.3}, {20.2, -10.3}, {20.2, 30.7}, {-20.5, 30.7}},
         {{-5.3, 0.4}, {6.1, 0.4}, {6.1, 15.2}, {-5.3, 15.2}}}},
       8},
      {"across the antimeridian in two parts",
       {{{{170.3, -20.4}, {180, -20.4}, {180, -10.2}, {170.3, -10.2}}},
        {{{-180, -20.4}, {-170.6, -20.4}, {-170.6, -10.2}, {-180, -10.2}}}},
       9},
      {"smaller than one tile", {{{{7.44012, 46.94713}, {7.44061, 46.94713}, {7.44061, 46.94759}, {7.44012, 46.94759}}}}, 15},
      {"a C open to the east: two runs per column",
       {{{{0.5, 0.5}, {30.5, 0.5}, {30.5, 10.5}, {10.5, 10.5}, {10.5, 20.5}, {30.5, 20.5}, {30.5, 30.5}, {0.5, 30.5}}}},
       8},
      {"an L with its notch on tile borders", {{{{-90, 0.3}, {90, 0.3}, {90, notch}, {0, notch}, {0, 80}, {-90, 80}}}}, 8},
      {"two overlapping polygons",
       {{{{-3.2, 40.1}, {4.9, 40.1}, {4.9, 44.3}, {-3.2, 44.3}}}, {{{1.3, 42.2}, {9.7, 38.4}, {7.1, 47.6}}}},
       9},
      // Each polygon's tiles are worked out on its own and merged: a hole
      // that another polygon fills is covered, and so is a seam between
      // polygons that share an edge, while a hole left open stays out.
      {"a hole filled by another polygon",
       {{{{-20.5, -10.3}, {20.2, -10.3}, {20.2, 30.7}, {-20.5, 30.7}},
         {{-5.3, 0.4}, {6.1, 0.4}, {6.1, 15.2}, {-5.3, 15.2}}},
        {{{-5.3, 0.4}, {6.1, 0.4}, {6.1, 15.2}, {-5.3, 15.2}}}},
       8},
      {"a hole partly filled",
       {{{{-20.5, -10.3}, {20.2, -10.3}, {20.2, 30.7}, {-20.5, 30.7}},
         {{-5.3, 0.4}, {6.1, 0.4}, {6.1, 15.2}, {-5.3, 15.2}}},
        {{{-1.2, 3.3}, {2.4, 3.3}, {2.4, 6.6}, {-1.2, 6.6}}}},
       8},
      {"parcels sharing edges, one inside another",
       {{{{10.1, 50.1}, {10.6, 50.1}, {10.6, 50.4}, {10.1, 50.4}}},
        {{{10.6, 50.1}, {11.3, 50.1}, {11.3, 50.4}, {10.6, 50.4}}},
        {{{10.1, 50.4}, {11.3, 50.4}, {10.9, 50.9}}},
        {{{10.7, 50.2}, {10.8, 50.2}, {10.8, 50.3}, {10.7, 50.3}}}},
       12},
  };
  for (const Case& c : cases) {
    for (bool as_features : {false, true}) {
      if (as_features && c.shape.size() == 1) continue;
      SCOPED_TRACE(fmt::format("{}{}", c.name, as_features ? ", as features" : ""));
      const MapArea area = area_of(shape_json(c.shape, as_features));
      for (int z = 0; z <= c.max_zoom; ++z) {
        SCOPED_TRACE(fmt::format("zoom {}", z));
        const TileCover cover = cover_of(area, z);
        const std::set<Tile> want = brute_force(c.shape, z);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(walk(cover), want);
        // contains() agrees over the whole extent, inside and out.
        const TileRange b = cover.bounds();
        for (std::uint32_t x = b.min_x; x <= b.max_x; ++x) {
          for (std::uint32_t y = b.min_y; y <= b.max_y; ++y) {
            ASSERT_EQ(cover.contains(x, y), want.contains({x, y})) << x << "/" << y;
          }
        }
      }
    }
  }
}

TEST(MapAreaTest, LowZoomCoversComputedByHand) {
  const std::string antimeridian = shape_json(
      {{{{170.3, -20.4}, {180, -20.4}, {180, -10.2}, {170.3, -10.2}}},
       {{{-180, -20.4}, {-170.6, -20.4}, {-170.6, -10.2}, {-180, -10.2}}}},
      false);
  const std::string hole = shape_json(
      {{{{-20.5, -10.3}, {20.2, -10.3}, {20.2, 30.7}, {-20.5, 30.7}}, {{-5.3, 0.4}, {6.1, 0.4}, {6.1, 15.2}, {-5.3, 15.2}}}},
      false);
  struct Case {
    const char* name;
    const std::string& json;
    int z;
    std::set<Tile> want;
  };
  const Case cases[] = {
      {"antimeridian, z0", antimeridian, 0, {{0, 0}}},
      // Southern row only; both edge columns, nothing between.
      {"antimeridian, z1", antimeridian, 1, {{0, 1}, {1, 1}}},
      {"antimeridian, z2", antimeridian, 2, {{0, 2}, {3, 2}}},
      {"antimeridian, z4", antimeridian, 4, {{0, 8}, {15, 8}}},
      {"hole, z4", hole, 4, {{7, 7}, {8, 7}, {7, 8}, {8, 8}, {7, 6}, {8, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(cover_of(area_of(c.json), c.z)), c.want);
  }
  // At zoom 6 tile (32, 30), lon 0..5.625 and lat 5.62..11.18, lies inside
  // the hole; its neighbours west and east reach beyond it.
  const TileCover z6 = cover_of(area_of(hole), 6);
  EXPECT_TRUE(z6.contains(31, 30));
  EXPECT_FALSE(z6.contains(32, 30));
  EXPECT_TRUE(z6.contains(33, 30));
}

TEST(MapAreaTest, ARectangleCoversWhatTileRangeGivesForItsBox) {
  // The second box has its edges on tile borders: they must not pull in the
  // tiles beyond, up to zoom 19.
  const double border_lat = std::atan(std::sinh(std::numbers::pi * 0.5)) * 180 / std::numbers::pi;
  const GeoBox boxes[] = {{5.5, 47, 15, 55.25}, {0, 0, 90, border_lat}, {-179.99, -60.3, -150.2, -40.1}};
  for (const GeoBox& box : boxes) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", box.min_lon, box.min_lat, box.max_lon, box.max_lat));
    const MapArea area = area_of(shape_json(
        {{{{box.min_lon, box.min_lat}, {box.max_lon, box.min_lat}, {box.max_lon, box.max_lat}, {box.min_lon, box.max_lat}}}},
        false));
    for (int z = 0; z <= 19; z += (z < 12 ? 1 : 7)) {
      SCOPED_TRACE(z);
      const TileRange want = tile_range(box, static_cast<std::uint8_t>(z));
      const TileCover cover = cover_of(area, z);
      EXPECT_EQ(cover.bounds(), want);
      EXPECT_EQ(cover.count(), want.count());
    }
  }
}

TEST(MapAreaTest, HighZoomCoversEndWhereTheOutlineDoes) {
  // Too many tiles to try each; instead, every column run must start and
  // end on a tile the reference accepts, with the tiles just beyond refused.
  const Shape triangle = {{{{2.1, 46.3}, {14.7, 47.9}, {8.3, 54.6}}}};
  const Shape with_hole = {{{{-2.5, 40.3}, {3.2, 40.3}, {3.2, 44.7}, {-2.5, 44.7}},
                            {{-1.1, 41.4}, {1.6, 41.4}, {1.6, 43.1}, {-1.1, 43.1}}}};
  for (const Shape* shape : {&triangle, &with_hole}) {
    const MapArea area = area_of(shape_json(*shape, false));
    const int z = 17;
    const TileCover cover = cover_of(area, z);
    TileCover::Cursor cursor;
    std::uint64_t columns_seen = 0;
    std::optional<TileKey> run_start, last;
    auto check_run = [&](TileKey first, TileKey end) {
      SCOPED_TRACE(fmt::format("column {} rows {}..{}", first.x, first.y, end.y));
      EXPECT_TRUE(meets(*shape, tile_rect(z, first.x, first.y)));
      EXPECT_TRUE(meets(*shape, tile_rect(z, end.x, end.y)));
      EXPECT_FALSE(meets(*shape, tile_rect(z, first.x, first.y - 1)));
      EXPECT_FALSE(meets(*shape, tile_rect(z, end.x, end.y + 1)));
    };
    while (auto key = cover.next(cursor)) {
      if (last && (key->x != last->x || key->y != last->y + 1)) {
        check_run(*run_start, *last);
        run_start.reset();
      }
      if (!run_start) {
        run_start = key;
        if (!last || last->x != key->x) ++columns_seen;
      }
      last = key;
    }
    ASSERT_TRUE(last);
    check_run(*run_start, *last);
    EXPECT_EQ(columns_seen, cover.bounds().columns());  // no column of the extent is left empty
  }
}

TEST(MapAreaTest, GeoJsonOfEveryKindThatOutlinesAnArea) {
  const std::string polygon = R"([[[1.5,2.5],[3.5,2.5],[3.5,4.5],[1.5,2.5]]])";
  const std::string clockwise = R"([[[1.5,2.5],[3.5,4.5],[3.5,2.5],[1.5,2.5]]])";
  const std::string documents[] = {
      fmt::format(R"({{"type":"Polygon","coordinates":{}}})", polygon),
      fmt::format(R"({{"type":"Polygon","coordinates":{}}})", clockwise),
      fmt::format(R"({{"type":"MultiPolygon","coordinates":[{}]}})", polygon),
      fmt::format(R"({{"type":"Feature","properties":null,"geometry":{{"type":"Polygon","coordinates":{}}}}})", polygon),
      fmt::format(R"({{"type":"FeatureCollection","features":[{{"type":"Feature","geometry":null,"properties":{{}}}},)"
                  R"({{"type":"Feature","geometry":{{"type":"Polygon","coordinates":{}}}}}]}})",
                  polygon),
      fmt::format(R"({{"type":"GeometryCollection","geometries":[{{"type":"Polygon","coordinates":{}}}]}})", polygon),
      // Altitudes are allowed and ignored.
      R"({"type":"Polygon","coordinates":[[[1.5,2.5,100],[3.5,2.5,100],[3.5,4.5,0],[1.5,2.5,100]]]})",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    auto area = MapArea::from_geojson(doc);
    ASSERT_TRUE(area.has_value()) << area.error().message;
    EXPECT_EQ(area->bounds().min_lon, 1.5);
    EXPECT_EQ(area->bounds().max_lat, 4.5);
    EXPECT_EQ(area->polygon_count(), 1u);
  }
}

TEST(MapAreaTest, BadGeoJsonIsRefusedWithTheReason) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const std::string square = R"([[0,0],[1,0],[1,1],[0,1],[0,0]])";
  const Case cases[] = {
      {"{\"type\": \"Polygon\",\n \"coordinates\": [[[0,0],[1,0]", "not valid JSON: incomplete JSON at line 2, column 30"},
      {"[1, 2]", "a GeoJSON document is an object, not an array"},
      {R"({"coordinates":[]})", "the document has no \"type\""},
      {R"({"type":"Point","coordinates":[1,2]})", "a Point is not an area: only Polygon and MultiPolygon outline one"},
      {R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Polygon","coordinates":[)" +
           square + R"(]}},{"type":"Feature","geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}]})",
       "feature 1: a LineString is not an area: only Polygon and MultiPolygon outline one"},
      {R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":null}]})",
       "the document holds no Polygon or MultiPolygon"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[200,0],[1,1],[0,0]]]})",
       "ring 0: position 1: longitude 200 is outside -180..180"},
      {R"({"type":"MultiPolygon","coordinates":[[)" + square + R"(],[[[0,0],[1,0],[1,-95],[0,0]]]]})",
       "polygon 1: ring 0: position 2: latitude -95 is outside -90..90"},
      {R"({"type":"Polygon","coordinates":[[[0,0],["a",0],[1,1],[0,0]]]})",
       "ring 0: position 1: longitude: the string \"a\" is not a number"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]})",
       "ring 0: the ring is not closed: its last position differs from its first"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]})",
       "ring 0: a ring needs four positions or more (first and last the same), not 3"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[2,2],[2,0],[0,2],[0,0]]]})",
       "not a valid polygon: its rings cross themselves or enclose no area"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,3],[1,3],[1,-1],[0,-1],[0,0]]]})",
       "not a valid polygon: Geometry has invalid self-intersections. A self-intersection point was found at (1, 0)"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,4],[0,0]],[[5,5],[6,5],[6,6],[5,5]]]})",
       "not a valid polygon: Geometry has interior rings defined outside the outer boundary"},
      {R"({"type":"Polygon","coordinates":[[[0,86],[10,86],[10,89],[0,86]]]})",
       "the area has no surface within latitude ±85.0511287798, where the map has tiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto area = MapArea::from_geojson(c.doc);
    ASSERT_FALSE(area.has_value());
    EXPECT_EQ(area.error().message, c.error);
  }
}

// Parcels on tiles of zoom 14, each a tile square less a tenth of its width
// on every side, on every other tile of a 200 x 200 block (a
// checkerboard): 20,000 features whose tiles follow from tile arithmetic
// alone, read and worked out with a progress line at each look at the clock
// (`every` 0). At zoom 14 and below a parcel covers its own tile and that
// tile's ancestors; at zoom 14 + k the children from a tenth to nine tenths
// of its width each way.
TEST(MapAreaTest, ManyParcelsCoverExactlyAndReportProgress) {
  constexpr int kZ = 14;
  constexpr std::uint32_t kX0 = 8600, kY0 = 5700, kSide = 200;
  auto lon_at = [](double x) { return x / (1 << kZ) * 360 - 180; };
  auto lat_at = [](double y) {
    return std::atan(std::sinh(std::numbers::pi * (1 - 2 * y / (1 << kZ)))) * 180 / std::numbers::pi;
  };
  std::string doc = R"({"type":"FeatureCollection","features":[)";
  std::string small_doc;  // the first 1,000
  std::size_t parcels = 0;
  for (std::uint32_t x = kX0; x < kX0 + kSide; ++x) {
    for (std::uint32_t y = kY0; y < kY0 + kSide; ++y) {
      if ((x + y) % 2 != 0) continue;
      const double w = lon_at(x + 0.1), e = lon_at(x + 0.9), n = lat_at(y + 0.1), s = lat_at(y + 0.9);
      doc += fmt::format(R"({}{{"type":"Feature","geometry":{{"type":"Polygon","coordinates":)"
                         "[[[{},{}],[{},{}],[{},{}],[{},{}],[{},{}]]]}}}}",
                         parcels++ == 0 ? "" : ",", w, s, e, s, e, n, w, n, w, s);
      if (parcels == 1000) small_doc = doc + "]}";
    }
  }
  doc += "]}";
  ASSERT_EQ(parcels, 20000u);

  struct Line {
    std::string text;
    bool final;
  };
  std::vector<Line> lines;
  const AreaProgress progress{std::chrono::milliseconds(0),
                              [&](const std::string& text, bool final) { lines.push_back({text, final}); }};
  // Every line of one piece of work: counts that grow to the whole, then
  // the final one with the whole.
  auto check_lines = [&](const std::string& unit, const std::string& what) {
    ASSERT_GE(lines.size(), 2u);
    const std::regex layout("outline: ([0-9]+)/20000 " + unit + " " + what + R"( \([0-9]+\.[0-9]%\), [0-9]+\.[0-9] )" +
                            unit + R"(/s, ([0-9]+s|\?) left)");
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i].text);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i].text, m, layout));
      const std::uint64_t done = std::stoull(m[1]);
      EXPECT_EQ(lines[i].final, i + 1 == lines.size());
      if (lines[i].final) {
        EXPECT_EQ(done, before);
      } else {
        EXPECT_GT(done, before);
      }
      before = done;
    }
    EXPECT_EQ(before, 20000u);
    lines.clear();
  };

  auto area = MapArea::from_geojson(doc, progress);
  ASSERT_TRUE(area.has_value()) << area.error().message;
  EXPECT_EQ(area->polygon_count(), 20000u);
  check_lines("features", "read");

  for (int z = 10; z <= 16; ++z) {
    SCOPED_TRACE(fmt::format("zoom {}", z));
    const TileCover cover = area->cover(static_cast<std::uint8_t>(z));
    check_lines("polygons", fmt::format("covered at zoom {}", z));
    const int k = z - kZ;
    if (k <= 0) {
      // Every tile of the block's ancestors (each holds a parcel), and at
      // zoom 14 the checkerboard's tiles.
      const std::uint32_t shift = static_cast<std::uint32_t>(-k);
      const std::uint64_t columns = ((kX0 + kSide - 1) >> shift) - (kX0 >> shift) + 1;
      const std::uint64_t rows = ((kY0 + kSide - 1) >> shift) - (kY0 >> shift) + 1;
      EXPECT_EQ(cover.count(), k == 0 ? parcels : columns * rows);
      EXPECT_EQ(cover.bounds(), (TileRange{static_cast<std::uint8_t>(z), kX0 >> shift,
                                           (kX0 + kSide - 1) >> shift, kY0 >> shift, (kY0 + kSide - 1) >> shift}));
      if (k == 0) {
        std::set<Tile> want;
        for (std::uint32_t x = kX0; x < kX0 + kSide; ++x) {
          for (std::uint32_t y = kY0; y < kY0 + kSide; ++y) {
            if ((x + y) % 2 == 0) want.insert({x, y});
          }
        }
        EXPECT_EQ(walk(cover), want);
      }
      continue;
    }
    // Children from floor(n / 10) to ceil(9n / 10) - 1 of the n = 2^k a side.
    const std::uint32_t n = 1u << k;
    const std::uint32_t first = n / 10, last = (9 * n + 9) / 10 - 1;
    const std::uint64_t per_parcel = std::uint64_t{last - first + 1} * (last - first + 1);
    EXPECT_EQ(cover.count(), per_parcel * parcels);
    // The corner parcels' corners, and the tiles just beyond them.
    for (const auto& [px, py] : {Tile{kX0, kY0}, Tile{kX0 + kSide - 1, kY0 + kSide - 1}, Tile{kX0 + 7, kY0 + 9}}) {
      SCOPED_TRACE(fmt::format("parcel {}/{}", px, py));
      const std::uint32_t cx = px * n, cy = py * n;
      EXPECT_TRUE(cover.contains(cx + first, cy + first));
      EXPECT_TRUE(cover.contains(cx + last, cy + last));
      EXPECT_EQ(cover.contains(cx + first - 1, cy + first), false);
      EXPECT_EQ(cover.contains(cx + last, cy + last + 1), false);
    }
    // Beside a parcel, the checkerboard's empty tile holds nothing.
    EXPECT_FALSE(cover.contains((kX0 + 1) * n + n / 2, kY0 * n + n / 2));
  }

  // A MultiPolygon reports its polygons as they are read.
  std::string multi = R"({"type":"MultiPolygon","coordinates":[)";
  for (int i = 0; i < 2048; ++i) {
    const double w = 0.01 * (i % 64), s = 0.01 * (i / 64);
    multi += fmt::format("{}[[[{},{}],[{},{}],[{},{}],[{},{}]]]", i == 0 ? "" : ",", w, s, w + 0.005, s, w, s + 0.005,
                         w, s);
  }
  multi += "]}";
  ASSERT_TRUE(MapArea::from_geojson(multi, progress).has_value());
  ASSERT_EQ(lines.size(), 2048u / 16 + 1);
  EXPECT_TRUE(lines[0].text.starts_with("outline: 16/2048 polygons read (0.8%), ")) << lines[0].text;
  EXPECT_TRUE(lines[127].text.starts_with("outline: 2048/2048 polygons read (100.0%), ")) << lines[127].text;
  EXPECT_FALSE(lines[127].final);
  EXPECT_TRUE(lines[128].text.starts_with("outline: 2048/2048 polygons read (100.0%), ")) << lines[128].text;
  EXPECT_TRUE(lines[128].final);
  lines.clear();

  // With no `line`, nothing is reported, and the tiles are the same.
  auto quiet = MapArea::from_geojson(small_doc);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  EXPECT_EQ(quiet->polygon_count(), 1000u);
  EXPECT_EQ(quiet->cover(16).count(), 16000u);
  EXPECT_TRUE(lines.empty());
}

// The reports of an outline go by one clock for its reading and the zoom
// levels that follow: a plan of many short steps reports every `every` of
// the whole, a short plan says nothing, and work after a pause longer than
// `every` starts a clock of its own. A clock that moves on `step` at each
// look stands in for time.
TEST(MapAreaTest, ProgressGoesByTheWholePlansClock) {
  using Clock = AreaProgress::Clock;
  constexpr auto kEvery = std::chrono::seconds(10);
  constexpr int kDeepest = 19;  // the deepest zoom level a plan takes
  // A polygon, a Feature and a collection of two: one piece of reading each.
  const std::string one = R"({"type":"Polygon","coordinates":[[[8.5,47.3],[8.6,47.3],[8.6,47.4],[8.5,47.3]]]})";
  const std::string two = R"({"type":"Polygon","coordinates":[[[9.5,47.3],[9.6,47.3],[9.6,47.4],[9.5,47.3]]]})";
  auto feature = [](const std::string& geometry) { return R"({"type":"Feature","geometry":)" + geometry + "}"; };
  const std::vector<std::string> docs = {
      one,
      feature(one),
      R"({"type":"FeatureCollection","features":[)" + feature(one) + "," + feature(two) + "]}",
  };
  struct Line {
    std::string text;
    bool final;
    Clock::time_point at;
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    Clock::time_point now{};
    Clock::duration step{};
    std::vector<Line> lines;
    const AreaProgress progress{
        kEvery, [&](const std::string& text, bool final) { lines.push_back({text, final, now}); },
        [&] { return now += step; }};

    // Reading and every zoom level, a few looks at the clock each, one
    // millisecond apart: a short plan, no line.
    step = std::chrono::milliseconds(1);
    auto area = MapArea::from_geojson(doc, progress);
    ASSERT_TRUE(area.has_value()) << area.error().message;
    for (int z = 0; z <= kDeepest; ++z) EXPECT_GT(area->cover(static_cast<std::uint8_t>(z)).count(), 0u);
    EXPECT_TRUE(lines.empty()) << lines.front().text;

    // The same plan one second a look: each step takes a few seconds, the
    // whole more than a minute, and a line comes every 10 s of it.
    step = std::chrono::seconds(1);
    now += std::chrono::hours(1);
    const Clock::time_point start = now;
    area = MapArea::from_geojson(doc, progress);
    ASSERT_TRUE(area.has_value()) << area.error().message;
    for (int z = 0; z <= kDeepest; ++z) (void)area->cover(static_cast<std::uint8_t>(z));
    const Clock::duration whole = now - start;
    ASSERT_GT(whole, std::chrono::minutes(1));
    std::vector<Clock::time_point> reports;
    const std::regex layout(R"(outline: [0-9]+/[12] (features|polygons) (read|covered at zoom [0-9]+) )"
                            R"(\([0-9.]+%\), [0-9.]+ (features|polygons)/s, ([0-9]+s|\?) left)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i].text);
      EXPECT_TRUE(std::regex_match(lines[i].text, layout));
      if (lines[i].final) {
        // The end of a step that reported, right after its report.
        ASSERT_GT(i, 0u);
        EXPECT_FALSE(lines[i - 1].final);
        continue;
      }
      EXPECT_GE(lines[i].at - (reports.empty() ? start : reports.back()), kEvery);
      reports.push_back(lines[i].at);
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(lines.back().final);
    // A report at least every `every` and a step's few looks.
    EXPECT_GE(reports.size(), static_cast<std::size_t>(whole / kEvery) - 1) << reports.size();
    EXPECT_LE(reports.size(), static_cast<std::size_t>(whole / kEvery));
    lines.clear();

    // A zoom level worked out an hour later is a short piece of work of
    // its own: no line.
    now += std::chrono::hours(1);
    EXPECT_GT(area->cover(12).count(), 0u);
    EXPECT_TRUE(lines.empty()) << lines.front().text;
  }
}

TEST(MapAreaTest, LoadNamesTheFile) {
  auto area = MapArea::load("/nonexistent/area.geojson");
  ASSERT_FALSE(area.has_value());
  EXPECT_EQ(area.error().message, "area file /nonexistent/area.geojson: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace gravlin
