/*
 * Checks an MBTiles file, plans its import into one layer, and runs the import. check_import_file
 * scans every row once: it counts repeated keys, oversized tiles and keys above kMaxZoom, stops on
 * the first tile that is not a PNG, and hands the reader back with what it found. plan_import
 * scans the same reader again and asks the layer's rows, through the plan's connection, which
 * tiles are fresh already; it also totals the bytes left to store. ImportRun then pulls tiles one
 * at a time from the reader in next(), judging each again on the bytes it reads, and stores each
 * one in step() under a TileRun. While a scan lasts, ScanProgress hooks the reader's progress
 * callback to print lines and ask whether to stop.
 */
#include "tool/mbtiles_import.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log.hpp"
#include "geo/tile_key.hpp"
#include "util/clock.hpp"

namespace gravlin::cachetool {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// SQLite's "string or blob too big", said for a tile.
std::string too_big_said(std::string message) {
  // Only this exact message is reworded; any other message comes back unchanged.
  if (message == "string or blob too big") {
    return fmt::format("a tile's data is larger than {}, the most a tile may have", format_bytes(kMaxImportTileBytes));
  }
  return message;
}

// Shows a scan's progress through a ScanWatch, and asks it whether to stop,
// while it lives.
class ScanProgress {
 public:
  ScanProgress(db::MbtilesReader& reader, std::string what, const ScanWatch& watch)
      : reader_(reader), what_(std::move(what)), watch_(watch), started_(Clock::now()), last_(started_) {
    // The callback captures `this`, so the destructor must clear it; it is installed only when
    // there is a line to show or an interrupt to ask.
    if (watch_.sink.line || watch_.interrupted) reader_.on_progress([this] { return tick(); });
  }
  ScanProgress(const ScanProgress&) = delete;
  ScanProgress& operator=(const ScanProgress&) = delete;
  ~ScanProgress() {
    // The callback is cleared first, so the reader never calls tick() on a destroyed object. The
    // closing line is printed only if an interim line was shown, so a quick scan prints nothing.
    reader_.on_progress({});
    if (shown_) watch_.sink.line(line(), true);
  }

  void row() { ++rows_; }

 private:
  bool tick() {
    const auto now = Clock::now();
    // Throttled to one line per sink.every: with every at 1s and ticks every 100ms, about one tick
    // in ten prints.
    if (watch_.sink.line && now - last_ >= watch_.sink.every) {
      last_ = now;
      shown_ = true;
      watch_.sink.line(line(), false);
    }
    // This value is what the reader's progress callback returns: true only once an interrupt
    // callback exists and says yes.
    return watch_.interrupted && watch_.interrupted();
  }
  std::string line() const {
    return fmt::format("{}: {} tiles read in {}", what_, rows_,
                       format_duration(std::chrono::duration<double>(Clock::now() - started_).count()));
  }

  db::MbtilesReader& reader_;
  const std::string what_;
  const ScanWatch& watch_;
  const Clock::time_point started_;
  Clock::time_point last_;
  std::int64_t rows_ = 0;
  bool shown_ = false;
};

std::string format_import_progress(const ImportResult& r, double seconds) {
  // Rate is tiles per second since the run began. Example: done 500 of 2000 in 10s gives 50
  // tiles/s, 25.0%, and 1500 left, shown as 30s. With no rate yet, the time left shows as "?".
  const double rate = seconds > 0 ? static_cast<double>(r.done) / seconds : 0;
  const std::int64_t left = std::max<std::int64_t>(r.total - r.done, 0);
  // An empty total shows as 100% rather than dividing by zero.
  const double percent = r.total > 0 ? 100.0 * static_cast<double>(r.done) / static_cast<double>(r.total) : 100;
  return fmt::format("{}/{} ({:.1f}%) stored {} skipped {} failed {}, {:.1f} tiles/s, {} left", r.done, r.total,
                     percent, r.stored, r.skipped, r.failed, rate,
                     rate > 0 ? format_duration(static_cast<double>(left) / rate) : "?");
}

}  // namespace

// --- Checking the file ----------------------------------------------------------

