/*
 * Builds the shared server state at start-up and runs the periodic access-time flush. create()
 * walks the configured layers once, giving each its own directory, database and TileStore, and
 * wraps them with options taken from the configuration into Layers held in an immutable map.
 * AppState keeps that map, the config and the optional counters. evicted_layers() and find_layer()
 * only read the map later. The flush task loops over the same map, ending each store's idle read
 * and then flushing its access times.
 */
#include "server/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "metrics.hpp"
#include "runtime.hpp"
#include "util/fs.hpp"

namespace gravlin {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// A longer down time is as good as forever, and far from the steady clock's
// end.
constexpr std::uint64_t kMaxSourceDownSecs = std::uint64_t{100} * 365 * kSecondsPerDay;

}  // namespace

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client) {
  std::shared_ptr<Metrics> metrics;
  if (config->metrics_bind_addr) {
    std::vector<std::string> names;
    for (const auto& [name, layer_config] : config->layers) names.push_back(name);
    // The counters are built for all layer names before any layer, so each Layer can take its own
    // entry through metrics->layer(name). Without metrics_bind_addr every layer gets null.
    metrics = std::make_shared<Metrics>(names, byte_limit_from_gb(config->max_cache_size_gb));
  }
  // An unset source_down_secs means zero. Larger values are capped before the cast to signed
  // seconds so it cannot overflow: a value of 2^63 becomes 3153600000 (100 × 365 × 86400).
  const std::chrono::seconds down_for(
      static_cast<std::int64_t>(std::min<std::uint64_t>(config->source_down_secs.value_or(0),
                                                        kMaxSourceDownSecs)));
  auto layers = std::make_shared<LayerMap>();
  // Widened to 64 bits before multiplying: 30 days gives 2592000 seconds.
  const std::int64_t ttl_secs = std::int64_t{config->tile_ttl_days} * kSecondsPerDay;
  for (const auto& [name, layer_config] : config->layers) {
    std::string layer_dir = config->layer_cache_dir(name);
    // The directory is made before the database is opened. On a failure the function returns at
    // once, and the layers already built are released when `layers` goes out of scope.
    if (auto made = create_dir_all(layer_dir); !made) return pass_error(made);
    auto db = db::open_db(config->layer_db_path(name));
    if (!db) return pass_error(db);
    auto store = std::make_shared<TileStore>(std::move(*db), std::move(layer_dir), ttl_secs);
    // When refresh_in_background is off, the background refresh count is zero whatever
    // background_refresh_limit says.
    Layer::Options options{.source_down_for = down_for,
                           .metrics = metrics ? metrics->layer(name) : nullptr,
                           .coalesce_misses = config->coalesce_misses,
                           .fetch = {.client = client, .user_agent = config->user_agent},
                           .conditional_refresh = config->conditional_refresh,
                           .keep_validators = config->client_validators,
                           .background_refreshes = config->refresh_in_background
                                                       ? config->background_refresh_limit
                                                       : 0u};
    layers->emplace(name, std::make_shared<const Layer>(name, std::move(store), layer_config, std::move(options)));
    log::info(log::kCache, fmt::format("Layer '{}': upstream={}", name, layer_config.upstream_url));
  }
  return AppState{std::move(layers), std::move(config), std::move(metrics)};
}

std::vector<EvictedLayer> AppState::evicted_layers() const {
  std::vector<EvictedLayer> out;
  out.reserve(layers->size());
  // Each entry shares the layer's store and counters pointers, so eviction works on the same
  // objects the request path uses.
  for (const auto& [name, layer] : *layers) out.push_back({name, layer->store, layer->metrics});
  return out;
}

const Layer* AppState::find_layer(std::string_view name) const {
  const auto it = layers->find(name);
  return it == layers->end() ? nullptr : it->second.get();
}

namespace {

asio::awaitable<void> flush_access_times_forever(std::shared_ptr<const LayerMap> layers,
                                                 Sleeper& sleeper) {
  for (;;) {
    // The task sleeps first, so the first flush comes one interval after it starts.
    co_await sleeper.sleep_for(kAccessFlushInterval);
    for (const auto& [name, layer] : *layers) {
      // Layers are handled one after another, each flush awaited before the next layer starts, and
      // the flush result is discarded.
      layer->store->end_idle_read();
      (void)co_await layer->store->flush_access_times();
    }
  }
}

}  // namespace

void spawn_access_flush_task(asio::any_io_executor ex, std::shared_ptr<const LayerMap> layers,
                             Sleeper& sleeper) {
  // The task's completion goes to the handler from log_task_failure, labelled "access time flush"
  // under the cache target.
  asio::co_spawn(ex, flush_access_times_forever(std::move(layers), sleeper),
                 log_task_failure(log::kCache, "access time flush"));
}

}  // namespace gravlin
