/*
 * Removes a layer's cached tiles that match the purge options: both their files and their rows in
 * the layer's database. purge_filters turns the options into one filter, or into one filter per
 * zoom level when a box is given. purge_layer then runs each filter in turn. A dry run only counts
 * the matching rows; otherwise rows are listed a page at a time, each page's tile files are
 * unlinked and then that page's rows are deleted.
 */
#include "cachetool/purge.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tile_directory.hpp"
#include "cachetool/layer_files.hpp"

namespace gravlin::cachetool {
namespace {

Error in_layer(const Layer& layer, Error e) {
  e.message = fmt::format("layer '{}': {}", layer.name, e.message);
  return e;
}

}  // namespace

std::vector<db::TileFilter> purge_filters(const PurgeOptions& options, std::int64_t now) {
  db::TileFilter base;
  if (options.min_zoom) base.min_z = *options.min_zoom;
  if (options.max_zoom) base.max_z = *options.max_zoom;
  // With now = 1000000 and D = 1 the bound is 913599, so a tile fetched at 913600, exactly one day
  // old, is kept.
  if (options.older_than_days) {
    // Older than D days: now - fetched_at > D * 86400.
    base.max_fetched_at = now - *options.older_than_days * 86400 - 1;
  }
  // Without a box, a single filter covers every zoom in range; with one, each zoom needs its own x
  // and y range.
  if (!options.box) return {base};
  std::vector<db::TileFilter> out;
  // Zooms are clamped to 0..kMaxRangeZoom. When min_zoom exceeds max_zoom the loop never runs, the
  // list is empty and nothing is purged.
  const std::int64_t from = std::max<std::int64_t>(base.min_z, 0);
  const std::int64_t to = std::min<std::int64_t>(base.max_z, kMaxRangeZoom);
  for (std::int64_t z = from; z <= to; ++z) {
    const TileRange r = tile_range(*options.box, static_cast<std::uint8_t>(z));
    db::TileFilter f = base;
    f.min_z = f.max_z = z;
    f.min_x = r.min_x;
    f.max_x = r.max_x;
    f.min_y = r.min_y;
    f.max_y = r.max_y;
    out.push_back(f);
  }
  return out;
}

Result<PurgeResult> purge_layer(const Layer& layer, const PurgeOptions& options,
                                std::int64_t now, const InterruptFlag& interrupt) {
  PurgeResult result;
  // A layer without a database has nothing to purge and yields zero counts, not an error.
  if (!stat_file(layer.db_path)) return result;
  auto conn = db::open_existing_db(layer.db_path, options.dry_run);
  if (!conn) return std::unexpected(in_layer(layer, std::move(conn.error())));

  for (const db::TileFilter& filter : purge_filters(options, now)) {
    if (options.dry_run) {
      auto counted = db::count_tiles(*conn, filter);
      if (!counted) return std::unexpected(in_layer(layer, std::move(counted.error())));
      result.tiles += counted->tiles;
      result.bytes += counted->bytes;
      continue;
    }
    db::RowCursor cursor;
    for (;;) {
      // This is checked before each page, so an interrupt leaves only whole pages done and returns
      // the counts so far.
      if (interrupt.raised()) {
        result.interrupted = true;
        return result;
      }
      auto page = db::list_tiles(*conn, filter, cursor, kPurgeBatch);
      if (!page) return std::unexpected(in_layer(layer, std::move(page.error())));
      // Files first: a row is never left pointing at a removed file for long,
      // and a tile the server stores again meanwhile is simply fetched again.
      for (const db::TileMeta& tile : page->rows) {
        // A file that cannot be removed is counted in files_kept, but its row is still deleted; a
        // file that is already gone is not counted.
        if (::unlink(tile_path(layer.dir, tile.key()).c_str()) != 0 && errno != ENOENT) ++result.files_kept;
      }
      if (auto deleted = db::delete_tiles(*conn, page->rows); !deleted) {
        return std::unexpected(in_layer(layer, std::move(deleted.error())));
      }
      for (const db::TileMeta& tile : page->rows) {
        ++result.tiles;
        result.bytes += tile.file_size;
      }
      if (!page->next) break;
      cursor = *page->next;
    }
  }
  return result;
}

}  // namespace gravlin::cachetool