Result<std::pair<db::MbtilesReader, ImportFile>> check_import_file(const std::string& path, const ScanWatch& watch) {
  auto reader = db::MbtilesReader::open(path, kMaxImportTileBytes);
  if (!reader) return pass_error(reader);
  // Faults in the file's content are reported with its path in front; an error from opening it
  // passes through as is.
  auto in_file = [&](std::string message) { return fail(fmt::format("{}: {}", path, message)); };
  auto metadata = reader->metadata();
  if (!metadata) return in_file(metadata.error().message);
  // A missing `format` key passes; only a present value other than "png" is refused.
  if (const auto it = metadata->find("format"); it != metadata->end() && it->second != "png") {
    return in_file(fmt::format("its tiles are \"{}\" (metadata format); only png tiles can be imported", it->second));
  }
  ImportFile file;
  file.path = path;
  std::optional<std::uint8_t> min_zoom, max_zoom;
  Result<void> scanned;
  {
    ScanProgress progress(*reader, fmt::format("checking {}", path), watch);
    scanned = reader->scan([&](const db::MbtilesEntry& e) -> Result<void> {
      progress.row();
      // A repeated key is counted only as a duplicate, so `tiles` counts distinct keys.
      if (e.duplicate) {
        ++file.duplicates;
        return {};
      }
      ++file.tiles;
      // An oversized tile counts among the tiles but is never checked for PNG. A tile that is not
      // a PNG ends the whole scan with its name.
      if (e.too_large) {
        ++file.too_large;
        return {};
      }
      if (!e.png) return fail(fmt::format("tile {} is not a PNG; only png tiles can be imported", tile_name(e.key)));
      if (e.key.z > kMaxZoom) {
        ++file.beyond_zoom;
        return {};
      }
      // value_or seeds the first tile's zoom, so the first tile to import sets both ends of the
      // range.
      min_zoom = std::min(min_zoom.value_or(e.key.z), e.key.z);
      max_zoom = std::max(max_zoom.value_or(e.key.z), e.key.z);
      return {};
    });
  }
  if (!scanned) return in_file(too_big_said(scanned.error().message));
  // The range stays unset when the file had no rows, or when every distinct tile was oversized or
  // above kMaxZoom.
  if (!min_zoom) {
    return in_file(fmt::format(
        "no tile to import ({} tiles, {} of them above zoom {}, the highest the server serves, {} over {})",
        file.tiles, file.beyond_zoom, kMaxZoom, file.too_large, format_bytes(kMaxImportTileBytes)));
  }
  file.min_zoom = *min_zoom;
  file.max_zoom = *max_zoom;
  return std::pair{std::move(*reader), std::move(file)};
}

// --- Planning -------------------------------------------------------------------

bool ImportPlan::exceeds_limit() const { return cachetool::exceeds_limit(recorded.bytes, store_bytes, limit_bytes); }

Result<bool> holds_fresh(db::Connection& conn, const TileStore& layer, TileKey key, std::int64_t now) {
  auto row = db::get_tile_meta(conn, key);
  if (!row) return pass_error(row);
  auto state = layer.tile_state(*row, now);
  if (!state) return pass_error(state);
  return *state == TileState::Fresh;
}

Result<ImportPlan> plan_import(db::Connection& conn, const TileStore& layer, const std::string& name,
                               db::MbtilesReader& reader, ImportFile file, std::uint64_t limit_bytes, bool force,
                               std::int64_t now, const ScanWatch& watch) {
  ImportPlan plan;
  plan.layer = name;
  plan.file = std::move(file);
  plan.limit_bytes = limit_bytes;
  plan.force = force;
  ScanProgress progress(reader, fmt::format("planning {}", plan.file.path), watch);
  auto scanned = reader.scan([&](const db::MbtilesEntry& e) -> Result<void> {
    progress.row();
    // These are the same three exclusions as in check_import_file, so what is weighed here is the
    // file's tiles less beyond_zoom and too_large.
    if (e.duplicate || e.too_large || e.key.z > kMaxZoom) return {};
    // With force, no row is read: every tile that is not left out counts toward to_store, and
    // fresh stays 0.
    if (!force) {
      auto fresh = holds_fresh(conn, layer, e.key, now);
      if (!fresh) return pass_error(fresh);
      if (*fresh) {
        ++plan.fresh;
        return {};
      }
    }
    ++plan.to_store;
    plan.store_bytes += e.bytes;
    return {};
  });
  if (!scanned) return pass_error(scanned);
  // The empty filter counts the whole layer's rows; exceeds_limit adds store_bytes to their bytes.
  auto recorded = db::count_tiles(conn, {});
  if (!recorded) return pass_error(recorded);
  plan.recorded = *recorded;
  return plan;
}

std::string format_import_plan(const ImportPlan& plan) {
  const ImportFile& f = plan.file;
  std::string out = fmt::format("Import plan for layer '{}'\n", plan.layer);
  out += fmt::format("  file      {}: {} tiles, zoom {}-{}\n", f.path, f.tiles, f.min_zoom, f.max_zoom);
  if (f.beyond_zoom > 0) {
    out += fmt::format("  left out  {} tiles above zoom {}, the highest the server serves\n", f.beyond_zoom, kMaxZoom);
  }
  if (f.too_large > 0) {
    out += fmt::format("  left out  {} tiles over {}, the most a tile may have\n", f.too_large,
                       format_bytes(kMaxImportTileBytes));
  }
  if (f.duplicates > 0) out += fmt::format("  repeated  {} rows repeat a tile's key: each tile counts once\n", f.duplicates);
  // Example: 1000 tiles with 10 above the zoom and 5 too large gives a total of 985, which splits
  // into fresh plus to_store.
  out += fmt::format("  total     {} tiles, {} already fresh{}, {} to store ({})\n", f.tiles - f.beyond_zoom - f.too_large,
                     plan.fresh, plan.force ? " (--force: stored again)" : "", plan.to_store,
                     format_bytes(plan.store_bytes));
  return out + format_limit_line(plan.recorded.bytes, plan.store_bytes, "to store", plan.limit_bytes);
}

