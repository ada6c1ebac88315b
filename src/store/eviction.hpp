// The background eviction task: after each delay, one eviction pass per layer
// (TileStore::evict_lru_to_limit), forever.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/cache.hpp"
#include "metrics.hpp"
#include "sleeper.hpp"

namespace gravlin {

// The timer delay for `secs`, clamped to what the steady clock can represent
// (about 292 years), so that no configured value overflows it.
std::chrono::steady_clock::duration eviction_delay(std::uint64_t secs);

// One layer as the eviction task sees it.
struct EvictedLayer {
  std::string name;
  std::shared_ptr<TileStore> store;
  // The layer's counters; null when metrics are off.
  LayerMetrics* metrics = nullptr;
};

// Starts the task on `ex` and returns at once; nobody waits for it and it has
// no stop signal (it ends with its executor). Each cycle begins with a plain
// delay of `interval_secs` that starts when the previous cycle ended (so the
// first pass comes one full delay after the start; 0 means no pause), then
// runs the passes of `layers` one after another, in the order given, down to
// `byte_limit` each. A failing pass (an error, or an exception it threw) is
// logged as ERROR "Eviction error: <message>" with field `layer` on
// gravlin::eviction, and the next layer is handled; the task itself never
// ends silently. Each completed pass is counted in the layer's metrics when
// it has them (tiles and bytes evicted, the recorded size it left).
// The task holds `keep` (whatever the metrics pointers point into) and
// waits its delays through `sleeper`, which must outlive it.
void spawn_eviction_task(boost::asio::any_io_executor ex, std::vector<EvictedLayer> layers,
                         std::shared_ptr<const void> keep, std::uint64_t byte_limit,
                         std::uint64_t interval_secs, Sleeper& sleeper = steady_sleeper());

}  // namespace gravlin
