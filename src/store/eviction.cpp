#include "store/eviction.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "log.hpp"
#include "metrics.hpp"
#include "runtime.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> run_eviction(std::vector<EvictedLayer> layers,
                                   // Keeps the layers' counters alive.
                                   std::shared_ptr<const void> /*keep*/, std::uint64_t byte_limit,
                                   std::chrono::steady_clock::duration delay, Sleeper& sleeper) {
  for (;;) {
    // Waited even when the delay is zero: the wait yields to the other tasks
    // on this thread, which a cycle with nothing to evict never does.
    co_await sleeper.sleep_for(delay);
    for (const EvictedLayer& layer : layers) {
      std::optional<std::string> error;
      // A pass that throws (out of memory, say) is reported like a failed
      // one, and the task goes on with the next layer and the next cycle.
      try {
        auto pass = co_await layer.store->evict_lru_to_limit(byte_limit);
        if (!pass) {
          error = std::move(pass.error().message);
        } else if (LayerMetrics* m = layer.metrics) {
          m->count_eviction_pass(pass->evicted_tiles, pass->evicted_bytes, pass->recorded_bytes);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (error) {
        log::error(log::kEviction, fmt::format("Eviction error: {}", *error),
                   {log::text("layer", layer.name)});
      }
    }
  }
}

}  // namespace

std::chrono::steady_clock::duration eviction_delay(std::uint64_t secs) {
  using std::chrono::steady_clock;
  constexpr auto kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(steady_clock::duration::max()).count();
  const auto clamped = std::min(secs, static_cast<std::uint64_t>(kMaxSecs));
  return std::chrono::seconds(static_cast<std::int64_t>(clamped));
}

void spawn_eviction_task(boost::asio::any_io_executor ex, std::vector<EvictedLayer> layers,
                         std::shared_ptr<const void> keep, std::uint64_t byte_limit,
                         std::uint64_t interval_secs, Sleeper& sleeper) {
  asio::co_spawn(ex,
                 run_eviction(std::move(layers), std::move(keep), byte_limit, eviction_delay(interval_secs),
                              sleeper),
                 log_task_failure(log::kEviction, "eviction"));
}

}  // namespace gravlin
