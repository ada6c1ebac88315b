#include "tool/purge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tool/layer_dir.hpp"
#include "tool/layer_files.hpp"
#include "geo/tile_key.hpp"

namespace gravlin::cachetool {
namespace {

// Deletes the tiles of `rows` (or, with dry_run, counts them).
Result<void> purge_rows(const CacheLayer& layer, db::Connection& conn, const std::vector<db::TileMeta>& rows,
                        bool dry_run, PurgeResult& result) {
  if (!dry_run && !rows.empty()) {
    // Files first: a row is never left pointing at a removed file for long,
    // and a tile the server stores again meanwhile is simply fetched again.
    // Each column left empty goes too, then its zoom directory if that is
    // left empty (the rows come column by column); a store that finds its
    // directory gone makes it again.
    std::string last;  // a tile of the column before
    for (const db::TileMeta& tile : rows) {
      const std::string relative = tile_relative_path(tile.key());
      auto removed = layer.files->remove(relative);
      if (!removed && layer.files->links()->first()) return std::unexpected(in_layer(layer, std::move(removed.error())));
      if (!removed) ++result.files_kept;
      const auto column = [](std::string_view path) { return path.substr(0, path.rfind('/')); };
      if (!last.empty() && column(relative) != column(last)) layer.files->remove_empty_dirs(last);
      last = relative;
    }
    if (!last.empty()) layer.files->remove_empty_dirs(last);
    if (auto deleted = db::delete_tiles(conn, rows); !deleted) {
      return std::unexpected(in_layer(layer, std::move(deleted.error())));
    }
  }
  for (const db::TileMeta& tile : rows) {
    ++result.tiles;
    result.bytes += tile.file_size;
  }
  return {};
}

}  // namespace

std::vector<db::TileFilter> purge_filters(const PurgeOptions& options, std::int64_t now) {
  db::TileFilter base;
  if (options.min_zoom) base.min_z = *options.min_zoom;
  if (options.max_zoom) base.max_z = *options.max_zoom;
  if (options.older_than_days) {
    // Older than D days: now - fetched_at > D * 86400.
    base.max_fetched_at = now - *options.older_than_days * 86400 - 1;
  }
  if (!options.box) return {base};
  std::vector<db::TileFilter> out;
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

namespace {

// The filters of purge_filters, each with the tiles of the area at its zoom
// level when there is an area (then only for the zoom levels that have rows:
// an outline's tiles are worked out column by column).
Result<std::vector<std::pair<db::TileFilter, std::optional<TileCover>>>> purge_parts(db::Connection& conn,
                                                                                    const PurgeOptions& options,
                                                                                    std::int64_t now) {
  std::vector<std::pair<db::TileFilter, std::optional<TileCover>>> out;
  if (!options.area) {
    for (const db::TileFilter& f : purge_filters(options, now)) out.emplace_back(f, std::nullopt);
    return out;
  }
  auto zooms = db::summarize_zooms(conn, 0);
  if (!zooms) return pass_error(zooms);
  const db::TileFilter base = purge_filters(options, now).front();
  for (const db::ZoomSummary& s : *zooms) {
    if (s.z < std::max<std::int64_t>(base.min_z, 0) || s.z > std::min<std::int64_t>(base.max_z, kMaxZoom)) continue;
    TileCover cover = options.area->cover(static_cast<std::uint8_t>(s.z));
    if (cover.empty()) continue;
    const TileRange& r = cover.bounds();
    db::TileFilter f = base;
    f.min_z = f.max_z = s.z;
    f.min_x = r.min_x, f.max_x = r.max_x, f.min_y = r.min_y, f.max_y = r.max_y;
    out.emplace_back(f, std::move(cover));
  }
  return out;
}

}  // namespace

Result<PurgeResult> purge_layer(const CacheLayer& layer, const PurgeOptions& options,
                                std::int64_t now, const InterruptFlag& interrupt) {
  PurgeResult result;
  auto db_file = layer.files->stat("meta.db");
  if (!db_file) return std::unexpected(in_layer(layer, std::move(db_file.error())));
  if (!*db_file) return result;
  auto db_name = layer.files->database("meta.db");
  if (!db_name) return std::unexpected(in_layer(layer, std::move(db_name.error())));
  auto conn = db::open_existing_db(*db_name, options.dry_run);
  if (!conn) return std::unexpected(in_layer(layer, std::move(conn.error())));
  auto parts = purge_parts(*conn, options, now);
  if (!parts) return std::unexpected(in_layer(layer, std::move(parts.error())));

  for (auto& [filter, cover] : *parts) {
    if (options.dry_run && !cover) {
      auto counted = db::count_tiles(*conn, filter);
      if (!counted) return std::unexpected(in_layer(layer, std::move(counted.error())));
      result.tiles += counted->tiles;
      result.bytes += counted->bytes;
      continue;
    }
    db::RowCursor cursor;
    for (;;) {
      if (interrupt.raised()) {
        result.interrupted = true;
        return result;
      }
      auto page = db::list_tiles(*conn, filter, cursor, kPurgeBatch);
      if (!page) return std::unexpected(in_layer(layer, std::move(page.error())));
      // With an area, only the listed rows within it.
      if (cover) std::erase_if(page->rows, [&](const db::TileMeta& t) { return !cover->contains(t.x, t.y); });
      if (auto ok = purge_rows(layer, *conn, page->rows, options.dry_run, result); !ok) return pass_error(ok);
      if (!page->next) break;
      cursor = *page->next;
    }
  }
  return result;
}

}  // namespace gravlin::cachetool
