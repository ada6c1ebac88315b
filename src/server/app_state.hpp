// The server's shared state: every configured layer (its store, sources,
// counters and coalescer), the configuration and the counters. Built
// once at start-up (AppState::create) and read from every thread without
// locking; nothing in it is replaced afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/cache.hpp"
#include "server/layer.hpp"
#include "config.hpp"
#include "error.hpp"
#include "store/eviction.hpp"
#include "upstream/http_client.hpp"
#include "sleeper.hpp"
#include "upstream/upstream.hpp"

namespace gravlin {

class Metrics;

// Hash and equality that let the layer map be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using LayerMap =
    std::unordered_map<std::string, std::shared_ptr<const Layer>, StringHash, std::equal_to<>>;

// The server's shared state. Copies share the same objects.
struct AppState {
  std::shared_ptr<const LayerMap> layers;
  std::shared_ptr<const Config> config;
  // The counters, when metrics_bind_addr is configured; null otherwise.
  std::shared_ptr<Metrics> metrics;

  // Creates the counters when metrics_bind_addr is configured, then for
  // each configured layer: creates its directory (with ancestors, on the
  // calling thread), opens its database, builds the Layer (its sources are
  // asked through `client` as user_agent and remember failures for
  // source_down_secs; its coalescer exists with coalesce_misses) and logs "Layer '<name>': upstream=<upstream_url>" on
  // gravlin::cache.
  // On failure returns the directory's or the database's error unchanged;
  // everything built so far is released (databases closed).
  static Result<AppState> create(std::shared_ptr<const Config> config,
                                 std::shared_ptr<HttpClient> client);

  // The layer named exactly (byte for byte) `name`, or null.
  const Layer* find_layer(std::string_view name) const;
  // Every layer's name, store and counters, in the map's order, for the
  // eviction task.
  std::vector<EvictedLayer> evicted_layers() const;
};

// How often the pending access times of every layer are written.
inline constexpr std::chrono::seconds kAccessFlushInterval{1};

// Starts the task that calls flush_access_times() on every layer once per
// kAccessFlushInterval (waited through `sleeper`, which must outlive the
// task), forever (it ends with its executor). A failed flush is dropped like
// any failed access-time write.
void spawn_access_flush_task(boost::asio::any_io_executor ex,
                             std::shared_ptr<const LayerMap> layers,
                             Sleeper& sleeper = steady_sleeper());

}  // namespace gravlin
