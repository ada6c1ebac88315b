// tilegen: writes a deterministic set of 256x256 PNG map tiles for the load
// benchmark.
//
// Layout written below --out (which must not exist yet, or be empty):
//   images/<n>.png   the distinct tile images
//   tiles/z/x/y.png  every tile of zoom levels --min-zoom..--max-zoom, each a
//                    hard link to one of the images (chosen by a seeded hash)
//   tiles.txt        the path of every tile, "z/x/y.png", one per line
//
// Real raster map tiles are 8-bit palette PNGs: flat areas (land, water,
// parks), lines (roads, borders) and some texture (woods, hill shading,
// labels). Their sizes spread roughly log-normally; a typical street-map set
// sits between ~3 and ~40 KB with a mean of 10-15 KB. Each image here draws a
// target size from such a distribution and adds palette noise until the
// deflated image comes close to it, so the size spread is controlled while
// every file stays an ordinary PNG (signature, IHDR, PLTE, IDAT, IEND, CRCs).
//
// The servers under test cache by URL and never look at tile contents, so a
// pool of a few thousand images behind many more paths costs them exactly what
// as many distinct images would, at a fraction of the disk space.

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

constexpr int kTileSide = 256;
constexpr std::size_t kPixels = kTileSide * kTileSide;

// splitmix64: small, fast and fully specified, so a seed gives the same tile
// set with every compiler and standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi].
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  double normal() {
    const double u1 = 1.0 - uniform();  // (0, 1]: log stays finite
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t state_;
};

std::uint64_t mix(std::uint64_t a, std::uint64_t b) { return Rng(a * 0x2545f4914f6cdd1dULL ^ b).next(); }

struct Options {
  fs::path out;
  int min_zoom = 0;
  int max_zoom = 8;
  int images = 4096;          // distinct images; 0 = one per tile
  std::uint64_t seed = 1;
  double median_kb = 10.5;    // of the log-normal target size
  double sigma = 0.55;        // of the log-normal target size (in ln units)
  double min_kb = 3.0;        // target sizes are clamped to [min_kb, max_kb]
  double max_kb = 40.0;
  int level = Z_DEFAULT_COMPRESSION;
};

using Rgb = std::array<std::uint8_t, 3>;

// Colours of a street map: land, water, parks, woods, built-up areas, roads.
constexpr std::array<Rgb, 16> kBaseColours{{
    {242, 239, 233}, {170, 211, 223}, {200, 250, 204}, {173, 209, 158},
    {224, 223, 223}, {217, 208, 201}, {255, 255, 255}, {248, 178, 156},
    {252, 214, 164}, {247, 250, 191}, {221, 221, 232}, {236, 236, 236},
    {190, 180, 170}, {120, 120, 120}, {80, 80, 80},    {205, 235, 176},
}};

// Palette: the base colours, then shades of them that the texture noise uses.
constexpr int kPaletteSize = 64;

std::vector<Rgb> make_palette(Rng& rng) {
  std::vector<Rgb> palette(kBaseColours.begin(), kBaseColours.end());
  while (palette.size() < kPaletteSize) {
    const Rgb base = kBaseColours[static_cast<std::size_t>(rng.range(0, kBaseColours.size() - 1))];
    Rgb shade;
    for (std::size_t c = 0; c < 3; ++c) {
      shade[c] = static_cast<std::uint8_t>(std::clamp(base[c] + rng.range(-40, 40), 0, 255));
    }
    palette.push_back(shade);
  }
  return palette;
}

class Canvas {
 public:
  Canvas() : pixels_(kPixels, 0) {}

  void fill_rect(int x0, int y0, int w, int h, std::uint8_t colour) {
    const int x1 = std::min(kTileSide, x0 + w);
    const int y1 = std::min(kTileSide, y0 + h);
    for (int y = std::max(0, y0); y < y1; ++y) {
      for (int x = std::max(0, x0); x < x1; ++x) at(x, y) = colour;
    }
  }

