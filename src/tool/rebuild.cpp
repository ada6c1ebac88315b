/*
 * Rebuilds a layer's meta.db from the tile files it indexes. database_damage probes a database by
 * stat, read-only open, quick_check and a full count, and returns the first failure as a reason.
 * rebuild_layer makes the layer directory and refuses a link at the database. It moves a damaged
 * database and its -wal and -shm files aside under a free timestamped name, then opens meta.db
 * with open_db. It then feeds the tiles that scan_layer_files reports, in batches, to
 * insert_missing_tiles. format_rebuild_result turns the result into the report that is printed.
 */
#include "tool/rebuild.hpp"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "tool/layer_dir.hpp"
#include "tool/layer_files.hpp"
#include "db/db.hpp"

namespace gravlin::cachetool {
namespace {

// "meta.db.damaged-20260115T103000Z", with "-2", "-3" ... when taken: a name
// in the layer directory.
Result<std::string> aside_name(const LayerDir& dir, std::int64_t now) {
  // The stamp is UTC; "%Y%m%dT%H%M%SZ" gives 16 characters, well within the 32-byte buffer.
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = fmt::format("meta.db.damaged-{}", stamp);
  // A name is free only when neither it nor its -wal exists; the first clash tries "-2", the next
  // "-3", and the loop ends only on a free name or a stat error.
  for (int n = 2;; ++n) {
    auto taken = dir.stat(name);
    if (!taken) return pass_error(taken);
    auto wal_taken = dir.stat(name + "-wal");
    if (!wal_taken) return pass_error(wal_taken);
    if (!*taken && !*wal_taken) return name;
    name = fmt::format("meta.db.damaged-{}-{}", stamp, n);
  }
}

// Moves the database and its companion files to `to` (+ "-wal", "-shm").
Result<void> move_aside(const LayerDir& dir, const std::string& to) {
  // A missing companion is skipped, so a database without -wal or -shm moves alone.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = fmt::format("meta.db{}", suffix);
    auto there = dir.stat(from);
    if (!there) return pass_error(there);
    if (!*there) continue;
    if (auto moved = dir.rename(from, to + suffix); !moved) return moved;
  }
  return {};
}

}  // namespace

std::optional<std::string> database_damage(const LayerDir& dir) {
  // Each failing step's error message becomes the reason; "missing" stays distinct so
  // rebuild_layer builds anew without moving anything aside.
  auto file = dir.stat("meta.db");
  if (!file) return file.error().message;
  if (!*file) return "missing";
  auto name = dir.database("meta.db");
  if (!name) return name.error().message;
  auto conn = db::open_existing_db(*name, /*read_only=*/true);
  if (!conn) return conn.error().message;
  auto problems = db::quick_check(*conn);
  if (!problems) return problems.error().message;
  if (!problems->empty()) return fmt::format("quick_check: {}", problems->front());
  // The table itself must be readable: an empty file passes quick_check.
  if (auto counted = db::count_tiles(*conn, {}); !counted) return counted.error().message;
  return std::nullopt;
}

Result<RebuildResult> rebuild_layer(const CacheLayer& layer, std::int64_t now, const InterruptFlag& interrupt) {
  RebuildResult result;
  result.layer = layer.name;
  if (auto made = layer.files->make(); !made) return std::unexpected(in_layer(layer, std::move(made.error())));
  const LayerDir& dir = *layer.files;
  // A link where the database should be is refused, never moved aside.
  if (auto name = dir.database("meta.db"); !name && dir.links()->first()) {
    return std::unexpected(in_layer(layer, std::move(name.error())));
  }
  result.replaced_because = database_damage(dir);
  // A missing database is still reported as replaced, but there is no file to move.
  if (result.replaced_because && *result.replaced_because != "missing") {
    auto to = aside_name(dir, now);
    if (!to) return std::unexpected(in_layer(layer, std::move(to.error())));
    if (auto moved = move_aside(dir, *to); !moved) {
      return std::unexpected(in_layer(layer, std::move(moved.error())));
    }
    result.moved_to = dir.path_of(*to);
  }
  // Looked up again: the file behind meta.db may have just been moved.
  auto name = dir.database("meta.db");
  if (!name) return std::unexpected(in_layer(layer, std::move(name.error())));
  auto conn = db::open_db(*name);
  if (!conn) return std::unexpected(in_layer(layer, std::move(conn.error())));

  std::vector<db::TileMeta> batch;
  std::optional<Error> failure;
  // The batch is cleared even on failure; returning false stops the scan through the tile
  // callback, and the error waits in `failure`.
  auto flush = [&] {
    auto added = db::insert_missing_tiles(*conn, batch);
    batch.clear();
    if (!added) {
      failure = std::move(added.error());
      return false;
    }
    result.rows_added += *added;
    return true;
  };
  auto scanned = scan_layer_files(
      dir,
      [&](const FoundTile& tile) {
        ++result.tile_files;
        batch.push_back({tile.key.z, tile.key.x, tile.key.y, tile.file.mtime, tile.file.mtime, tile.file.size});
        // With kRebuildBatch 1000, the 1000th tile triggers the insert; the interrupt is checked
        // only after that.
        if (batch.size() >= kRebuildBatch && !flush()) return false;
        if (interrupt.raised()) {
          result.interrupted = true;
          return false;
        }
        return true;
      },
      [&](const FoundFile&) {
        ++result.temp_files_skipped;
        return true;
      });
  if (!scanned) return std::unexpected(in_layer(layer, std::move(scanned.error())));
  // Also runs after an interrupt, so the rows of a partial batch are still stored.
  if (!failure && !batch.empty()) flush();
  if (failure) return std::unexpected(in_layer(layer, std::move(*failure)));
  return result;
}

std::string format_rebuild_result(const RebuildResult& r) {
  std::string out;
  // An intact database has no reason; a damaged one has both reason and new place; a missing one
  // has only the reason.
  if (!r.replaced_because) {
    out = fmt::format("Layer '{}': meta.db is intact; kept its rows\n", r.layer);
  } else if (r.moved_to) {
    out = fmt::format("Layer '{}': meta.db was damaged ({}); moved it to {}\n", r.layer, *r.replaced_because,
                      *r.moved_to);
  } else {
    out = fmt::format("Layer '{}': meta.db was missing; built a new one\n", r.layer);
  }
  out += fmt::format("  {} tile files, {} rows added", r.tile_files, r.rows_added);
  if (r.temp_files_skipped > 0) out += fmt::format(", {} temporary files skipped", r.temp_files_skipped);
  out += '\n';
  if (r.interrupted) out += "  interrupted: run rebuild again to index the remaining files\n";
  return out;
}

}  // namespace gravlin::cachetool
