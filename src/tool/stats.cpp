/*
 * Reports what one layer's cache holds, and draws a picture of its coverage. collect_stats reads
 * the layer's meta.db read-only, reaching it through the layer's directory (stat, then
 * LayerDir::database). It folds the per-zoom summaries into layer totals and time ranges, then
 * scans the directory's files. format_stats_text and format_stats_json render a list of those
 * results. write_coverage_picture fills a grid from the same database, encodes it as a PNG and
 * replaces the target file through a temporary beside it. A missing meta.db is not an error: the
 * stats then show zero rows, and the picture shows every tile absent.
 */
#include "tool/stats.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <boost/json.hpp>

#include "tool/layer_dir.hpp"
#include "tool/layer_files.hpp"
#include "store/coverage.hpp"
#include "store/eviction.hpp"
#include "util/fd.hpp"

namespace gravlin::cachetool {
namespace {

namespace json = boost::json;

// A database that cannot be read: the same advice as check gives.
Error unreadable_database(const CacheLayer& layer, Error e) {
  // The message keeps the underlying error and adds the database path, the rebuild hint and the
  // check command, so every database failure in this file gives the same advice.
  e.message = fmt::format("layer '{}': {} cannot be read: {}\n{}  (`gravlin-cache check --layer {}` shows what "
                          "is damaged.)",
                          layer.name, layer.db_path, e.message, rebuild_hint(layer.name), layer.name);
  return e;
}

// Sums meta.db with its -wal and -shm companions; a file that is absent, or whose stat fails, adds
// nothing rather than failing the report.
std::int64_t database_bytes(const LayerDir& dir) {
  std::int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto f = dir.stat(fmt::format("meta.db{}", suffix)); f && *f) total += (*f)->size;
  }
  return total;
}

}  // namespace

// With 3 GB recorded of a 4 GB limit this gives 75.0; the zero check keeps an unset limit from
// dividing by zero.
double LayerStats::percent_of_limit() const {
  if (limit_bytes == 0) return 0;
  return 100.0 * static_cast<double>(totals.bytes) / static_cast<double>(limit_bytes);
}

Result<LayerStats> collect_stats(const Config& config, const CacheLayer& layer, std::int64_t now) {
  LayerStats s;
  s.name = layer.name;
  s.dir = layer.dir;
  s.limit_bytes = byte_limit_from_gb(config.max_cache_size_gb);
  // The stat tells an error, which is returned with the layer's name, apart from an absent file,
  // which leaves has_database false and every row count at zero while the file scan below still
  // runs.
  auto db_file = layer.files->stat("meta.db");
  if (!db_file) return std::unexpected(in_layer(layer, std::move(db_file.error())));
  s.has_database = db_file->has_value();
  if (s.has_database) {
    auto name = layer.files->database("meta.db");
    if (!name) return std::unexpected(in_layer(layer, std::move(name.error())));
    // Opened read-only, so that collecting stats changes nothing beside a running server.
    auto conn = db::open_existing_db(*name, /*read_only=*/true);
    if (!conn) return std::unexpected(unreadable_database(layer, std::move(conn.error())));
    // The cutoff is now minus the time-to-live: with now 10000 and a TTL of 3600 it is 6400.
    auto zooms = db::summarize_zooms(*conn, now - ttl_secs(config));
    if (!zooms) return std::unexpected(unreadable_database(layer, std::move(zooms.error())));
    s.zooms = std::move(*zooms);
    // `first` seeds each min and max from the first zoom, so the zero-initialised fields never win
    // a min; with no zooms they stay 0, which is why they count only when there are rows.
    bool first = true;
    for (const db::ZoomSummary& z : s.zooms) {
      s.totals.tiles += z.tiles;
      s.totals.bytes += z.bytes;
      s.fresh += z.fresh;
      s.oldest_fetched_at = first ? z.oldest_fetched_at : std::min(s.oldest_fetched_at, z.oldest_fetched_at);
      s.newest_fetched_at = first ? z.newest_fetched_at : std::max(s.newest_fetched_at, z.newest_fetched_at);
      s.least_recent_access =
          first ? z.least_recent_access : std::min(s.least_recent_access, z.least_recent_access);
      first = false;
    }
    s.database_bytes = database_bytes(*layer.files);
  }
  // Runs whether or not a database exists, so stray tile files and temporaries are counted even
  // without rows; each callback only counts.
  auto scanned = scan_layer_files(
      *layer.files,
      [&](const FoundTile& t) {
        ++s.disk_files;
        s.disk_bytes += t.file.size;
        return true;
      },
      [&](const FoundFile&) {
        ++s.temp_files;
        return true;
      });
  if (!scanned) return std::unexpected(in_layer(layer, std::move(scanned.error())));
  return s;
}

