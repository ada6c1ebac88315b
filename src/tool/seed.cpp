#include "tool/seed.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <variant>

#include "log.hpp"
#include "geo/tile_key.hpp"
#include "util/text.hpp"

namespace gravlin::cachetool {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPublicOsmHost = "tile.openstreetmap.org";
constexpr std::int64_t kPlanBatch = 5000;

std::uint64_t pack(std::uint32_t x, std::uint32_t y) { return std::uint64_t{x} << 32 | y; }

// `tiles` of `mean` bytes each, saturated.
std::int64_t estimate_bytes(std::uint64_t tiles, std::int64_t mean) {
  const double estimate = static_cast<double>(tiles) * static_cast<double>(mean);
  return estimate >= 9e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(estimate);
}

std::string tile_name(TileKey k) { return fmt::format("{}/{}/{}", unsigned{k.z}, k.x, k.y); }

// An HttpClient that tells the run the status of every answer, so that the
// run sees the 429s the fetcher retries on its own.
class ObservedClient final : public HttpClient {
 public:
  ObservedClient(std::shared_ptr<HttpClient> inner, SeedRun& run) : inner_(std::move(inner)), run_(run) {}

  // Implementation of the HttpClient interface.
  asio::awaitable<HttpReply> get(std::string url, std::string user_agent) override {
    HttpReply reply = co_await inner_->get(std::move(url), std::move(user_agent));
    if (reply.status) run_.on_status(*reply.status);
    co_return reply;
  }

 private:
  std::shared_ptr<HttpClient> inner_;
  SeedRun& run_;
};

}  // namespace

// --- Planning ----------------------------------------------------------------

