// `gravlin-cache seed`: fills a layer's cache with every tile of the
// configured area ([seed]: zoom range and box), fetched with the server's
// fetcher and stored with the server's store, politely: at most
// `parallelism` requests in flight, each worker waiting `delay_ms` after its
// previous request, and slower still after the source answers 429.
//
// Planning (seed_area, check_seed_sources, plan_seed) happens before any
// request; SeedRun then does the work on one event loop (one thread), which
// is also where its database statements run, as the steps of a TileRun.
//
// Through a running server (--through URL): every tile of the area is asked
// of the server, or of a balancer in front of several, as a map client asks
// (GET URL/tiles/LAYER/z/x/y.png), with the same politeness; each node
// fetches and stores its own share, and the local cache is not used at all.
// Such a run keeps no record: run again, it asks for every tile once more,
// and the nodes answer those they hold already from their caches.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/cache.hpp"
#include "tool/common.hpp"
#include "tool/tile_run.hpp"
#include "db/db.hpp"
#include "upstream/http_client.hpp"
#include "geo/map_area.hpp"
#include "geo/tile_math.hpp"
#include "upstream/upstream.hpp"

namespace gravlin::cachetool {

// The estimate's tile size for a layer without rows.
inline constexpr std::int64_t kDefaultTileBytes = 15 * 1024;
// A run stops after this many tiles in a row failed (an error from every
// source, not a 404, or a tile that could not be stored): the source is
// down, or the cache cannot be written (a read-only directory, a full
// disk), and the next run resumes.
inline constexpr std::uint64_t kMaxFailuresInARow = 20;

// The most requests a seed keeps in flight, whatever `parallelism` says (the
// plan says when it is capped): each holds a connection and a descriptor.
inline constexpr std::uint64_t kMaxSeedParallelism = 4096;

// The [seed] table, checked.
struct SeedArea {
  GeoBox box;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::uint64_t parallelism = 1;
  std::chrono::milliseconds delay{0};
  // When set (seed --area), only the tiles that meet this outline; `box` is
  // then its bounds.
  std::shared_ptr<const MapArea> outline;
};

// Checks the [seed] table: the zoom range (min <= max <= 19), the box
// (check_box) and parallelism (at least 1). The error says what is wrong.
Result<SeedArea> seed_area(const SeedConfig& seed);

// The host of a URL template, lower-case, without user, port and trailing
// dot ("" when there is none).
std::string template_host(std::string_view url_template);

// Refuses a layer whose primary or fallback template points at the public
// OpenStreetMap tile servers (tile.openstreetmap.org or a subdomain): their
// usage policy forbids bulk downloading.
Result<void> check_seed_sources(const CacheLayer& layer);

// The URL template that asks a running server for a layer's tiles:
// `base` (an http or https URL, trailing slashes dropped) followed by
// "/tiles/", the layer name percent-encoded, and "/{z}/{x}/{y}.png". An
// error for a base that is not an http or https URL.
Result<std::string> through_template(std::string_view base, std::string_view layer);

// What a seed of one layer will do.
struct SeedPlan {
  struct Zoom {
    TileCover tiles;  // the box's range, or the outline's tiles
    std::uint64_t fresh = 0;
    std::uint64_t damaged = 0;  // to fetch again: their copies are damaged
  };
  std::string layer;
  SeedArea area;
  std::vector<Zoom> zooms;
  std::uint64_t total = 0;
  std::uint64_t fresh = 0;
  std::uint64_t damaged = 0;
  // The tiles the layer holds fresh now (TileState::Fresh), and those whose
  // copy is damaged (TileState::Damaged), by zoom: x << 32 | y.
  std::vector<std::unordered_set<std::uint64_t>> fresh_tiles;
  std::vector<std::unordered_set<std::uint64_t>> damaged_tiles;
  db::RowTotals recorded;          // the layer's rows now
  std::int64_t mean_tile_bytes = 0;  // of the layer's rows, or kDefaultTileBytes
  std::int64_t estimate_bytes = 0;   // to fetch: (total - fresh) * mean
  std::uint64_t limit_bytes = 0;
  // Seeding through a running server: its base URL (no local cache, no
  // fresh tiles, no size limit of its own).
  std::string through;