  // A straight road of the given width from (x0, y0) to (x1, y1).
  void line(double x0, double y0, double x1, double y1, int width, std::uint8_t colour) {
    const double length = std::hypot(x1 - x0, y1 - y0);
    const int steps = std::max(1, static_cast<int>(length));
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      const int cx = static_cast<int>(x0 + t * (x1 - x0));
      const int cy = static_cast<int>(y0 + t * (y1 - y0));
      fill_rect(cx - width / 2, cy - width / 2, width, width, colour);
    }
  }

  std::uint8_t& at(int x, int y) { return pixels_[static_cast<std::size_t>(y) * kTileSide + x]; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }

 private:
  std::vector<std::uint8_t> pixels_;
};

// The flat part of a tile: land-use blocks, buildings and roads.
Canvas draw_base(Rng& rng) {
  Canvas canvas;
  canvas.fill_rect(0, 0, kTileSide, kTileSide, static_cast<std::uint8_t>(rng.range(0, 1) ? 0 : 5));
  const int areas = rng.range(2, 10);
  for (int i = 0; i < areas; ++i) {
    canvas.fill_rect(rng.range(-64, 240), rng.range(-64, 240), rng.range(16, 160), rng.range(16, 160),
                     static_cast<std::uint8_t>(rng.range(0, 5)));
  }
  const int buildings = rng.range(0, 60);
  for (int i = 0; i < buildings; ++i) {
    canvas.fill_rect(rng.range(0, 250), rng.range(0, 250), rng.range(3, 14), rng.range(3, 14),
                     static_cast<std::uint8_t>(rng.range(10, 12)));
  }
  const int roads = rng.range(1, 8);
  for (int i = 0; i < roads; ++i) {
    canvas.line(rng.range(-32, 288), rng.range(-32, 288), rng.range(-32, 288), rng.range(-32, 288),
                rng.range(2, 9), static_cast<std::uint8_t>(rng.range(6, 9)));
  }
  return canvas;
}

// Replaces a fraction `density` of the pixels by shades of the palette. The
// noise stream has its own seed, so each attempt at a density redraws the same
// pixels in the same order and a larger density only adds noise.
void add_noise(Canvas& canvas, std::uint64_t noise_seed, double density) {
  Rng rng(noise_seed);
  const auto threshold = static_cast<std::uint64_t>(std::clamp(density, 0.0, 1.0) * 0x1.0p53);
  for (int y = 0; y < kTileSide; ++y) {
    for (int x = 0; x < kTileSide; ++x) {
      const std::uint64_t r = rng.next();
      if ((r >> 11) < threshold) {
        canvas.at(x, y) = static_cast<std::uint8_t>(kBaseColours.size() + (r & 0x3f) % (kPaletteSize - kBaseColours.size()));
      }
    }
  }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the chunk type and data, not the length.
  const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(4 + data.size()));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::vector<std::uint8_t> encode_png(const Canvas& canvas, const std::vector<Rgb>& palette, int level) {
  // Each scanline starts with its filter type; palette images use none, as
  // map renderers do.
  std::vector<std::uint8_t> raw;
  raw.reserve(kPixels + kTileSide);
  const auto pixels = canvas.pixels();
  for (int y = 0; y < kTileSide; ++y) {
    raw.push_back(0);
    const auto row = pixels.subspan(static_cast<std::size_t>(y) * kTileSide, kTileSide);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> idat(zlen);
  if (compress2(idat.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
    throw std::runtime_error("zlib compress2 failed");
  }
  idat.resize(zlen);

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, kTileSide);
  put_u32(ihdr, kTileSide);
  ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});  // depth 8, palette, deflate, no filter, no interlace
  put_chunk(png, "IHDR", ihdr);
  std::vector<std::uint8_t> plte;
  for (const Rgb& c : palette) plte.insert(plte.end(), c.begin(), c.end());
  put_chunk(png, "PLTE", plte);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", {});
  return png;
}

