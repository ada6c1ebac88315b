// The background eviction task: after each delay, one eviction pass per layer
// (LayerState::evict_lru_to_limit), forever.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>

#include "app_state.hpp"
#include "sleeper.hpp"

namespace gravlin {

// max_cache_size_gb * 1024 * 1024 * 1024 in floating point, truncated toward
// zero and saturated: NaN and values <= 0 give 0, values >= 2^64 give
// 2^64 - 1 (so an infinite size never evicts).
std::uint64_t byte_limit_from_gb(double gb);

// The timer delay for `secs`, clamped to what the steady clock can represent
// (about 292 years), so that no configured value overflows it.
std::chrono::steady_clock::duration eviction_delay(std::uint64_t secs);

// Starts the task on `ex` and returns at once; nobody waits for it and it has
// no stop signal (it ends with its executor). The byte limit comes from
// state.config->max_cache_size_gb, computed once. Each cycle begins with a
// plain delay of `interval_secs` that starts when the previous cycle ended
// (so the first pass comes one full delay after the start; 0 means no
// pause), then runs the passes of all layers one after another. A failing
// pass (an error, or an exception it threw) is logged as ERROR
// "Eviction error: <message>" with field `layer` on gravlin::eviction, and
// the next layer is handled; the task itself never ends silently.
// With state.metrics, each completed pass is counted there (tiles and bytes
// evicted, the recorded size it left).
// The task keeps its own handle on state.layers and state.metrics, and
// waits its delays through `sleeper`, which must outlive it.
void spawn_eviction_task(boost::asio::any_io_executor ex, AppState state,
                         std::uint64_t interval_secs, Sleeper& sleeper = steady_sleeper());

}  // namespace gravlin