std::string format_stats_text(const std::vector<LayerStats>& layers) {
  std::string out;
  for (const LayerStats& s : layers) {
    // Layers are separated by one blank line, with none before the first.
    if (!out.empty()) out += '\n';
    out += fmt::format("Layer '{}' ({})\n", s.name, s.dir);
    if (!s.has_database) {
      out += "  no database yet (nothing cached)\n";
    }
    out += fmt::format("  tiles          {} ({} fresh, {} expired)\n", s.totals.tiles, s.fresh,
                       s.expired());
    // {:.2f} prints the percentage with two decimals, e.g. 75 as "75.00%".
    out += fmt::format("  recorded       {} of {} ({:.2f}%)\n", format_bytes(s.totals.bytes),
                       format_limit(s.limit_bytes),
                       s.percent_of_limit());
    out += fmt::format("  on disk        {} in {} tile files", format_bytes(s.disk_bytes), s.disk_files);
    if (s.temp_files > 0) out += fmt::format(", {} temporary files", s.temp_files);
    out += fmt::format("; database {}\n", format_bytes(s.database_bytes));
    // Times and the zoom table are printed only with rows, because the time fields are 0
    // otherwise.
    if (s.totals.tiles > 0) {
      out += fmt::format("  fetched        oldest {}, newest {}\n", format_time(s.oldest_fetched_at),
                         format_time(s.newest_fetched_at));
      out += fmt::format("  least recent   access {}\n", format_time(s.least_recent_access));
      out += "  zoom      tiles      fresh   recorded\n";
      for (const db::ZoomSummary& z : s.zooms) {
        out += fmt::format("  {:>4} {:>10} {:>10} {:>10}\n", z.z, z.tiles, z.fresh, format_bytes(z.bytes));
      }
    }
  }
  return out;
}

std::string format_stats_json(const std::vector<LayerStats>& layers) {
  json::array list;
  for (const LayerStats& s : layers) {
    json::object o;
    o["name"] = s.name;
    o["dir"] = s.dir;
    o["has_database"] = s.has_database;
    o["tiles"] = s.totals.tiles;
    o["fresh"] = s.fresh;
    o["expired"] = s.expired();
    o["recorded_bytes"] = s.totals.bytes;
    o["limit_bytes"] = s.limit_bytes;
    o["disk_files"] = s.disk_files;
    o["disk_bytes"] = s.disk_bytes;
    o["temp_files"] = s.temp_files;
    o["database_bytes"] = s.database_bytes;
    const bool rows = s.totals.tiles > 0;
    // Without rows the three times are null rather than 0, so a reader cannot mistake them for the
    // epoch.
    o["oldest_fetched_at"] = rows ? json::value(s.oldest_fetched_at) : json::value(nullptr);
    o["newest_fetched_at"] = rows ? json::value(s.newest_fetched_at) : json::value(nullptr);
    o["least_recent_access"] = rows ? json::value(s.least_recent_access) : json::value(nullptr);
    json::array zooms;
    for (const db::ZoomSummary& z : s.zooms) {
      zooms.push_back(json::object{{"z", z.z},
                                   {"tiles", z.tiles},
                                   {"fresh", z.fresh},
                                   {"recorded_bytes", z.bytes},
                                   {"oldest_fetched_at", z.oldest_fetched_at},
                                   {"newest_fetched_at", z.newest_fetched_at},
                                   {"least_recent_access", z.least_recent_access}});
    }
    o["zooms"] = std::move(zooms);
    list.push_back(std::move(o));
  }
  // Serialized compactly as one object with a trailing newline.
  return json::serialize(json::object{{"layers", std::move(list)}}) + "\n";
}

