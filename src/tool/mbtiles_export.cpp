/*
 * Exports a cache layer's tiles into a new MBTiles file. export_layer checks the target path,
 * opens the layer's meta.db read-only through its LayerDir, and lets plan_parts pick the zoom
 * levels and row filters. Exporter then pages through the rows one zoom at a time, reads each tile
 * file through the layer's tile files, skips damaged and non-PNG files, and adds the rest to the
 * MbtilesWriter while it records each zoom's extent. The extents become the metadata, and the
 * temporary file is finished, synced, checked against the target once more and renamed into place.
 * Every failure before that rename removes the temporary file.
 */
#include "tool/mbtiles_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "store/cache.hpp"
#include "tool/layer_dir.hpp"
#include "tool/layer_files.hpp"
#include "db/db.hpp"
#include "db/mbtiles.hpp"
#include "geo/tile_key.hpp"
#include "store/tile_directory.hpp"
#include "store/tile_files.hpp"

namespace gravlin::cachetool {
namespace {

using Clock = std::chrono::steady_clock;

// The PNG file signature: a tile whose bytes do not begin with these eight bytes is counted as
// not_png and left out.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// fsync of a file or directory, so that the rename below publishes a file
// whose pages are on disk.
Result<void> sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  const int rc = ::fsync(fd);
  // errno is saved before close(), which may overwrite it, so the fsync failure is the error
  // reported.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(Error::from_errno(err));
  return {};
}

// What stands at a path, for the refusal.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Renames `from` to `to`; without `replace`, never over an existing file.
Result<void> publish(const std::string& from, const std::string& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
  }
  // With RENAME_NOREPLACE an existing target fails the call, and that error (EEXIST among others)
  // is returned as it is; only EINVAL or ENOSYS, meaning the flag is not supported, falls through
  // to the check below.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(Error::from_errno(errno));
  // A file system without the flag: checked, then renamed.
  if (::access(to.c_str(), F_OK) == 0) return std::unexpected(Error::from_errno(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

// The columns and rows written at one zoom level.
struct Extent {
  // The start values are inverted so that the first add() sets both ends: after add({z,3,5})
  // alone, min_x = max_x = 3 and min_y = max_y = 5.
  std::uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
  void add(TileKey k) {
    min_x = std::min(min_x, k.x), max_x = std::max(max_x, k.x);
    min_y = std::min(min_y, k.y), max_y = std::max(max_y, k.y);
  }
  GeoBox bounds(std::uint8_t z) const {
    // The + 1 turns the last column and row into their far edges, so the box covers the whole of
    // every tile written, not just their corners.
    return {tile_x_to_lon(min_x, z), tile_y_to_lat(max_y + 1.0, z), tile_x_to_lon(max_x + 1.0, z),
            tile_y_to_lat(min_y, z)};
  }
};

// One zoom level's share of the export: its rows' filter, and the area's
// tiles when there is an area.
struct ZoomPart {
  std::uint8_t z = 0;
  db::TileFilter filter;
  std::optional<TileCover> cover;
};

// The zoom levels with rows, within the options' range, each with its filter.
Result<std::vector<ZoomPart>> plan_parts(db::Connection& conn, const ExportOptions& options) {
  auto zooms = db::summarize_zooms(conn, 0);
  if (!zooms) return pass_error(zooms);
  // An area's cover is worked out column by column: only for the zoom
  // levels the server serves.
  const std::int64_t top = options.area ? kMaxZoom : db::kMaxMbtilesZoom;
  std::vector<ZoomPart> out;
  for (const db::ZoomSummary& s : *zooms) {
    // Rows at a zoom outside 0..top are never exported, whatever min_zoom and max_zoom allow.
    if (s.z < 0 || s.z > top) continue;
    if ((options.min_zoom && s.z < *options.min_zoom) || (options.max_zoom && s.z > *options.max_zoom)) continue;
    ZoomPart part{static_cast<std::uint8_t>(s.z), {}, std::nullopt};
    part.filter.min_z = part.filter.max_z = s.z;
    std::optional<TileRange> range;
    if (options.box) range = tile_range(*options.box, part.z);
    // When there is an area, its cover replaces any box range, and a zoom where the cover is empty
    // gets no part at all.
    if (options.area) {
      TileCover cover = options.area->cover(part.z);
      if (cover.empty()) continue;
      range = cover.bounds();
      part.cover = std::move(cover);
    }
    // With neither box nor area the filter limits only z, and every row of the zoom is listed.
    if (range) {
      part.filter.min_x = range->min_x, part.filter.max_x = range->max_x;
      part.filter.min_y = range->min_y, part.filter.max_y = range->max_y;
    }
    out.push_back(std::move(part));
  }
  return out;
}

std::string format_export_progress(const ExportResult& r, std::int64_t total, double seconds) {
  // For example, 500 of 2000 rows in 10 s gives 50 rows/s, 25.0% and 1500 left, shown as the
  // duration for 30 s. A total of 0 shows 100%, and a zero rate shows "?" as the time left.
  const double rate = seconds > 0 ? static_cast<double>(r.rows) / seconds : 0;
  const std::int64_t left = std::max<std::int64_t>(total - r.rows, 0);
  const double percent = total > 0 ? 100.0 * static_cast<double>(r.rows) / static_cast<double>(total) : 100;
  return fmt::format("{}/{} rows ({:.1f}%) exported {} skipped {}, {:.1f} rows/s, {} left", r.rows, total, percent,
                     r.tiles, r.damaged + r.not_png, rate,
                     rate > 0 ? format_duration(static_cast<double>(left) / rate) : "?");
}

// The export proper, into the writer; the caller owns the temporary file.
class Exporter {
 public:
  // interrupted and progress are kept as references, so the caller must keep both alive while
  // run() and report() are used; export_layer passes its own parameters.
  Exporter(const CacheLayer& layer, std::int64_t ttl_secs, std::int64_t now,
           const std::function<bool()>& interrupted, const ProgressSink& progress)
      : layer_(layer),
        ttl_secs_(ttl_secs),
        now_(now),
        interrupted_(interrupted),
        progress_(progress),
        files_(layer.files->tile_files()) {}

  Result<void> run(db::Connection& conn, const std::vector<ZoomPart>& parts, db::MbtilesWriter& writer) {
    // A first pass counts the rows of every part, so the progress line has a total before any tile
    // is read.
    for (const ZoomPart& part : parts) {
      auto counted = db::count_tiles(conn, part.filter);
      if (!counted) return pass_error(counted);
      total_ += counted->tiles;
    }
    started_ = Clock::now();
    last_progress_ = started_;
    for (const ZoomPart& part : parts) {
      db::RowCursor cursor;
      for (;;) {
        // The interruption is checked once per page. It returns success with result_.interrupted
        // set, and export_layer then writes nothing.
        if (interrupted_()) {
          result_.interrupted = true;
          return {};
        }
        auto page = db::list_tiles(conn, part.filter, cursor, kExportBatch);
        if (!page) return pass_error(page);
        for (const db::TileMeta& row : page->rows) {
          // rows counts every row listed, including those inside the cover's bounding range but
          // outside the cover itself, which are skipped on the next line.
          ++result_.rows;
          if (part.cover && !part.cover->contains(row.x, row.y)) continue;
          if (auto ok = export_tile(row, writer); !ok) return ok;
        }
        report(false);
        if (!page->next) break;
        cursor = *page->next;
      }
    }
    return {};
  }

  void report(bool final) {
    const auto now = Clock::now();
    // Without a line sink nothing is reported; a non-final report is also dropped until
    // progress_.every has passed since the last one.
    if (!progress_.line || (!final && now - last_progress_ < progress_.every)) return;
    last_progress_ = now;
    progress_.line(format_export_progress(result_, total_, seconds()), final);
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
  ExportResult& result() { return result_; }
  const std::map<std::uint8_t, Extent>& extents() const { return extents_; }

 private:
  Result<void> export_tile(const db::TileMeta& row, db::MbtilesWriter& writer) {
    const TileKey key = row.key();
    // A column or row at or beyond 2^z is off the grid: at z = 2, x = 4 gives 4 >> 2 = 1, and the
    // row counts as damaged.
    if ((std::uint64_t{key.x} >> key.z) != 0 || (std::uint64_t{key.y} >> key.z) != 0) {
      ++result_.damaged;  // a row outside its zoom level's grid has no place in the file
      return {};
    }
    auto opened = files_->open(tile_path(layer_.dir, key));
    // Not there is a damaged tile; an error (a link on the way) ends the export.
    if (!opened) return pass_error(opened);
    std::optional<TileBytes> bytes;
    // A missing file and a failed read both leave bytes empty, and both count as damaged below.
    if (opened && *opened) {
      if (auto read = files_->read(**opened)) bytes = std::move(*read);
    }
    if (!bytes || static_cast<std::int64_t>((*bytes)->size()) != row.file_size) {
      ++result_.damaged;
      return {};
    }
    if (!(*bytes)->starts_with(kPngSignature)) {
      ++result_.not_png;
      return {};
    }
    // A writer error ends the whole export. An expired tile is still exported and only counted.
    if (auto added = writer.add_tile(key, **bytes); !added) return added;
    ++result_.tiles;
    result_.bytes += row.file_size;
    if (!TileStore::is_fresh(row, ttl_secs_, now_)) ++result_.expired;
    extents_[key.z].add(key);
    return {};
  }

  const CacheLayer& layer_;
  const std::int64_t ttl_secs_;
  const std::int64_t now_;
  const std::function<bool()>& interrupted_;
  const ProgressSink& progress_;
  const TileFilesPtr files_;
  ExportResult result_;
  std::int64_t total_ = 0;
  std::map<std::uint8_t, Extent> extents_;
  Clock::time_point started_;
  Clock::time_point last_progress_;
};

// A coordinate for the metadata: seven decimals (about a centimetre),
// trailing zeros dropped.
std::string coordinate(double degrees) {
  // For example 12.5 gives "12.5000000", then "12.5". Zero gives "0.", then "0". A tiny negative
  // value gives "-0", which becomes "0".
  std::string s = fmt::format("{:.7f}", degrees);
  while (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string format_bounds(const GeoBox& b) {
  return fmt::format("{},{},{},{}", coordinate(b.min_lon), coordinate(b.min_lat), coordinate(b.max_lon),
                     coordinate(b.max_lat));
}

Result<void> write_metadata(db::MbtilesWriter& writer, const CacheLayer& layer, const ExportResult& r) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"name", layer.name},
      {"format", "png"},
      {"bounds", format_bounds(r.bounds)},
      {"center", center_of(r.bounds, r.min_zoom, r.max_zoom)},
      {"minzoom", std::to_string(r.min_zoom)},
      {"maxzoom", std::to_string(r.max_zoom)},
      {"type", "baselayer"},
      {"version", "1"},
      {"description", fmt::format("Tiles of layer '{}' exported from a gravlin cache", layer.name)},
  };
  // The attribution entry is added only when the layer's configuration has one.
  if (layer.config->attribution) entries.emplace_back("attribution", *layer.config->attribution);
  for (const auto& [name, value] : entries) {
    if (auto ok = writer.put_metadata(name, value); !ok) return ok;
  }
  return {};
}

}  // namespace

// Refuses a target name that is empty, "." or "..", a non-regular file standing at the path, or an
// existing regular file without force. A link at the path is examined itself, never followed. Then
// the directory that would hold the file, and each directory above it, is compared by device and
// inode with keep_out.
Result<void> check_export_path(const std::string& path, bool force, const std::vector<DirId>& keep_out) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  const std::string above = p.parent_path().string();
  if (name.empty() || name == "." || name == "..") return fail(fmt::format("{}: not a file name", path));
  FileDescriptor dir(::open(above.empty() ? "." : above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(fmt::format("{}: {}", above, Error::from_errno(errno).message));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return fail(fmt::format("{} is {}: export writes a new file, or with --force replaces a regular file, and "
                              "nothing else",
                              path, kind_of(st.st_mode)));
    }
    // An existing regular file is accepted only with force; the rename later replaces it.
    if (!force) return fail(fmt::format("{} exists already; pass --force to replace it", path));
  } else if (errno != ENOENT) {
    return fail(fmt::format("{}: {}", path, Error::from_errno(errno).message));
  }
  // Up from the file's directory to the root, by "..": every directory the
  // file would lie in, however the path names it.
  for (FileDescriptor at = std::move(dir);;) {
    struct stat here {};
    if (::fstat(at.get(), &here) != 0) break;
    if (std::ranges::find(keep_out, DirId{here.st_dev, here.st_ino}) != keep_out.end()) {
      return fail(fmt::format("{} lies inside the cache: export writes nothing there, where it could replace the "
                              "cache's own files",
                              path));
    }
    FileDescriptor up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat there {};
    // A directory closed to this user above it: the cache, all of it the
    // user's, cannot lie further up.
    if (!up.valid() || ::fstat(up.get(), &there) != 0) break;
    // Only at the root does ".." lead back to the same device and inode, so the walk stops there.
    if (there.st_dev == here.st_dev && there.st_ino == here.st_ino) break;  // the root
    at = std::move(up);
  }
  return {};
}

std::string center_of(const GeoBox& b, std::uint8_t min_zoom, std::uint8_t max_zoom) {
  std::uint8_t zoom = min_zoom;
  // The zoom rises from min_zoom for as long as the box spans at most 4 columns and 4 rows. It
  // stays at min_zoom if even that zoom is wider. The unsigned counter keeps z <= max_zoom from
  // wrapping around when max_zoom is 255.
  for (unsigned z = min_zoom; z <= max_zoom; ++z) {
    const TileRange r = tile_range(b, static_cast<std::uint8_t>(z));
    if (r.columns() > 4 || r.rows() > 4) break;
    zoom = static_cast<std::uint8_t>(z);
  }
  return fmt::format("{},{},{}", coordinate((b.min_lon + b.max_lon) / 2), coordinate((b.min_lat + b.max_lat) / 2),
                     zoom);
}

Result<ExportResult> export_layer(const CacheLayer& layer, const ExportOptions& options, std::int64_t ttl_secs,
                                  std::int64_t now, const std::function<bool()>& interrupted,
                                  const ProgressSink& progress) {
  if (auto ok = check_export_path(options.path, options.force, options.keep_out); !ok) return pass_error(ok);
  // Checking meta.db first turns a missing cache into a plain message instead of a database open
  // failure.
  auto db_file = layer.files->stat("meta.db");
  if (!db_file) return std::unexpected(in_layer(layer, std::move(db_file.error())));
  if (!*db_file) {
    return std::unexpected(in_layer(layer, Error{fmt::format("no cache to export ({} does not exist)", layer.db_path), {}}));
  }
  auto db_name = layer.files->database("meta.db");
  if (!db_name) return std::unexpected(in_layer(layer, std::move(db_name.error())));
  auto conn = db::open_existing_db(*db_name, /*read_only=*/true);
  if (!conn) return std::unexpected(in_layer(layer, std::move(conn.error())));
  auto parts = plan_parts(*conn, options);
  if (!parts) return std::unexpected(in_layer(layer, std::move(parts.error())));

  // The temporary file lies beside the target, in the same directory, so publishing it is a rename
  // within one directory.
  const std::string temp = fmt::format("{}.tmp.{}", options.path, ::getpid());
  auto writer = db::MbtilesWriter::create(temp);
  if (!writer) return pass_error(writer);
  // From here on every way out but the last removes the temporary file.
  struct RemoveTemp {
    const std::string& path;
    bool keep = false;
    ~RemoveTemp() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_temp{temp};

  Exporter exporter(layer, ttl_secs, now, interrupted, progress);
  if (auto ok = exporter.run(*conn, *parts, *writer); !ok) return std::unexpected(in_layer(layer, std::move(ok.error())));
  ExportResult& r = exporter.result();
  r.layer = layer.name;
  r.path = options.path;
  exporter.report(true);
  // An interrupted export returns its counts as a success, and RemoveTemp deletes the partial
  // file.
  if (r.interrupted) {
    r.seconds = exporter.seconds();
    return r;
  }
  const auto& extents = exporter.extents();
  if (extents.empty()) {
    return std::unexpected(in_layer(
        layer, Error{fmt::format("no tile to export ({} rows looked at, {} skipped): {} not written", r.rows,
                                 r.damaged + r.not_png, options.path),
                     {}}));
  }
  // extents is a std::map keyed by zoom, so its first entry is the lowest zoom and its last entry
  // the highest.
  r.min_zoom = extents.begin()->first;
  r.max_zoom = extents.rbegin()->first;
  // The bounds come from the box if one was given, otherwise from the area, and otherwise from the
  // tiles written at the highest zoom. Latitudes are then clamped to the Mercator limits.
  r.bounds = options.box ? *options.box : options.area ? options.area->bounds() : extents.rbegin()->second.bounds(r.max_zoom);
  r.bounds.min_lat = std::max(r.bounds.min_lat, -kMaxMercatorLatitude);
  r.bounds.max_lat = std::min(r.bounds.max_lat, kMaxMercatorLatitude);
  if (auto ok = write_metadata(*writer, layer, r); !ok) return pass_error(ok);
  if (auto ok = writer->finish(); !ok) return std::unexpected(Error{fmt::format("{}: {}", temp, ok.error().message), {}});
  // The data is flushed to disk before the rename, so a crash never leaves a published but
  // incomplete file.
  if (auto ok = sync_path(temp, O_RDONLY); !ok) return std::unexpected(Error{fmt::format("{}: {}", temp, ok.error().message), {}});
  // Looked at once more right before: whatever came to stand at the path
  // meanwhile is not replaced unless it is a regular file.
  if (auto ok = check_export_path(options.path, options.force, options.keep_out); !ok) return pass_error(ok);
  if (auto ok = publish(temp, options.path, options.force); !ok) {
    return std::unexpected(Error{fmt::format("{}: {}", options.path, ok.error().message), {}});
  }
  // Set only after the rename succeeds. From then on the temporary name no longer holds the
  // export, and nothing is unlinked under it.
  remove_temp.keep = true;
  // The rename itself is durable once the directory is synced; a failure
  // here leaves a complete file all the same.
  std::string dir = std::filesystem::path(options.path).parent_path().string();
  (void)sync_path(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  r.seconds = exporter.seconds();
  return r;
}

std::string format_export_summary(const ExportResult& r) {
  // An interrupted export reports only the tiles done so far, and states that the target file was
  // not created.
  if (r.interrupted) {
    return fmt::format("Layer '{}': export interrupted after {} tiles; nothing written ({} not created)\n", r.layer,
                       r.tiles, r.path);
  }
  std::string out = fmt::format("Layer '{}': {} tiles ({}) exported to {} in {}, zoom {}-{}, bounds {}\n", r.layer,
                                r.tiles, format_bytes(r.bytes), r.path, format_duration(r.seconds), r.min_zoom,
                                r.max_zoom, format_bounds(r.bounds));
  out += fmt::format("  {} of them expired (past tile_ttl_days, exported all the same)\n", r.expired);
  out += fmt::format("  {} skipped: file missing or not the size its row records (`check` finds them)\n", r.damaged);
  out += fmt::format("  {} skipped: not a PNG\n", r.not_png);
  return out;
}

}  // namespace gravlin::cachetool