  std::uint64_t to_fetch() const { return total - fresh; }
  // Recorded bytes plus the estimate exceed the layer's size limit.
  bool exceeds_limit() const;
  bool is_fresh(TileKey key) const;
  bool is_damaged(TileKey key) const;
};

// Plans the seed of one layer at time `now` from its rows (through `conn`)
// and its files, by the layer's rule (TileStore::tile_state): fresh tiles
// are skipped, every other one is fetched.
Result<SeedPlan> plan_seed(db::Connection& conn, const TileStore& layer, const std::string& name,
                           const SeedArea& area, std::uint64_t limit_bytes, std::int64_t now);

// Plans a seed through the server at `through`: every tile of the area is
// asked for; nothing local is read.
SeedPlan plan_through(const std::string& name, const SeedArea& area, const std::string& through);

std::string format_plan(const SeedPlan& plan, const LayerConfig& sources);


// The counts of a run; done = fetched + skipped + not_found + failed.
struct SeedCounts {
  std::uint64_t done = 0;
  std::uint64_t fetched = 0;
  std::uint64_t skipped = 0;
  std::uint64_t not_found = 0;
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;  // in flight when interrupted, not stored
  std::uint64_t bytes = 0;    // stored
  std::uint64_t repaired = 0;  // of the fetched, those that replaced a damaged copy
};

struct SeedResult {
  std::string layer;
  SeedCounts counts;
  std::uint64_t total = 0;
  FailedTiles failures;
  bool interrupted = false;
  // The run stopped itself after kMaxFailuresInARow failed tiles in a row;
  // `stores_failed` when every one of them failed to be stored.
  bool gave_up = false;
  bool stores_failed = false;
  // The error of the last store that failed.
  std::string last_store_error;
  // Seeded through this server: the bytes were received, not stored here.
  std::string through;
  double seconds = 0;
};

// One line of progress: done / total, the counts, tiles per second, time left.
std::string format_progress(const SeedCounts& counts, std::uint64_t total, double seconds);
std::string format_summary(const SeedResult& result);

// One seed run over a plan, on a TileRun: each step fetches a tile that is
// not fresh and stores it. Single-threaded: construct it, co_spawn run() on
// `io`, and call stop() (from a signal handler on the same io_context) to
// interrupt: no new requests start, fetches in flight are dropped, and
// stores already under way finish (file, then row). After
// kMaxFailuresInARow failed tiles in a row (fetches or stores) the run stops
// itself the same way and says so (SeedResult::gave_up).
class SeedRun final : private TileRun::Steps {
 public:
  // Tiles are fetched from the sources of `templates` (a layer's, or the
  // through_template() of a running server) through `fetch` and stored in
  // `store`, or nowhere when it is null (seeding through a server, which
  // stores them). The fetch's client is wrapped, so that the run sees every
  // 429. The store and the plan outlive the run.
  SeedRun(boost::asio::io_context& io, const LayerConfig& templates, TileStore* store,
          const SeedPlan& plan, FetchContext fetch, ProgressSink progress);
  SeedRun(const SeedRun&) = delete;
  SeedRun& operator=(const SeedRun&) = delete;
  ~SeedRun();

  boost::asio::awaitable<SeedResult> run();
  void stop() { run_.stop(); }

 private:
  class Iterator;

  // Implementation of TileRun::Steps.
  std::optional<RunTile> next() override;
  boost::asio::awaitable<StepEnd> step(RunTile tile, TileRun::Worker& worker) override;
  std::string progress_line(double seconds) const override;

  boost::asio::awaitable<Fetched> fetch(TileKey key);
  void fail(TileKey key, std::string message);

  TileStore* store_;  // null: nothing is stored here
  const SeedPlan& plan_;
  std::unique_ptr<Iterator> next_;
  SeedResult result_;
  TileRun run_;
  // Asked through a client that tells run_ of every 429.
  const Sources sources_;
};

}  // namespace gravlin::cachetool
