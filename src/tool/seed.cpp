/*
 * Plans and runs a seed of one layer's cache. seed_area and check_seed_sources check the
 * configuration first. Then plan_seed builds a SeedPlan by reading the layer's rows page by page,
 * or plan_through builds one without reading anything. The plan's per-zoom covers and fresh and
 * damaged sets drive the whole run, and format_plan prints them. SeedRun hands TileRun one tile at
 * a time through its Iterator, which skips fresh tiles; each step fetches through a client that
 * reports 429s to the TileRun, then stores the tile. Counts gather in the run's SeedResult, which
 * format_progress and format_summary turn into text.
 */
#include "tool/seed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "geo/tile_key.hpp"
#include "util/text.hpp"

namespace gravlin::cachetool {
namespace {

namespace asio = boost::asio;

// Matched against a template's host by check_seed_sources, either exactly or as the parent domain
// of a subdomain.
constexpr std::string_view kPublicOsmHost = "tile.openstreetmap.org";
// Rows asked of the database per page while planning, so one zoom's rows are never all read at
// once.
constexpr std::int64_t kPlanBatch = 5000;

// Key of the fresh and damaged sets: x in the high 32 bits, y in the low; e.g. x 3, y 5 gives
// 0x0000000300000005.
std::uint64_t pack(std::uint32_t x, std::uint32_t y) { return std::uint64_t{x} << 32 | y; }

// `tiles` of `mean` bytes each, saturated.
std::int64_t estimate_bytes(std::uint64_t tiles, std::int64_t mean) {
  // The product is taken in double so that a huge tile count cannot wrap. 9e18 lies just below the
  // int64 maximum (about 9.22e18), so any estimate at or above it reads as that maximum.
  const double estimate = static_cast<double>(tiles) * static_cast<double>(mean);
  return estimate >= 9e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(estimate);
}

// An HttpClient that tells the run of every 429, so that it sees those the
// fetcher retries on its own.
class ObservedClient final : public HttpClient {
 public:
  // The run is held by reference and must outlive the client.
  ObservedClient(std::shared_ptr<HttpClient> inner, TileRun& run) : inner_(std::move(inner)), run_(run) {}

  // Implementation of the HttpClient interface.
  asio::awaitable<HttpReply> get(std::string url, std::string user_agent) override {
    HttpReply reply = co_await inner_->get(std::move(url), std::move(user_agent));
    // Reported before the reply goes back, so the run also hears of replies that the fetcher goes
    // on to retry.
    if (reply.status == 429) run_.rate_limited();
    co_return reply;
  }

 private:
  std::shared_ptr<HttpClient> inner_;
  TileRun& run_;
};

// `fetch` with its client wrapped, so that `run` hears of every 429.
FetchContext observed(FetchContext fetch, TileRun& run) {
  fetch.client = std::make_shared<ObservedClient>(std::move(fetch.client), run);
  return fetch;
}

}  // namespace

// --- Planning ----------------------------------------------------------------

Result<SeedArea> seed_area(const SeedConfig& seed) {
  // The checks run in this order and the first failure is the one reported, each message prefixed
  // "[seed]".
  if (seed.min_zoom > seed.max_zoom) {
    return fail(fmt::format("[seed] min_zoom {} is above max_zoom {}", seed.min_zoom, seed.max_zoom));
  }
  if (seed.max_zoom > kMaxZoom) {
    return fail(fmt::format("[seed] max_zoom {} is above {}, the highest zoom the server serves",
                            seed.max_zoom, kMaxZoom));
  }
  const GeoBox box{seed.min_lon, seed.min_lat, seed.max_lon, seed.max_lat};
  if (auto ok = check_box(box); !ok) return fail(fmt::format("[seed] {}", ok.error().message));
  if (seed.parallelism == 0) return fail("[seed] parallelism must be at least 1");
  // The delay is capped at a quarter of the millisecond count's range, so the unsigned delay_ms
  // always fits the signed cast below; e.g. a delay_ms of 2^64 − 1 becomes that cap.
  const auto max_delay = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 4);
  return SeedArea{box, seed.min_zoom, seed.max_zoom, seed.parallelism,
                  std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seed.delay_ms, max_delay)))};
}