namespace {

// Writes `data` to a new file beside `path` and renames it over `path`.
Result<void> replace_file(const std::string& path, std::string_view data) {
  // mkstemp replaces the XXXXXX with a unique suffix and creates the file; keeping it beside
  // `path` keeps the rename within one file system.
  std::string temp = path + ".XXXXXX";
  FileDescriptor fd(::mkstemp(temp.data()));
  if (!fd.valid()) return fail(fmt::format("{}: {}", temp, Error::from_errno(errno).message));
  auto written = write_all(fd.get(), data);
  // Each step runs only if every earlier one succeeded. fchmod makes the result 0644, since
  // mkstemp creates the file 0600.
  if (written && ::fchmod(fd.get(), 0644) != 0) written = std::unexpected(Error::from_errno(errno));
  // fsync comes before the rename, so the name never points at contents that are not yet on disk.
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(Error::from_errno(errno));
  // The close result is checked, because close can report a failed write.
  if (written) written = fd.close();
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(Error::from_errno(errno));
  // On any failure the temporary is removed, and the message names the final path rather than the
  // temporary.
  if (!written) {
    ::unlink(temp.c_str());
    return fail(fmt::format("{}: {}", path, written.error().message));
  }
  return {};
}

}  // namespace

Result<CoveragePicture> write_coverage_picture(const Config& config, const CacheLayer& layer, std::uint8_t z,
                                               const std::optional<GeoBox>& box, const std::string& path,
                                               std::int64_t now) {
  // The last column or row index: z = 3 gives 7. The shift is done in 64 bits before narrowing.
  const std::uint32_t last = static_cast<std::uint32_t>((std::uint64_t{1} << z) - 1);
  // Without a box the whole zoom is drawn, columns and rows 0 through last.
  const TileRange range = box ? tile_range(*box, z) : TileRange{z, 0, last, 0, last};
  // coverage_cell_tiles picks how many tiles a pixel side stands for, so neither side exceeds
  // kMaxCoverageSide.
  CoverageGrid grid(range, coverage_cell_tiles(range, kMaxCoverageSide));

  auto db_file = layer.files->stat("meta.db");
  if (!db_file) return std::unexpected(in_layer(layer, std::move(db_file.error())));
  // Without a database the grid stays unfilled and every tile is drawn absent.
  if (db_file->has_value()) {
    auto name = layer.files->database("meta.db");
    if (!name) return std::unexpected(in_layer(layer, std::move(name.error())));
    auto conn = db::open_existing_db(*name, /*read_only=*/true);
    if (!conn) return std::unexpected(unreadable_database(layer, std::move(conn.error())));
    if (auto filled = fill_coverage(*conn, grid, ttl_secs(config), now); !filled) {
      return std::unexpected(unreadable_database(layer, std::move(filled.error())));
    }
  }
  auto png = coverage_png(grid, 1);
  if (!png) return pass_error(png);
  // The target is replaced only after the PNG has been built, so an encoding error leaves any
  // existing file untouched.
  if (auto ok = replace_file(path, *png); !ok) return pass_error(ok);

  // fresh and expired start at 0 and are summed over the grid's cells.
  CoveragePicture picture{path, range, grid.cell_tiles, grid.width, grid.height, 0, 0};
  for (const CoverageGrid::Cell& cell : grid.cells) {
    picture.fresh += cell.fresh;
    picture.expired += cell.expired;
  }
  return picture;
}

std::string format_coverage_picture(const CoveragePicture& p) {
  const TileRange& r = p.range;
  std::string out = fmt::format("Wrote {}: {} x {} pixels, zoom {} columns {}-{} rows {}-{}", p.path, p.width,
                                p.height, r.z, r.min_x, r.max_x, r.min_y, r.max_y);
  // The merged-pixel note is added only when a pixel stands for more than one tile.
  if (p.cell_tiles > 1) {
    out += fmt::format(", each pixel {} x {} tiles (merged to stay within {} pixels a side)", p.cell_tiles,
                       p.cell_tiles, kMaxCoverageSide);
  }
  out += fmt::format("\n  {} fresh and {} expired tiles; green fresh, orange expired, transparent absent\n",
                     p.fresh, p.expired);
  return out;
}

}  // namespace gravlin::cachetool