std::string format_import_summary(const ImportResult& r) {
  std::string out = fmt::format(
      "Layer '{}': {} of {} tiles from {} in {}: {} stored, {} skipped (already fresh), {} failed; {} stored\n",
      r.layer, r.done, r.total, r.path, format_duration(r.seconds), r.stored, r.skipped, r.failed,
      format_bytes(r.bytes));
  if (r.beyond_zoom > 0) {
    out += fmt::format("  {} tiles above zoom {} left out (the server never serves them)\n", r.beyond_zoom, kMaxZoom);
  }
  if (r.too_large > 0) {
    out += fmt::format("  {} tiles over {} left out (the most a tile may have)\n", r.too_large,
                       format_bytes(kMaxImportTileBytes));
  }
  if (r.duplicates > 0) out += fmt::format("  {} rows repeated a tile's key: each tile stored once\n", r.duplicates);
  out += format_failures(r.failures, static_cast<std::uint64_t>(r.failed));
  if (r.interrupted) out += "  interrupted: the tiles stored so far stay; importing again skips them\n";
  return out;
}

// --- The run --------------------------------------------------------------------

ImportRun::ImportRun(asio::io_context& io, TileStore& layer, db::Connection& conn, db::MbtilesReader& reader,
                     const ImportPlan& plan, ProgressSink progress)
    : layer_(layer),
      conn_(conn),
      reader_(reader),
      plan_(plan),
      run_(io, *this,
           {.command = "import",
            .layer = plan.layer,
            .workers = static_cast<std::size_t>(
                std::clamp<std::int64_t>(plan.to_store, 1, static_cast<std::int64_t>(kImportParallelism))),
            .progress = std::move(progress)}) {
  // The TileRun above gets between 1 and kImportParallelism workers: to_store 5 gives 5, 100 gives
  // 32, and 0 still gives 1.
  result_.layer = plan.layer;
  result_.path = plan.file.path;
  // too_large is not copied from the plan; next() counts it from the bytes it reads here.
  result_.total = plan.file.tiles - plan.file.beyond_zoom - plan.file.too_large;
  result_.beyond_zoom = plan.file.beyond_zoom;
  result_.duplicates = plan.file.duplicates;
}

void ImportRun::fail(TileKey key, std::string message) {
  ++result_.failed;
  list_failure(result_.failures, key, std::move(message));
}

std::string ImportRun::progress_line(double seconds) const { return format_import_progress(result_, seconds); }

// The workers share the reader; each takes the next tile between two
// stores, on this one thread.
std::optional<RunTile> ImportRun::next() {
  // Rows that are left out or skipped are passed over in this loop until a tile to store turns up
  // or the reader ends.
  while (!exhausted_) {
    auto tile = reader_.next();
    if (!tile) {
      // The file changed under us or its storage failed: no tile can follow.
      log::error(kLogTarget, fmt::format("reading {} failed: {}", plan_.file.path, tile.error().message));
      // A read error counts as one failure, but adds no failure entry and no `done`; the run then
      // ends.
      ++result_.failed;
      exhausted_ = true;
      break;
    }
    if (!*tile) {
      exhausted_ = true;
      break;
    }
    const TileKey key = (*tile)->key;
    // No counter is touched, since `total` already excludes these tiles.
    if (key.z > kMaxZoom) continue;  // counted by the plan
    // Judged on the bytes read here, the ones stored: the check's pass
    // read its own.
    if ((*tile)->too_large) {
      ++result_.too_large;
      continue;
    }
    if (!(*tile)->png) {
      // Counted as both failed and done, so `done` still reaches `total`.
      fail(key, "not a PNG (the file gave other bytes than when it was checked): not stored");
      ++result_.done;
      continue;
    }
    if (!plan_.force) {
      // The clock is read for each tile. When the freshness check fails, the tile is not skipped
      // and gets stored.
      auto fresh = holds_fresh(conn_, layer_, key, now_secs());
      if (fresh && *fresh) {
        ++result_.skipped;
        ++result_.done;
        continue;
      }
    }
    return RunTile{key, std::move((*tile)->data)};
  }
  return std::nullopt;
}

asio::awaitable<StepEnd> ImportRun::step(RunTile tile, TileRun::Worker&) {
  // The size is taken before the data is moved into store_tile.
  const auto size = static_cast<std::int64_t>(tile.data->size());
  StepEnd end{StepEnd::Worked};
  if (auto stored = co_await layer_.store_tile(tile.key, std::move(tile.data)); stored) {
    ++result_.stored;
    result_.bytes += size;
  } else {
    end = {StepEnd::StoreFailed, stored.error().message};
    fail(tile.key, fmt::format("storing failed: {}", stored.error().message));
  }
  // `done` grows for every step, whether the store succeeded or failed.
  ++result_.done;
  co_return end;
}

asio::awaitable<ImportResult> ImportRun::run() {
  const TileRun::Ended ended = co_await run_.run();
  result_.seconds = ended.seconds;
  // A stop that comes after the reader ran dry is not an interrupt: every tile had already been
  // handed out.
  result_.interrupted = ended.stopped && !exhausted_;
  co_return result_;
}

}  // namespace gravlin::cachetool
