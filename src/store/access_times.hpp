// The access times of a layer's fresh hits, gathered between writes: a hit
// only records its tile and second here, and a task writes them all in one
// transaction now and then (TileStore::flush_access_times).
//
// Thread-safety: every member is safe to call from any thread; a mutex,
// held only to touch the table, guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geo/tile_key.hpp"

namespace gravlin {

class AccessTimes {
 public:
  using Batch = std::vector<std::pair<TileKey, std::int64_t>>;

  // Records a hit on `key` at `second`; a tile keeps its latest second.
  void record(TileKey key, std::int64_t second);

  // Every recorded tile with its second, in no order; the table is empty
  // afterwards.
  Batch take();

 private:
  std::mutex mutex_;
  std::unordered_map<TileKey, std::int64_t, TileKeyHash> pending_;  // guarded by mutex_
};

}  // namespace gravlin
