/*
 * Rebuilds a layer's meta.db from the tile files on disk. database_damage decides whether the
 * existing database can be used. rebuild_layer moves a damaged one, with its -wal and -shm files,
 * aside under a timestamped name, then opens or creates the database. It then scans the layer
 * directory and inserts rows for the tile files in batches. format_rebuild_result reports which of
 * these cases happened and the counts.
 */
#include "cachetool/rebuild.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "cachetool/layer_files.hpp"
#include "db.hpp"
#include "util/fs.hpp"

namespace gravlin::cachetool {
namespace {

Error in_layer(const Layer& layer, Error e) {
  e.message = fmt::format("layer '{}': {}", layer.name, e.message);
  return e;
}

// "meta.db.damaged-20260115T103000Z", with "-2", "-3" ... when taken.
std::string aside_name(const std::string& db_path, std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = fmt::format("{}.damaged-{}", db_path, stamp);
  // The suffix starts at -2 and counts up until neither the name nor its -wal file exists, so an
  // earlier moved-aside copy from the same second is never overwritten.
  for (int n = 2; stat_file(name) || stat_file(name + "-wal"); ++n) {
    name = fmt::format("{}.damaged-{}-{}", db_path, stamp, n);
  }
  return name;
}

// Moves the database and its companion files to `to` (+ "-wal", "-shm").
Result<void> move_aside(const std::string& db_path, const std::string& to) {
  // The database itself goes first, and companion files that do not exist are skipped. A failed
  // rename returns at once, leaving any files already moved at their new names.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = db_path + suffix;
    if (!stat_file(from)) continue;
    if (std::rename(from.c_str(), (to + suffix).c_str()) != 0) {
      Error e = Error::from_errno(errno);
      e.message = fmt::format("moving {} aside: {}", from, e.message);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> database_damage(const std::string& db_path) {
  // rebuild_layer tests for the exact text "missing" to tell an absent database from a damaged
  // one.
  if (!stat_file(db_path)) return "missing";
  // The database is opened read-only so that checking it never creates or changes the file.
  auto conn = db::open_existing_db(db_path, /*read_only=*/true);
  if (!conn) return conn.error().message;
  auto problems = db::quick_check(*conn);
  if (!problems) return problems.error().message;
  if (!problems->empty()) return fmt::format("quick_check: {}", problems->front());
  // The table itself must be readable: an empty file passes quick_check.
  if (auto counted = db::count_tiles(*conn, {}); !counted) return counted.error().message;
  return std::nullopt;
}

Result<RebuildResult> rebuild_layer(const Layer& layer, std::int64_t now, const InterruptFlag& interrupt) {
  RebuildResult result;
  result.layer = layer.name;
  result.replaced_because = database_damage(layer.db_path);
  // Only a damaged database is moved aside; a missing one is left for the open below to create.
  if (result.replaced_because && *result.replaced_because != "missing") {
    const std::string to = aside_name(layer.db_path, now);
    if (auto moved = move_aside(layer.db_path, to); !moved) {
      return std::unexpected(in_layer(layer, std::move(moved.error())));
    }
    result.moved_to = to;
  }
  // The layer directory is made before opening the database, which lives inside it.
  if (auto made = create_dir_all(layer.dir); !made) return std::unexpected(in_layer(layer, std::move(made.error())));
  auto conn = db::open_db(layer.db_path);
  if (!conn) return std::unexpected(in_layer(layer, std::move(conn.error())));

  std::vector<db::TileMeta> batch;
  std::optional<Error> failure;
  auto flush = [&] {
    auto added = db::insert_missing_tiles(*conn, batch);
    batch.clear();
    if (!added) {
      // The error is kept and false is returned so the scan callback can stop the scan; the error
      // is reported once the scan has ended.
      failure = std::move(added.error());
      return false;
    }
    result.rows_added += *added;
    return true;
  };
  auto scanned = scan_layer_files(
      layer.dir,
      [&](const FoundTile& tile) {
        ++result.tile_files;
        // Both fields after the key take the file's modification time.
        batch.push_back({tile.key.z, tile.key.x, tile.key.y, tile.file.mtime, tile.file.mtime, tile.file.size});
        if (batch.size() >= kRebuildBatch && !flush()) return false;
        // After an interrupt, the files already counted stay in the batch and are still flushed
        // below.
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
  // This flushes the last partial batch, including one left by an interrupt, unless an insert has
  // already failed.
  if (!failure && !batch.empty()) flush();
  if (failure) return std::unexpected(in_layer(layer, std::move(*failure)));
  return result;
}

std::string format_rebuild_result(const RebuildResult& r) {
  std::string out;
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
