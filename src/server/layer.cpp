/*
 * Builds a Layer from its configuration and options. The fetch context gets the layer's metrics
 * pointer before the sources are made, and the coalescer and refresh slots are created only when
 * enabled.
 */
#include "server/layer.hpp"

#include "metrics.hpp"

namespace gravlin {
namespace {

FetchContext with_metrics(FetchContext context, LayerMetrics* metrics) {
  context.metrics = metrics;
  return context;
}

}  // namespace

// sources reads the member name, which is declared first and so is already set. keep_validators is
// forced on by conditional_refresh, because a conditional request needs stored validators.
Layer::Layer(std::string name_, std::shared_ptr<TileStore> store_, const LayerConfig& config, Options options)
    : name(std::move(name_)),
      store(std::move(store_)),
      sources(name, config, with_metrics(std::move(options.fetch), options.metrics),
              options.source_down_for, options.clock),
      metrics(options.metrics),
      coalescer(options.coalesce_misses ? std::make_unique<MissCoalescer>() : nullptr),
      conditional_refresh(options.conditional_refresh),
      keep_validators(options.keep_validators || options.conditional_refresh),
      refreshes(options.background_refreshes > 0
                    ? std::make_unique<RefreshSlots>(options.background_refreshes)
                    : nullptr) {
  if (metrics != nullptr && conditional_refresh) metrics->show_refreshes();
  // When down times are tracked, each source is first reported as up.
  if (metrics != nullptr && options.source_down_for.count() > 0) {
    metrics->set_source_up(sources.primary.role, true);
    if (sources.fallback) metrics->set_source_up(sources.fallback->role, true);
  }
}

}  // namespace gravlin
