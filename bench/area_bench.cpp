// How long an outline takes to plan: reads a GeoJSON file as the cache tool's
// --area does, then works out the tiles of each zoom level, and prints the
// time of each step, the tile counts and the peak memory.
//
//   area_bench FILE [MIN_ZOOM [MAX_ZOOM]]     (zoom 0 to 16 by default)
//
// bench/area_squares.py writes outlines of many parcels to try it on.
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "geo/map_area.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fmt::print(stderr, "usage: {} FILE [MIN_ZOOM [MAX_ZOOM]]\n", argv[0]);
    return 2;
  }
  const int min_zoom = argc > 2 ? std::atoi(argv[2]) : 0;
  const int max_zoom = argc > 3 ? std::atoi(argv[3]) : 16;
  const auto start = std::chrono::steady_clock::now();
  auto area = gravlin::MapArea::load(argv[1]);
  if (!area) {
    fmt::print(stderr, "{}\n", area.error().message);
    return 1;
  }
  const double loaded = seconds_since(start);
  fmt::print("load     {:8.3f} s  {} polygons, peak {} MiB\n", loaded, area->polygon_count(), peak_rss_mib());
  std::uint64_t tiles = 0;
  for (int z = min_zoom; z <= max_zoom; ++z) {
    const auto at = std::chrono::steady_clock::now();
    const gravlin::TileCover cover = area->cover(static_cast<std::uint8_t>(z));
    tiles += cover.count();
    fmt::print("zoom {:2}  {:8.3f} s  {} tiles\n", z, seconds_since(at), cover.count());
  }
  fmt::print("total    {:8.3f} s  {} tiles, peak {} MiB\n", seconds_since(start), tiles, peak_rss_mib());
  return 0;
}
