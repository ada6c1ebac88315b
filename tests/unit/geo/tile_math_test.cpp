// The Web Mercator tile arithmetic of the seed and purge filters, and the
// host check of the seed's sources.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "tool/seed.hpp"
#include "geo/tile_math.hpp"

namespace gravlin {
namespace {

// The latitude of the northern border of row `y` at zoom `z`.
double row_border_lat(double y, int z) {
  const double n = std::numbers::pi * (1 - 2 * y / std::ldexp(1.0, z));
  return std::atan(std::sinh(n)) * 180 / std::numbers::pi;
}

TEST(TileMathTest, BoxesCoverTheKnownTileRanges) {
  struct Case {
    const char* name;
    GeoBox box;
    std::uint8_t z;
    TileRange want;
  };
  const Case cases[] = {
      {"zoom 0 is one tile", {-10, -10, 10, 10}, 0, {0, 0, 0, 0, 0}},
      {"small box over null island, z1", {-10, -10, 10, 10}, 1, {1, 0, 1, 0, 1}},
      {"small box over null island, z3", {-10, -10, 10, 10}, 3, {3, 3, 4, 3, 4}},
      {"central Europe, z6", {5, 47, 15, 55}, 6, {6, 32, 34, 20, 22}},
      {"edges on tile borders stay inside", {0, 0, 90, row_border_lat(1, 2)}, 2, {2, 2, 2, 1, 1}},
      {"border edges at zoom 10", {-90, row_border_lat(400, 10), 45, row_border_lat(300, 10)}, 10,
       {10, 256, 639, 300, 399}},
      {"the whole world, poles clamped", {-180, -90, 180, 90}, 2, {2, 0, 3, 0, 3}},
      {"antimeridian, east edge", {179.9, 0, 180, 10}, 3, {3, 7, 7, 3, 3}},
      {"antimeridian, west edge", {-180, 0, -179.9, 10}, 3, {3, 0, 0, 3, 3}},
      {"north pole clamped", {-180, 80, 180, 90}, 3, {3, 0, 7, 0, 0}},
      {"south pole clamped", {-180, -90, 180, -80}, 3, {3, 0, 7, 7, 7}},
      {"a small box at zoom 19", {10.001, 50.001, 10.002, 50.002}, 19, {19, 276709, 276710, 177805, 177807}},
      {"whole world at zoom 19", {-180, -90, 180, 90}, 19, {19, 0, 524287, 0, 524287}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(check_box(c.box).has_value()) << check_box(c.box).error().message;
    EXPECT_EQ(tile_range(c.box, c.z), c.want);
  }
}

TEST(TileMathTest, CountsMultiplyColumnsAndRows) {
  const TileRange r = tile_range({-180, -90, 180, 90}, 19);
  EXPECT_EQ(r.count(), std::uint64_t{1} << 38);
  EXPECT_EQ(tile_range({-10, -10, 10, 10}, 3).count(), 4u);
}

TEST(TileMathTest, BadBoxesAreRejectedWithTheReason) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    GeoBox box;
    const char* error;
  };
  const Case cases[] = {
      {{5, -91, 15, 55}, "min_lat -91 is outside -90..90"},
      {{5, 47, 15, 90.5}, "max_lat 90.5 is outside -90..90"},
      {{-181, 47, 15, 55}, "min_lon -181 is outside -180..180"},
      {{5, 47, 180.5, 55}, "max_lon 180.5 is outside -180..180"},
      {{nan, 47, 15, 55}, "min_lon nan is outside -180..180"},
      {{15, 47, 5, 55}, "the box is empty or reversed: min_lon 15 is not below max_lon 5"},
      {{5, 47, 5, 55}, "the box is empty or reversed: min_lon 5 is not below max_lon 5"},
      {{5, 55, 15, 47}, "the box is empty or reversed: min_lat 55 is not below max_lat 47"},
      {{5, 86, 15, 90}, "the box lies beyond latitude ±85.0511287798, where the map has no tiles"},
      {{5, -90, 15, -86}, "the box lies beyond latitude ±85.0511287798, where the map has no tiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = check_box(c.box);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(TileMathTest, ParsesBoxTexts) {
  auto box = parse_box("5.5,47,15,55.25");
  ASSERT_TRUE(box.has_value()) << box.error().message;
  EXPECT_EQ(box->min_lon, 5.5);
  EXPECT_EQ(box->min_lat, 47);
  EXPECT_EQ(box->max_lon, 15);
  EXPECT_EQ(box->max_lat, 55.25);
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,2,3,4", "1,,3,4", "1, 2,3,4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_box(bad).has_value());
  }
  EXPECT_EQ(parse_box("15,47,5,55").error().message,
            "the box is empty or reversed: min_lon 15 is not below max_lon 5");
}

TEST(SeedSourcesTest, HostsOfTemplates) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "tile.openstreetmap.org"},
      {"https://A.Tile.OpenStreetMap.org./{z}/{x}/{y}.png", "a.tile.openstreetmap.org"},
      {"http://user:pw@tile.openstreetmap.org:8080/{z}", "tile.openstreetmap.org"},
      {"//{s}.tile.openstreetmap.org/{z}/{x}/{y}.png", "{s}.tile.openstreetmap.org"},
      {"http://[::1]:8080/{z}/{x}/{y}.png", "::1"},
      {"http://127.0.0.1:8080?z={z}", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(cachetool::template_host(c.url), c.host);
  }
}

TEST(SeedSourcesTest, RefusesThePublicOpenStreetMapServersOnly) {
  auto layer_with = [](LayerConfig config) {
    static LayerConfig keep;
    keep = std::move(config);
    return cachetool::CacheLayer{"osm", &keep, "cache/osm", "cache/osm/meta.db"};
  };
  for (const char* url : {"https://tile.openstreetmap.org/{z}/{x}/{y}.png",
                          "https://b.tile.openstreetmap.org/{z}/{x}/{y}.png",
                          "http://TILE.openstreetmap.org./{z}/{x}/{y}.png"}) {
    SCOPED_TRACE(url);
    auto r = cachetool::check_seed_sources(layer_with({url, {}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("usage policy of the public OpenStreetMap tile servers forbids bulk"),
              std::string::npos)
        << r.error().message;
  }
  EXPECT_FALSE(cachetool::check_seed_sources(
                   layer_with({"http://127.0.0.1:1/{z}/{x}/{y}.png", "https://tile.openstreetmap.org/{z}/{x}/{y}.png"}))
                   .has_value());
  for (const char* url : {"https://tile.openstreetmap.org.example.com/{z}/{x}/{y}.png",
                          "https://notile.openstreetmap.org/{z}/{x}/{y}.png",
                          "https://tile.openstreetmap.de/{z}/{x}/{y}.png"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(cachetool::check_seed_sources(layer_with({url, {}})).has_value());
  }
}

}  // namespace
}  // namespace gravlin