// How many bytes noise of a given density adds to a deflated tile, averaged
// over a few sample tiles. Inverting it gives the density for a target size
// in one attempt, usually within a few percent, which keeps generation to
// about two deflates per image.
class NoiseCurve {
 public:
  explicit NoiseCurve(const Options& opt) {
    constexpr int kSamples = 4;
    for (int s = 0; s < kSamples; ++s) {
      Rng rng(mix(opt.seed ^ 0x6375727665ULL, static_cast<std::uint64_t>(s)));
      const auto palette = make_palette(rng);
      const Canvas base = draw_base(rng);
      const std::uint64_t noise_seed = rng.next();
      const double base_size = static_cast<double>(encode_png(base, palette, opt.level).size());
      for (std::size_t i = 0; i < kDensities.size(); ++i) {
        Canvas canvas = base;
        add_noise(canvas, noise_seed, kDensities[i]);
        added_[i] += (static_cast<double>(encode_png(canvas, palette, opt.level).size()) - base_size) / kSamples;
      }
    }
    for (std::size_t i = 1; i < added_.size(); ++i) added_[i] = std::max(added_[i], added_[i - 1] + 1.0);
  }

  // The density whose noise adds about `bytes`, clamped to [0, 1].
  double density_for(double bytes) const {
    if (bytes <= added_.front()) return kDensities.front() * std::max(0.0, bytes) / added_.front();
    for (std::size_t i = 1; i < added_.size(); ++i) {
      if (bytes <= added_[i]) {
        const double t = (bytes - added_[i - 1]) / (added_[i] - added_[i - 1]);
        return kDensities[i - 1] + t * (kDensities[i] - kDensities[i - 1]);
      }
    }
    return 1.0;
  }
  double added_at(double density) const {
    if (density <= kDensities.front()) return added_.front() * density / kDensities.front();
    for (std::size_t i = 1; i < kDensities.size(); ++i) {
      if (density <= kDensities[i]) {
        const double t = (density - kDensities[i - 1]) / (kDensities[i] - kDensities[i - 1]);
        return added_[i - 1] + t * (added_[i] - added_[i - 1]);
      }
    }
    return added_.back();
  }

 private:
  static constexpr std::array<double, 11> kDensities{0.002, 0.005, 0.01, 0.02, 0.05, 0.1,
                                                     0.2,   0.35,  0.5,  0.75, 1.0};
  std::array<double, 11> added_{};
};

// One image whose size is close to a target drawn from the log-normal size
// distribution.
std::vector<std::uint8_t> make_image(const Options& opt, const NoiseCurve& curve, std::uint64_t index) {
  Rng rng(mix(opt.seed, index));
  const double target_kb =
      std::clamp(opt.median_kb * std::exp(opt.sigma * rng.normal()), opt.min_kb, opt.max_kb);
  const double target = target_kb * 1024.0;
  const auto palette = make_palette(rng);
  const Canvas base = draw_base(rng);
  const std::uint64_t noise_seed = rng.next();

  auto image_at = [&](double density) {
    Canvas canvas = base;
    add_noise(canvas, noise_seed, density);
    return encode_png(canvas, palette, opt.level);
  };
  std::vector<std::uint8_t> best = image_at(0.0);
  const double base_size = static_cast<double>(best.size());
  if (base_size >= target) return best;

  double density = curve.density_for(target - base_size);
  auto png = image_at(density);
  const double added = static_cast<double>(png.size()) - base_size;
  best = std::move(png);
  if (std::abs(static_cast<double>(best.size()) - target) <= 0.08 * target || added <= 0) return best;
  // This tile takes noise better or worse than the average: scale the curve
  // by what it actually added and try once more.
  const double scale = added / curve.added_at(density);
  density = curve.density_for((target - base_size) / scale);
  png = image_at(density);
  if (std::abs(static_cast<double>(png.size()) - target) < std::abs(static_cast<double>(best.size()) - target)) {
    best = std::move(png);
  }
  return best;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error(fmt::format("{}: write failed", path.string()));
}

double percentile(std::vector<std::size_t> sorted, double p) {
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[i]);
}