std::string template_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  } else if (url.starts_with("//")) {
    url.remove_prefix(2);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    // A bracketed IPv6 literal keeps only what lies between the brackets, so "[::1]:8080" gives
    // "::1"; without a ']' everything after the '[' is kept.
    url = url.substr(1, url.find(']') == std::string_view::npos ? url.size() : url.find(']') - 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  std::string host(url);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  while (host.ends_with('.')) host.pop_back();
  return host;
}

Result<void> check_seed_sources(const CacheLayer& layer) {
  // The fallback, when set, is checked like the primary, and either one refuses the whole layer.
  std::vector<std::string_view> templates{layer.config->upstream_url};
  if (layer.config->fallback_upstream_url) templates.push_back(*layer.config->fallback_upstream_url);
  for (std::string_view t : templates) {
    const std::string host = template_host(t);
    // A subdomain needs the leading dot, so "a.tile.openstreetmap.org" is refused while
    // "mytile.openstreetmap.org" is not.
    if (host == kPublicOsmHost || host.ends_with(fmt::format(".{}", kPublicOsmHost))) {
      return fail(fmt::format(
          "layer '{}': refusing to seed from {}: the usage policy of the public OpenStreetMap tile "
          "servers forbids bulk downloading. Seed from a tile server of your own (or a provider "
          "that allows it) and point the layer's upstream_url at it.",
          layer.name, host));
    }
  }
  return {};
}

Result<std::string> through_template(std::string_view base, std::string_view layer) {
  // The scheme is matched without regard to case.
  if (!starts_with_nocase(base, "http://") && !starts_with_nocase(base, "https://")) {
    return fail(fmt::format("--through {}: not an http:// or https:// URL", base));
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out = fmt::format("{}/tiles/", base);
  // The router decodes each segment; a name with a slash or a brace stays
  // one segment and no placeholder.
  for (const char ch : layer) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // Any other byte becomes %XX in upper-case hex; e.g. layer "a b" gives
    // ".../tiles/a%20b/{z}/{x}/{y}.png".
    out += unreserved ? std::string(1, ch) : fmt::format("%{:02X}", c);
  }
  return out + "/{z}/{x}/{y}.png";
}

bool SeedPlan::exceeds_limit() const {
  // A through plan never exceeds the limit here, because the nodes store the tiles rather than
  // this machine.
  return through.empty() && cachetool::exceeds_limit(recorded.bytes, estimate_bytes, limit_bytes);
}

bool SeedPlan::is_fresh(TileKey key) const {
  // A zoom below min_zoom gives a huge index that fails the bound check, so such a key reads as
  // not fresh instead of indexing out of range.
  const std::size_t i = key.z - area.min_zoom;
  return i < fresh_tiles.size() && fresh_tiles[i].contains(pack(key.x, key.y));
}

bool SeedPlan::is_damaged(TileKey key) const {
  const std::size_t i = key.z - area.min_zoom;
  return i < damaged_tiles.size() && damaged_tiles[i].contains(pack(key.x, key.y));
}

namespace {

// A plan's frame: the area's tiles, zoom by zoom, none of them held yet.
SeedPlan plan_area(const std::string& name, const SeedArea& area) {
  SeedPlan plan;
  plan.layer = name;
  plan.area = area;
  for (unsigned z = area.min_zoom; z <= area.max_zoom; ++z) {
    const auto zoom = static_cast<std::uint8_t>(z);
    // With an outline, the zoom's cover holds only the outline's tiles; without one, it holds the
    // box's full range at that zoom.
    plan.zooms.push_back({area.outline ? area.outline->cover(zoom) : TileCover(tile_range(area.box, zoom))});
    plan.total += plan.zooms.back().tiles.count();
  }
  // One set per zoom, so is_fresh and is_damaged can index them by z − min_zoom.
  plan.fresh_tiles.resize(plan.zooms.size());
  plan.damaged_tiles.resize(plan.zooms.size());
  return plan;
}

}  // namespace

Result<SeedPlan> plan_seed(db::Connection& conn, const TileStore& layer, const std::string& name,
                           const SeedArea& area, std::uint64_t limit_bytes, std::int64_t now) {
  SeedPlan plan = plan_area(name, area);
  plan.limit_bytes = limit_bytes;
  for (std::size_t i = 0; i < plan.zooms.size(); ++i) {
    SeedPlan::Zoom& zoom = plan.zooms[i];
    auto& fresh = plan.fresh_tiles[i];
    auto& damaged = plan.damaged_tiles[i];
    const auto z = static_cast<unsigned>(area.min_zoom + i);
    const TileRange& range = zoom.tiles.bounds();
    // The filter asks only for rows within the zoom's bounding range; with an outline, that
    // rectangle also holds tiles that are off the outline.
    const db::TileFilter filter{z, z, range.min_x, range.max_x, range.min_y, range.max_y};
    db::RowCursor cursor;
    for (;;) {
      // An empty cover needs no query, and its bounds are not used.
      if (zoom.tiles.empty()) break;
      auto page = db::list_tiles(conn, filter, cursor, kPlanBatch);
      if (!page) return pass_error(page);
      for (const db::TileMeta& row : page->rows) {
        // Rows inside the bounds but outside the cover are ignored, so they never count as fresh
        // or damaged.
        if (!zoom.tiles.contains(row.x, row.y)) continue;
        auto state = layer.tile_state(row, now);
        if (!state) return pass_error(state);
        // A damaged tile is not fresh, so it stays among the tiles to fetch; once it is stored
        // again, the run counts it as repaired.
        if (*state == TileState::Fresh) fresh.insert(pack(row.x, row.y));
        if (*state == TileState::Damaged) damaged.insert(pack(row.x, row.y));
      }
      // Paging goes on until a page has no next cursor; an error on any page aborts the whole
      // plan.
      if (!page->next) break;
      cursor = *page->next;
    }
    zoom.fresh = fresh.size();
    zoom.damaged = damaged.size();
    plan.fresh += zoom.fresh;
    plan.damaged += zoom.damaged;
  }
  // The empty filter counts every row of the layer, for the limit check and the mean tile size.
  auto recorded = db::count_tiles(conn, {});
  if (!recorded) return pass_error(recorded);
  plan.recorded = *recorded;
  // An integer mean, e.g. 3,000,000 bytes over 200 rows gives 15,000; a layer without rows uses
  // kDefaultTileBytes.
  plan.mean_tile_bytes = recorded->tiles > 0 ? recorded->bytes / recorded->tiles : kDefaultTileBytes;
  // Only the tiles to fetch are estimated: total minus fresh, with damaged tiles among them.
  plan.estimate_bytes = estimate_bytes(plan.to_fetch(), plan.mean_tile_bytes);
  return plan;
}

SeedPlan plan_through(const std::string& name, const SeedArea& area, const std::string& through) {
  SeedPlan plan = plan_area(name, area);
  plan.through = through;
  // No rows are read, so the mean is always the default and the estimate covers every tile of the
  // area; e.g. 1,000 tiles give 1,000 × 15,360 = 15,360,000 bytes.
  plan.mean_tile_bytes = kDefaultTileBytes;
  plan.estimate_bytes = estimate_bytes(plan.total, plan.mean_tile_bytes);
  return plan;
}

namespace {

std::string format_requests_line(const SeedArea& a) {
  // The count shown is parallelism capped at kMaxSeedParallelism, with a note when the cap
  // applies; e.g. parallelism 5000 shows 4096 and "(parallelism 5000 capped at 4096)".
  return fmt::format("  requests  at most {} in flight{}, each worker {} ms after its previous request\n",
                     std::min<std::uint64_t>(a.parallelism, kMaxSeedParallelism),
                     a.parallelism > kMaxSeedParallelism
                         ? fmt::format(" (parallelism {} capped at {})", a.parallelism, kMaxSeedParallelism)
                         : std::string(),
                     a.delay.count());
}

}  // namespace

std::string format_plan(const SeedPlan& plan, const LayerConfig& sources) {
  const SeedArea& a = plan.area;
  std::string out = fmt::format("Seed plan for layer '{}'\n", plan.layer);
  if (!plan.through.empty()) {
    out += fmt::format("  through   {}: each tile asked there, fetched and stored by the node that serves it; "
                       "this machine's cache is not used\n",
                       plan.through);
  }
  out += fmt::format("  source    {}\n", sources.upstream_url);
  if (sources.fallback_upstream_url) out += fmt::format("  fallback  {}\n", *sources.fallback_upstream_url);
  out += fmt::format("  area      lon {} .. {}, lat {} .. {}, zoom {}-{}\n", a.box.min_lon, a.box.max_lon,
                     a.box.min_lat, a.box.max_lat, a.min_zoom, a.max_zoom);
  if (a.outline) {
    std::uint64_t in_box = 0;
    // The box's own tile count over all zooms, to show how much of the box the outline keeps.
    for (unsigned z = a.min_zoom; z <= a.max_zoom; ++z) in_box += tile_range(a.box, static_cast<std::uint8_t>(z)).count();
    const std::size_t polygons = a.outline->polygon_count();
    out += fmt::format("  outline   {} ({} polygon{}): {} of the box's {} tiles\n", a.outline->source(), polygons,
                       polygons == 1 ? "" : "s", plan.total, in_box);
  }
  out += "  zoom  columns                rows                         tiles        fresh\n";
  for (const SeedPlan::Zoom& z : plan.zooms) {
    const TileRange& r = z.tiles.bounds();
    // An empty zoom prints "-" for its columns and rows, since its bounds mean nothing.
    const bool none = z.tiles.empty();
    out += fmt::format("  {:>4}  {:<22} {:<22} {:>12} {:>12}\n", unsigned{z.tiles.z()},
                       none ? "-" : fmt::format("{}..{}", r.min_x, r.max_x),
                       none ? "-" : fmt::format("{}..{}", r.min_y, r.max_y), z.tiles.count(), z.fresh);
  }
  if (!plan.through.empty()) {
    out += fmt::format("  total     {} tiles, each asked once (the nodes answer those they hold from their "
                       "caches)\n",
                       plan.total);
    out += fmt::format("  estimate  {} for the nodes to fetch at most ({} per tile, a guess)\n", format_bytes(plan.estimate_bytes),
                       format_bytes(plan.mean_tile_bytes));
  } else {
    out += fmt::format("  total     {} tiles, {} already fresh, {} to fetch{}\n", plan.total, plan.fresh,
                       plan.to_fetch(),
                       plan.damaged > 0 ? fmt::format(" ({} of them held damaged)", plan.damaged) : "");
    out += fmt::format("  estimate  {} to fetch ({} per tile, {})\n", format_bytes(plan.estimate_bytes),
                       format_bytes(plan.mean_tile_bytes),
                       plan.recorded.tiles > 0 ? "the mean of the layer's tiles"
                                               : "a guess: the layer has no tiles yet");
    // Weighs the layer's recorded bytes plus the estimate against limit_bytes.
    out += format_limit_line(plan.recorded.bytes, plan.estimate_bytes, "estimated", plan.limit_bytes);
  }
  out += format_requests_line(a);
  return out;
}

// --- Reporting ---------------------------------------------------------------

std::string format_progress(const SeedCounts& c, std::uint64_t total, double seconds) {
  // Only tiles that cost a request count toward the rate, so skipping fresh tiles raises done
  // without inflating the rate.
  const std::uint64_t worked = c.fetched + c.not_found + c.failed;
  const double rate = seconds > 0 ? static_cast<double>(worked) / seconds : 0;
  const std::uint64_t left = total > c.done ? total - c.done : 0;
  // E.g. 30 worked tiles in 10 s give 3 tiles/s; with 50 of 200 done, 150 remain, which gives 50
  // s. With no rate yet the time left is "?".
  const std::string eta = rate > 0 ? format_duration(static_cast<double>(left) / rate) : "?";
  // An empty plan reports 100%.
  const double percent = total > 0 ? 100.0 * static_cast<double>(c.done) / static_cast<double>(total) : 100;
  return fmt::format("{}/{} ({:.1f}%) fetched {} skipped {} not at source {} failed {}, {:.1f} tiles/s, {} left",
                     c.done, total, percent, c.fetched, c.skipped, c.not_found, c.failed, rate, eta);
}

std::string format_summary(const SeedResult& r) {
  const SeedCounts& c = r.counts;
  std::string out = fmt::format(
      "Layer '{}': {} of {} tiles in {}: {} fetched{}, {} skipped (already fresh), {} not at source (404), "
      "{} failed; {} {}\n",
      r.layer, c.done, r.total, format_duration(r.seconds), c.fetched,
      c.repaired > 0 ? fmt::format(" ({} in place of a damaged copy)", c.repaired) : "", c.skipped, c.not_found,
      c.failed,
      format_bytes(static_cast<std::int64_t>(c.bytes)),
      r.through.empty() ? std::string("stored") : fmt::format("received (stored by the nodes at {})", r.through));
  out += format_failures(r.failures, c.failed);
  // A run through a server keeps no record: its next run asks again.
  const std::string_view resumes = r.through.empty() ? "running seed again resumes here"
                                                     : "running seed again asks every tile once more "
                                                       "(the nodes answer those they hold from their caches)";
  // Both stop lines share gave_up and differ only in stores_failed, so the store case has to be
  // tested first.
  if (r.gave_up && r.stores_failed) {
    out += fmt::format("  stopped: {} tiles in a row could not be stored (the last: {}); {} tiles not tried ({} in "
                       "flight dropped); once the cache can be written again, {}\n",
                       kMaxFailuresInARow, r.last_store_error, r.total - c.done, c.dropped, resumes);
  } else if (r.gave_up) {
    out += fmt::format("  stopped: {} tiles in a row failed, so the source looks down; {} tiles not tried ({} in "
                       "flight dropped); {}\n",
                       kMaxFailuresInARow, r.total - c.done, c.dropped, resumes);
  } else if (r.interrupted) {
    // interrupted is false for a run that gave up, so at most one of these lines appears.
    out += fmt::format("  interrupted: {} tiles in flight were dropped; {}\n", c.dropped, resumes);
  }
  return out;
}

// --- The run -----------------------------------------------------------------

// Walks the plan's tiles zoom by zoom, column by column, row by row, and
// skips (and counts) those that are fresh already.
class SeedRun::Iterator {
 public:
  std::optional<TileKey> next(const SeedPlan& plan, SeedCounts& counts) {
    // cursor_ marks the position in the current zoom's cover and is reset when that zoom runs out,
    // so each zoom starts at its beginning.
    while (zoom_ < plan.zooms.size()) {
      const auto key = plan.zooms[zoom_].tiles.next(cursor_);
      if (!key) {
        ++zoom_;
        cursor_ = {};
        continue;
      }
      // Fresh tiles are counted as skipped and done here and never reach a step, so done rises
      // without a request.
      if (plan.is_fresh(*key)) {
        ++counts.skipped;
        ++counts.done;
        continue;
      }
      return key;
    }
    return std::nullopt;
  }

 private:
  std::size_t zoom_ = 0;
  TileCover::Cursor cursor_;
};

// sources_ wraps the fetch client around run_, so run_ must be built first; the header's member
// order ensures this. Workers are to_fetch clamped to [1, capped parallelism]: e.g. 3 tiles with
// parallelism 8 give 3 workers, and 0 tiles give 1.
SeedRun::SeedRun(asio::io_context& io, const LayerConfig& templates, TileStore* store,
                 const SeedPlan& plan, FetchContext fetch, ProgressSink progress)
    : store_(store),
      plan_(plan),
      next_(std::make_unique<Iterator>()),
      run_(io, *this,
           {.command = "seed",
            .layer = plan.layer,
            .workers = static_cast<std::size_t>(std::clamp<std::uint64_t>(
                plan.to_fetch(), 1, std::min<std::uint64_t>(plan.area.parallelism, kMaxSeedParallelism))),
            .delay = plan.area.delay,
            .give_up_after = kMaxFailuresInARow,
            .progress = std::move(progress)}),
      sources_(plan.layer, templates, observed(std::move(fetch), run_)) {
  // These fields come from the plan up front; run() fills in the rest once the TileRun ends.
  result_.layer = plan.layer;
  result_.total = plan.total;
  result_.through = plan.through;
}

SeedRun::~SeedRun() = default;

std::optional<RunTile> SeedRun::next() {
  const auto key = next_->next(plan_, result_.counts);
  // nullopt tells the TileRun that no tiles are left to hand out.
  if (!key) return std::nullopt;
  return RunTile{*key, nullptr};
}

std::string SeedRun::progress_line(double seconds) const {
  return format_progress(result_.counts, plan_.total, seconds);
}

void SeedRun::fail(TileKey key, std::string message) {
  // Every failure is both counted and listed; step decides which StepEnd goes with it.
  ++result_.counts.failed;
  list_failure(result_.failures, key, std::move(message));
}

asio::awaitable<Fetched> SeedRun::fetch(TileKey key) {
  try {
    // Any exception from the sources becomes an Unavailable outcome carrying its message.
    co_return co_await fetch_from_sources(sources_, key);
  } catch (const std::exception& e) {
    // Also how a fetch that the stop cancelled ends; the caller drops it.
    co_return Fetched{Outcome::Unavailable, nullptr, Error{e.what(), {}}};
  }
}

asio::awaitable<StepEnd> SeedRun::step(RunTile tile, TileRun::Worker& worker) {
  SeedCounts& counts = result_.counts;
  auto fetched = co_await worker.request(fetch(tile.key));
  // An empty result means the stop dropped the request; it counts as dropped and not as done.
  if (!fetched) {
    ++counts.dropped;
    co_return StepEnd{StepEnd::Dropped};
  }
  StepEnd end{StepEnd::Worked};
  if (fetched->has_tile()) {
    const std::size_t size = fetched->tile->size();
    // Not raced against the stop: a store always completes, file then row.
    // Two statements, never a co_await inside a conditional expression:
    // GCC 12 then destroys the awaited result twice.
    Result<void> stored;
    // A default Result<void> holds success, so with no store (a through run) each received tile
    // counts as fetched, and its bytes as received.
    if (store_ != nullptr) stored = co_await store_->store_tile(tile.key, std::move(fetched->tile));
    if (stored) {
      ++counts.fetched;
      counts.bytes += size;
      // A tile the plan held as damaged that is now stored also counts as repaired.
      if (plan_.is_damaged(tile.key)) ++counts.repaired;
    } else {
      // The StoreFailed end carries the store's message to the TileRun.
      end = {StepEnd::StoreFailed, stored.error().message};
      fail(tile.key, fmt::format("storing failed: {}", stored.error().message));
    }
  } else if (fetched->outcome == Outcome::NotFound) {
    // A 404 is neither a success nor a failure, and the step still ends as Worked.
    ++counts.not_found;
  } else {
    end = {StepEnd::SourceFailed};
    // Any other outcome without a tile is a source failure; with no error attached it reads "no
    // source gave the tile".
    fail(tile.key, fetched->error ? std::move(fetched->error->message) : std::string("no source gave the tile"));
  }
  // Each step that got a reply adds to done exactly once, whatever its outcome; dropped steps
  // returned earlier.
  ++counts.done;
  co_return end;
}

asio::awaitable<SeedResult> SeedRun::run() {
  const TileRun::Ended ended = co_await run_.run();
  result_.seconds = ended.seconds;
  result_.gave_up = ended.gave_up;
  result_.stores_failed = ended.stores_failed;
  result_.last_store_error = ended.last_store_error;
  // A run that gave up also ends stopped, so interrupted is set only for a stop from outside.
  result_.interrupted = ended.stopped && !ended.gave_up;
  co_return result_;
}

}  // namespace gravlin::cachetool