Result<SeedArea> seed_area(const SeedConfig& seed) {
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

Result<void> check_seed_sources(const Layer& layer) {
  std::vector<std::string_view> templates{layer.config->upstream_url};
  if (layer.config->fallback_upstream_url) templates.push_back(*layer.config->fallback_upstream_url);
  for (std::string_view t : templates) {
    const std::string host = template_host(t);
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
    out += unreserved ? std::string(1, ch) : fmt::format("%{:02X}", c);
  }
  return out + "/{z}/{x}/{y}.png";
}

bool SeedPlan::exceeds_limit() const {
  if (!through.empty()) return false;
  return static_cast<double>(recorded.bytes) + static_cast<double>(estimate_bytes) >
         static_cast<double>(limit_bytes);
}

bool SeedPlan::is_fresh(TileKey key) const {
  const std::size_t i = key.z - area.min_zoom;
  return i < fresh_tiles.size() && fresh_tiles[i].contains(pack(key.x, key.y));
}

bool SeedPlan::is_damaged(TileKey key) const {
  const std::size_t i = key.z - area.min_zoom;
  return i < damaged_tiles.size() && damaged_tiles[i].contains(pack(key.x, key.y));
}

Result<SeedPlan> plan_seed(db::Connection& conn, const TileStore& layer, const std::string& name,
                           const SeedArea& area, std::uint64_t limit_bytes, std::int64_t now) {
  SeedPlan plan;
  plan.layer = name;
  plan.area = area;
  plan.limit_bytes = limit_bytes;
  for (unsigned z = area.min_zoom; z <= area.max_zoom; ++z) {
    SeedPlan::Zoom zoom{TileCover(tile_range(area.box, static_cast<std::uint8_t>(z)))};
    if (area.outline) zoom.tiles = area.outline->cover(static_cast<std::uint8_t>(z));
    auto& fresh = plan.fresh_tiles.emplace_back();
    auto& damaged = plan.damaged_tiles.emplace_back();
    const TileRange& range = zoom.tiles.bounds();
    const db::TileFilter filter{z, z, range.min_x, range.max_x, range.min_y, range.max_y};
    db::RowCursor cursor;
    for (;;) {
      if (zoom.tiles.empty()) break;
      auto page = db::list_tiles(conn, filter, cursor, kPlanBatch);
      if (!page) return pass_error(page);
      for (const db::TileMeta& row : page->rows) {
        if (!zoom.tiles.contains(row.x, row.y)) continue;
        auto state = layer.tile_state(row, now);
        if (!state) return pass_error(state);
        if (*state == TileState::Fresh) fresh.insert(pack(row.x, row.y));
        if (*state == TileState::Damaged) damaged.insert(pack(row.x, row.y));
      }
      if (!page->next) break;
      cursor = *page->next;
    }
    zoom.fresh = fresh.size();
    zoom.damaged = damaged.size();
    plan.total += zoom.tiles.count();
    plan.fresh += zoom.fresh;
    plan.damaged += zoom.damaged;
    plan.zooms.push_back(zoom);
  }
  auto recorded = db::count_tiles(conn, {});
  if (!recorded) return pass_error(recorded);
  plan.recorded = *recorded;
  plan.mean_tile_bytes = recorded->tiles > 0 ? recorded->bytes / recorded->tiles : kDefaultTileBytes;
  plan.estimate_bytes = estimate_bytes(plan.to_fetch(), plan.mean_tile_bytes);
  return plan;
}

SeedPlan plan_through(const std::string& name, const SeedArea& area, const std::string& through) {
  SeedPlan plan;
  plan.layer = name;
  plan.area = area;
  plan.through = through;
  for (unsigned z = area.min_zoom; z <= area.max_zoom; ++z) {
    SeedPlan::Zoom zoom{TileCover(tile_range(area.box, static_cast<std::uint8_t>(z)))};
    if (area.outline) zoom.tiles = area.outline->cover(static_cast<std::uint8_t>(z));
    plan.total += zoom.tiles.count();
    plan.zooms.push_back(std::move(zoom));
    plan.fresh_tiles.emplace_back();
    plan.damaged_tiles.emplace_back();
  }
  plan.mean_tile_bytes = kDefaultTileBytes;
  plan.estimate_bytes = estimate_bytes(plan.total, plan.mean_tile_bytes);
  return plan;
}

namespace {

std::string format_limit_line(const SeedPlan& plan) {
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(plan.limit_bytes, INT64_MAX));
  return fmt::format("  layer     {} recorded + {} estimated, limit {}{}\n", format_bytes(plan.recorded.bytes),
                     format_bytes(plan.estimate_bytes), format_bytes(limit),
                     plan.exceeds_limit() ? " (EXCEEDED)" : "");
}

std::string format_requests_line(const SeedArea& a) {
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
    for (unsigned z = a.min_zoom; z <= a.max_zoom; ++z) in_box += tile_range(a.box, static_cast<std::uint8_t>(z)).count();
    const std::size_t polygons = a.outline->polygon_count();
    out += fmt::format("  outline   {} ({} polygon{}): {} of the box's {} tiles\n", a.outline->source(), polygons,
                       polygons == 1 ? "" : "s", plan.total, in_box);
  }
  out += "  zoom  columns                rows                         tiles        fresh\n";
  for (const SeedPlan::Zoom& z : plan.zooms) {
    const TileRange& r = z.tiles.bounds();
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
    out += format_limit_line(plan);
  }
  out += format_requests_line(a);
  return out;
}

// --- Reporting ---------------------------------------------------------------

std::string format_progress(const SeedCounts& c, std::uint64_t total, double seconds) {
  const std::uint64_t worked = c.fetched + c.not_found + c.failed;
  const double rate = seconds > 0 ? static_cast<double>(worked) / seconds : 0;
  const std::uint64_t left = total > c.done ? total - c.done : 0;
  const std::string eta = rate > 0 ? format_duration(static_cast<double>(left) / rate) : "?";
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
  if (!r.failures.empty()) {
    out += "  failed tiles:\n";
    for (const auto& [key, message] : r.failures) out += fmt::format("    {}: {}\n", tile_name(key), message);
    if (c.failed > r.failures.size()) out += fmt::format("    ... and {} more\n", c.failed - r.failures.size());
  }
  // A run through a server keeps no record: its next run asks again.
  const std::string_view resumes = r.through.empty() ? "running seed again resumes here"
                                                     : "running seed again asks every tile once more "
                                                       "(the nodes answer those they hold from their caches)";
  if (r.gave_up) {
    out += fmt::format("  stopped: {} tiles in a row failed, so the source looks down; {} tiles not tried ({} in "
                       "flight dropped); {}\n",
                       kMaxFailuresInARow, r.total - c.done, c.dropped, resumes);
  } else if (r.interrupted) {
    out += fmt::format("  interrupted: {} tiles in flight were dropped; {}\n", c.dropped, resumes);
  }
  return out;
}