int run(const Options& opt) {
  if (opt.min_zoom < 0 || opt.max_zoom > 12 || opt.min_zoom > opt.max_zoom) {
    throw std::runtime_error("zoom levels must satisfy 0 <= min-zoom <= max-zoom <= 12");
  }
  std::uint64_t tiles = 0;
  for (int z = opt.min_zoom; z <= opt.max_zoom; ++z) tiles += std::uint64_t{1} << (2 * z);
  const std::uint64_t images = opt.images == 0 ? tiles : std::min<std::uint64_t>(opt.images, tiles);

  if (fs::exists(opt.out) && !fs::is_empty(opt.out)) {
    throw std::runtime_error(fmt::format("{}: exists and is not empty", opt.out.string()));
  }
  fs::create_directories(opt.out / "images");

  std::vector<std::size_t> sizes;
  sizes.reserve(images);
  const NoiseCurve curve(opt);
  for (std::uint64_t i = 0; i < images; ++i) {
    const auto png = make_image(opt, curve, i);
    write_file(opt.out / "images" / fmt::format("{}.png", i), png);
    sizes.push_back(png.size());
  }

  std::ofstream list(opt.out / "tiles.txt", std::ios::trunc);
  std::vector<std::size_t> tile_sizes;
  tile_sizes.reserve(tiles);
  std::uint64_t next_image = 0;
  for (int z = opt.min_zoom; z <= opt.max_zoom; ++z) {
    const std::uint32_t n = std::uint32_t{1} << z;
    for (std::uint32_t x = 0; x < n; ++x) {
      const fs::path column = opt.out / "tiles" / std::to_string(z) / std::to_string(x);
      fs::create_directories(column);
      for (std::uint32_t y = 0; y < n; ++y) {
        // With one image per tile, tiles take the images in order; otherwise
        // a seeded hash spreads the pool over the pyramid.
        const std::uint64_t image =
            images == tiles ? next_image++
                            : mix(opt.seed ^ 0x7469, (std::uint64_t{static_cast<std::uint32_t>(z)} << 58) ^
                                                         (std::uint64_t{x} << 29) ^ y) %
                                  images;
        const fs::path target = opt.out / "images" / fmt::format("{}.png", image);
        const fs::path link = column / fmt::format("{}.png", y);
        if (::link(target.c_str(), link.c_str()) != 0) {
          throw std::runtime_error(fmt::format("link {}: {}", link.string(), std::strerror(errno)));
        }
        list << z << '/' << x << '/' << y << ".png\n";
        tile_sizes.push_back(sizes[image]);
      }
    }
  }
  list.close();
  if (!list) throw std::runtime_error("tiles.txt: write failed");

  std::sort(tile_sizes.begin(), tile_sizes.end());
  double total = 0;
  for (const auto s : tile_sizes) total += static_cast<double>(s);
  fmt::print("tiles {} (zoom {}..{}), distinct images {}, tile sizes KiB: mean {:.1f}, min {:.1f}, "
             "p5 {:.1f}, p50 {:.1f}, p95 {:.1f}, max {:.1f}\n",
             tiles, opt.min_zoom, opt.max_zoom, images, total / static_cast<double>(tiles) / 1024,
             static_cast<double>(tile_sizes.front()) / 1024, percentile(tile_sizes, 5) / 1024,
             percentile(tile_sizes, 50) / 1024, percentile(tile_sizes, 95) / 1024,
             static_cast<double>(tile_sizes.back()) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"Writes a deterministic set of 256x256 PNG map tiles for the load benchmark"};
  app.add_option("-o,--out", opt.out, "Output directory (must not exist or be empty)")->required();
  app.add_option("--min-zoom", opt.min_zoom, "Lowest zoom level")->capture_default_str();
  app.add_option("--max-zoom", opt.max_zoom, "Highest zoom level")->capture_default_str();
  app.add_option("--images", opt.images, "Distinct images behind the tiles; 0 = one per tile")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--seed", opt.seed, "Random seed")->capture_default_str();
  app.add_option("--median-kb", opt.median_kb, "Median target size of an image, KiB")->capture_default_str();
  app.add_option("--sigma", opt.sigma, "Spread of the target sizes (log-normal sigma)")->capture_default_str();
  app.add_option("--min-kb", opt.min_kb, "Smallest target size, KiB")->capture_default_str();
  app.add_option("--max-kb", opt.max_kb, "Largest target size, KiB")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  try {
    return run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tilegen: %s\n", e.what());
    return 1;
  }
}
