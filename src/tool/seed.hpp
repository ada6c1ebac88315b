// `gravlin-cache seed`: fills a layer's cache with every tile of the
// configured area ([seed]: zoom range and box), fetched with the server's
// fetcher and stored with the server's store, politely: at most
// `parallelism` requests in flight, each worker waiting `delay_ms` after its
// previous request, and slower still after the source answers 429.
//
// Planning (seed_area, check_seed_sources, plan_seed) happens before any
// request; SeedRun then does the work on one event loop (one thread), which
// is also where its database statements run.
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
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/cache.hpp"
#include "tool/common.hpp"
#include "db/db.hpp"
#include "upstream/http_client.hpp"
#include "geo/map_area.hpp"
#include "geo/tile_math.hpp"
#include "upstream/upstream.hpp"

namespace gravlin::cachetool {

// The estimate's tile size for a layer without rows.
inline constexpr std::int64_t kDefaultTileBytes = 15 * 1024;
// After a 429 the run slows down at most this often.
inline constexpr std::chrono::seconds kSlowDownInterval{30};
// The delay a slow-down starts from when delay_ms is 0.
inline constexpr std::chrono::milliseconds kMinSlowDownDelay{100};
// Failed tiles listed in the summary; the rest are counted.
inline constexpr std::size_t kMaxListedFailures = 20;
// A run stops after this many tiles in a row failed (an error from every
// source, not a 404): the source is down, and the next run resumes.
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
Result<void> check_seed_sources(const Layer& layer);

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
  std::vector<std::pair<TileKey, std::string>> failures;  // the first kMaxListedFailures
  bool interrupted = false;
  // The run stopped itself after kMaxFailuresInARow failed tiles in a row.
  bool gave_up = false;
  // Seeded through this server: the bytes were received, not stored here.
  std::string through;
  double seconds = 0;
};

// One line of progress: done / total, the counts, tiles per second, time left.
std::string format_progress(const SeedCounts& counts, std::uint64_t total, double seconds);
std::string format_summary(const SeedResult& result);

// How the run reports progress: `line` is called every `every`, and once
// more at the end with final = true.
struct ProgressSink {
  std::chrono::milliseconds every{10000};
  std::function<void(const std::string& line, bool final)> line;
};

// How the tool's long commands report progress on `layer`: a line redrawn
// four times a second on a terminal, otherwise a log line every 10 s.
ProgressSink progress_sink(const std::string& layer);

// One seed run over a plan. Single-threaded: construct it, co_spawn run()
// on `io`, and call stop() (from a signal handler on the same io_context) to
// interrupt: no new requests start, fetches in flight are dropped, and
// stores already under way finish (file, then row). After
// kMaxFailuresInARow failed tiles in a row the run stops itself the same way
// and says so (SeedResult::gave_up).
class SeedRun {
 public:
  // Tiles are fetched from `sources` (a layer's, or the through_template()
  // of a running server) and stored in `store`, or nowhere when it is null
  // (seeding through a server, which stores them). `client` is wrapped, so
  // that the run sees every 429. The sources, the store and the plan outlive
  // the run.
  SeedRun(boost::asio::io_context& io, const LayerConfig& sources, TileStore* store, const SeedPlan& plan,
          std::shared_ptr<HttpClient> client, std::string user_agent, Backoff backoff,
          ProgressSink progress);
  SeedRun(const SeedRun&) = delete;
  SeedRun& operator=(const SeedRun&) = delete;
  ~SeedRun();

  boost::asio::awaitable<SeedResult> run();
  void stop();

  // Called by the wrapped client for every answer with a status.
  void on_status(int status);

 private:
  class Iterator;
  struct Fetched;

  boost::asio::awaitable<void> worker(std::size_t index);
  boost::asio::awaitable<Fetched> fetch(TileKey key);
  boost::asio::awaitable<void> wait_for_stop();
  boost::asio::awaitable<void> report_progress();
  void finish_worker();
  void fail(TileKey key, std::string message);
  // Counts a tile that failed at the source, and stops the run after
  // kMaxFailuresInARow of them in a row; a tile the source answered resets
  // the count.
  void count_source_failure(bool failed);

  boost::asio::io_context& io_;
  const Sources sources_;
  TileStore* store_;  // null: nothing is stored here
  const SeedPlan& plan_;
  std::shared_ptr<HttpClient> client_;
  std::string user_agent_;
  Backoff backoff_;
  ProgressSink progress_;

  std::unique_ptr<Iterator> next_;
  SeedResult result_;
  std::chrono::steady_clock::time_point started_;
  bool stopping_ = false;
  std::uint64_t failures_in_a_row_ = 0;
  std::size_t allowed_ = 1;  // workers allowed to take tiles
  std::size_t running_ = 0;  // workers not yet finished
  std::chrono::milliseconds delay_{0};
  std::optional<std::chrono::steady_clock::time_point> last_slow_down_;
  boost::asio::steady_timer stop_timer_;      // expires when the run stops
  boost::asio::steady_timer done_timer_;      // expires when every worker finished
  boost::asio::steady_timer progress_timer_;  // between progress lines
};

}  // namespace gravlin::cachetool