ProgressSink progress_sink(const std::string& layer) {
  if (::isatty(2) == 1) {
    // A redrawn line; the cursor goes back to its start, so that a log line
    // written meanwhile overwrites it instead of continuing it.
    return {std::chrono::milliseconds(250), [](const std::string& line, bool final) {
              print_err(fmt::format("\r{}\x1b[K{}", line, final ? "\n" : "\r"));
            }};
  }
  return {std::chrono::seconds(10), [layer](const std::string& line, bool final) {
            if (!final) log::info(kLogTarget, fmt::format("progress: {}", line), {log::text("layer", layer)});
          }};
}

// --- The run -----------------------------------------------------------------

// Walks the plan's tiles zoom by zoom, column by column, row by row, and
// skips (and counts) those that are fresh already.
class SeedRun::Iterator {
 public:
  std::optional<TileKey> next(const SeedPlan& plan, SeedCounts& counts) {
    while (zoom_ < plan.zooms.size()) {
      const auto key = plan.zooms[zoom_].tiles.next(cursor_);
      if (!key) {
        ++zoom_;
        cursor_ = {};
        continue;
      }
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

// A fetch's outcome: bytes, not found at the source, or the error to report.
struct SeedRun::Fetched {
  std::variant<TileBytes, NotFound, Error> outcome;
};

SeedRun::SeedRun(asio::io_context& io, const LayerConfig& sources, TileStore* store, const SeedPlan& plan,
                 std::shared_ptr<HttpClient> client, std::string user_agent, Backoff backoff,
                 ProgressSink progress)
    : io_(io),
      sources_(plan.layer, sources),
      store_(store),
      plan_(plan),
      client_(std::make_shared<ObservedClient>(std::move(client), *this)),
      user_agent_(std::move(user_agent)),
      backoff_(backoff),
      progress_(std::move(progress)),
      next_(std::make_unique<Iterator>()),
      stop_timer_(io, Clock::time_point::max()),
      done_timer_(io, Clock::time_point::max()),
      progress_timer_(io) {
  result_.layer = plan.layer;
  result_.total = plan.total;
  result_.through = plan.through;
}

SeedRun::~SeedRun() = default;

void SeedRun::stop() {
  stopping_ = true;
  // Expired for good: waits in progress end now, later ones at once.
  stop_timer_.expires_at(Clock::time_point::min());
}

void SeedRun::on_status(int status) {
  if (status != 429) return;
  const auto now = Clock::now();
  if (last_slow_down_ && now - *last_slow_down_ < kSlowDownInterval) return;
  last_slow_down_ = now;
  allowed_ = std::max<std::size_t>(1, allowed_ / 2);
  delay_ = delay_.count() == 0 ? kMinSlowDownDelay : delay_ * 2;
  log::warn(kLogTarget,
            fmt::format("Rate limited (429) by the source: slowing down to {} requests in flight, {} ms "
                        "between requests",
                        allowed_, delay_.count()),
            {log::text("layer", plan_.layer)});
}

void SeedRun::count_source_failure(bool failed) {
  if (!failed) {
    failures_in_a_row_ = 0;
    return;
  }
  if (++failures_in_a_row_ < kMaxFailuresInARow || stopping_) return;
  result_.gave_up = true;
  log::error(kLogTarget,
             fmt::format("Stopping: {} tiles in a row failed, so the source looks down; running seed again "
                         "resumes",
                         kMaxFailuresInARow),
             {log::text("layer", plan_.layer)});
  stop();
}

void SeedRun::fail(TileKey key, std::string message) {
  ++result_.counts.failed;
  if (result_.failures.size() < kMaxListedFailures) result_.failures.emplace_back(key, std::move(message));
}

asio::awaitable<void> SeedRun::wait_for_stop() {
  (void)co_await stop_timer_.async_wait(kAsTuple);
}

asio::awaitable<SeedRun::Fetched> SeedRun::fetch(TileKey key) {
  try {
    gravlin::Fetched fetched = co_await fetch_from_sources(*client_, sources_, user_agent_, key, backoff_);
    if (fetched.has_tile()) co_return Fetched{std::move(fetched.tile)};
    if (fetched.outcome == Outcome::NotFound) co_return Fetched{NotFound{}};
    co_return Fetched{fetched.error ? std::move(*fetched.error) : Error{"no source gave the tile", {}}};
  } catch (const std::exception& e) {
    // Also how a fetch that the stop cancelled ends; the caller drops it.
    co_return Fetched{Error{e.what(), {}}};
  }
}

asio::awaitable<void> SeedRun::worker(std::size_t index) {
  asio::steady_timer pause(io_);
  std::optional<Clock::time_point> last_end;
  SeedCounts& counts = result_.counts;
  while (!stopping_ && index < allowed_) {
    if (last_end && delay_.count() > 0) {
      pause.expires_at(*last_end + delay_);
      co_await (pause.async_wait(kAsTuple) || wait_for_stop());
      if (stopping_ || index >= allowed_) break;
    }
    const auto key = next_->next(plan_, counts);
    if (!key) break;
    auto fetched = co_await (fetch(*key) || wait_for_stop());
    last_end = Clock::now();
    if (fetched.index() == 1) {
      ++counts.dropped;
      break;
    }
    auto& outcome = std::get<0>(fetched).outcome;
    const bool source_failed = std::holds_alternative<Error>(outcome);
    if (auto* bytes = std::get_if<TileBytes>(&outcome)) {
      const std::size_t size = (*bytes)->size();
      // Not raced against the stop: a store always completes, file then row.
      auto stored = store_ != nullptr ? co_await store_->store_tile(*key, std::move(*bytes)) : Result<void>{};
      if (stored) {
        ++counts.fetched;
        counts.bytes += size;
        if (plan_.is_damaged(*key)) ++counts.repaired;
      } else {
        fail(*key, fmt::format("storing failed: {}", stored.error().message));
      }
    } else if (std::holds_alternative<NotFound>(outcome)) {
      ++counts.not_found;
    } else {
      fail(*key, std::move(std::get<Error>(outcome).message));
    }
    ++counts.done;
    count_source_failure(source_failed);
  }
}

void SeedRun::finish_worker() {
  if (--running_ == 0) done_timer_.expires_at(Clock::time_point::min());
}

asio::awaitable<SeedResult> SeedRun::run() {
  started_ = Clock::now();
  delay_ = plan_.area.delay;
  allowed_ = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(plan_.to_fetch(), 1, std::min<std::uint64_t>(plan_.area.parallelism, kMaxSeedParallelism)));
  running_ = allowed_;
  for (std::size_t i = 0; i < allowed_; ++i) {
    asio::co_spawn(io_, worker(i), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::error(kLogTarget, fmt::format("seed worker failed: {}", ex.what()));
        }
      }
      finish_worker();
    });
  }
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started_).count(); };
  while (running_ > 0) {
    progress_timer_.expires_after(progress_.every);
    co_await (progress_timer_.async_wait(kAsTuple) || done_timer_.async_wait(kAsTuple));
    if (running_ > 0 && progress_.line) progress_.line(format_progress(result_.counts, plan_.total, elapsed()), false);
  }
  result_.seconds = elapsed();
  result_.interrupted = stopping_ && !result_.gave_up;
  if (progress_.line) progress_.line(format_progress(result_.counts, plan_.total, result_.seconds), true);
  co_return result_;
}

}  // namespace gravlin::cachetool
