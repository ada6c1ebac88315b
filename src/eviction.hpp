// The background eviction task: after each delay, one pass per layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>

#include "cache.hpp"

namespace gravlin {

// max_cache_size_gb * 2^30, truncated and saturated to [0, 2^64 - 1]
// (NaN and negative values give 0).
std::uint64_t byte_limit_from_gb(double gb);

// Starts the task on `ex` and returns at once; the task runs forever.
void spawn_eviction_task(boost::asio::any_io_executor ex, AppState state,
                         std::uint64_t interval_secs);

}  // namespace gravlin
