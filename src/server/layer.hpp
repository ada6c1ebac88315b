// One configured layer, whole: its name, its tile store, its sources, its
// counters and its fetches in flight. Built once at start-up
// (AppState::create) and shared, read-only, by every request of the layer
// and by the background tasks; each part guards itself, so a Layer is safe
// to use from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/cache.hpp"
#include "upstream/coalesce.hpp"
#include "upstream/refresh_slots.hpp"
#include "upstream/upstream.hpp"

namespace gravlin {

class LayerMetrics;

// A Layer made by std::make_shared lends itself to the refreshes it runs
// behind answers (weak_from_this), so that none outlives it.
struct Layer : std::enable_shared_from_this<Layer> {
  // What a layer is built with beyond its name, store and configuration.
  struct Options {
    // How long a failed source is remembered as down; zero: never.
    std::chrono::seconds source_down_for{0};
    // The layer's counters; null when metrics are off. Must outlive the
    // layer.
    LayerMetrics* metrics = nullptr;
    // Whether concurrent misses of one tile share one fetch.
    bool coalesce_misses = false;
    // The clock of the sources' down times; null: the steady clock.
    SourceHealth::Clock clock;
    // How the sources are asked; its metrics are replaced by `metrics`.
    FetchContext fetch;
    // Whether an expired tile with its primary's validators is refreshed
    // with a conditional request.
    bool conditional_refresh = false;
    // Whether the primary's validators are kept with each stored tile (for
    // conditional refreshes, and for clients' validators).
    bool keep_validators = false;
    // How many expired tiles may be refreshed behind their answers at once;
    // zero: expired tiles are refreshed before they are answered.
    std::size_t background_refreshes = 0;
  };

  // `config`: the layer's sources (upstream_url, fallback_upstream_url).
  Layer(std::string name, std::shared_ptr<TileStore> store, const LayerConfig& config, Options options);

  const std::string name;
  const std::shared_ptr<TileStore> store;
  // Primary and fallback, from the layer's configuration, and how they are
  // asked.
  const Sources sources;
  LayerMetrics* const metrics;
  // Null when misses are not coalesced.
  const std::unique_ptr<MissCoalescer> coalescer;
  // As in Options.
  const bool conditional_refresh;
  const bool keep_validators;
  // The background refreshes' slots; null when expired tiles are refreshed
  // before they are answered.
  const std::unique_ptr<RefreshSlots> refreshes;
};

}  // namespace gravlin
