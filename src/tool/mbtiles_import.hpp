// `gravlin-cache import`: stores the tiles of an MBTiles file into one
// layer's cache through the server's own store (file first, then row,
// fetched now), so that the server serves them as fresh hits, without a
// network.
//
// The file is checked whole before anything is stored (check_import_file):
// a regular file, an MBTiles file whose `format` is png (or unset, as in
// files older than MBTiles 1.1) and whose every tile is a PNG. Then the plan
// (plan_import) counts what is fresh already and weighs the rest against the
// layer's size limit, as the seed does; ImportRun does the work on one
// event loop, as the steps of a TileRun. Every pass reads the same snapshot of the file (one read
// transaction), and each tile's bytes are checked once more where they are
// stored: a PNG, within kMaxImportTileBytes (a `tiles` view may compute
// other bytes on every read). A tile over that cap is left out and counted;
// a key that comes twice is one tile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/cache.hpp"
#include "tool/common.hpp"
#include "tool/tile_run.hpp"
#include "db/db.hpp"
#include "db/mbtiles.hpp"
#include "upstream/http_client.hpp"

namespace gravlin::cachetool {

// Stores in flight at once: enough for the store queue to commit many rows
// per transaction.
inline constexpr std::size_t kImportParallelism = 32;

// The most bytes an imported tile may have: as many as the server takes
// from its sources.
inline constexpr std::uint64_t kMaxImportTileBytes = kMaxUpstreamBodyBytes;

// What an MBTiles file holds, as check_import_file found it.
struct ImportFile {
  std::string path;
  std::int64_t tiles = 0;        // every tile of the file, each key once
  std::int64_t beyond_zoom = 0;  // of those, above the highest zoom the server serves: left out
  std::int64_t too_large = 0;    // of those, over kMaxImportTileBytes: left out
  std::int64_t duplicates = 0;   // rows that repeat a key: not tiles of their own
  std::uint8_t min_zoom = 0;     // of the tiles to import
  std::uint8_t max_zoom = 0;
};

// How a scan of the file shows progress, and asks whether to stop (a scan
// of a view can take long, or never end): a line through `sink` once in a
// while, and `interrupted` asked between steps; either may be empty.
struct ScanWatch {
  ProgressSink sink;
  std::function<bool()> interrupted;
};

// Opens the file at `path` and checks it whole. The errors are the file's
// faults: not a regular file, not an MBTiles file, a `format` other than
// png, a tile that is not a PNG (named), a key outside its grid, no tile to
// import; or "interrupted".
Result<std::pair<db::MbtilesReader, ImportFile>> check_import_file(const std::string& path,
                                                                   const ScanWatch& watch = {});

struct ImportPlan {
  std::string layer;
  ImportFile file;
  std::int64_t fresh = 0;        // already fresh in the cache: skipped unless forced
  std::int64_t to_store = 0;     // tiles the import will store
  std::int64_t store_bytes = 0;  // their bytes
  db::RowTotals recorded;        // the layer's rows now
  std::uint64_t limit_bytes = 0;
  bool force = false;

  // Recorded bytes plus the bytes to store exceed the layer's size limit.
  bool exceeds_limit() const;
};

// True when the layer holds the tile fresh (TileState::Fresh: a fresh row
// and a file of the row's size), its row read through `conn`. An error as
// TileStore::tile_state gives it.
Result<bool> holds_fresh(db::Connection& conn, const TileStore& layer, TileKey key, std::int64_t now);

// Plans the import of `file` into one layer at time `now`: reads the file's
// keys again and the layer's rows through `conn`. With `force`, fresh tiles
// are stored again.
Result<ImportPlan> plan_import(db::Connection& conn, const TileStore& layer, const std::string& name,
                               db::MbtilesReader& reader, ImportFile file, std::uint64_t limit_bytes, bool force,
                               std::int64_t now, const ScanWatch& watch = {});

std::string format_import_plan(const ImportPlan& plan);

struct ImportResult {
  std::string layer;
  std::string path;
  std::int64_t total = 0;  // tiles to look at: the file's, less those left out
  std::int64_t done = 0;   // stored + skipped + failed
  std::int64_t stored = 0;
  std::int64_t skipped = 0;  // fresh already
  std::int64_t failed = 0;   // the store failed, or the bytes read were no PNG
  std::int64_t bytes = 0;  // stored
  std::int64_t beyond_zoom = 0;
  std::int64_t too_large = 0;  // left out, over kMaxImportTileBytes when read
  std::int64_t duplicates = 0;
  FailedTiles failures;
  bool interrupted = false;
  double seconds = 0;
};

std::string format_import_summary(const ImportResult& result);

// One import over a plan, on a TileRun: the file's tiles come in its order,
// each judged on the bytes read here, and each step stores one. Single-
// threaded: construct it, co_spawn run() on `io`, and call stop() from the
// same io_context to interrupt: no new store starts, stores under way
// finish (file, then row).
class ImportRun final : private TileRun::Steps {
 public:
  // `conn` is the plan's connection (for the freshness checks); the layer,
  // the reader, the plan and `conn` outlive the run.
  ImportRun(boost::asio::io_context& io, TileStore& layer, db::Connection& conn, db::MbtilesReader& reader,
            const ImportPlan& plan, ProgressSink progress);
  ImportRun(const ImportRun&) = delete;
  ImportRun& operator=(const ImportRun&) = delete;

  boost::asio::awaitable<ImportResult> run();
  void stop() { run_.stop(); }

 private:
  // Implementation of TileRun::Steps.
  std::optional<RunTile> next() override;
  boost::asio::awaitable<StepEnd> step(RunTile tile, TileRun::Worker& worker) override;
  std::string progress_line(double seconds) const override;

  void fail(TileKey key, std::string message);

  TileStore& layer_;
  db::Connection& conn_;
  db::MbtilesReader& reader_;
  const ImportPlan& plan_;

  ImportResult result_;
  bool exhausted_ = false;  // the reader returned its last tile
  TileRun run_;
};

}  // namespace gravlin::cachetool
