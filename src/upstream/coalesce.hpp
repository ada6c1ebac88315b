// Miss coalescing: one fetch per missing tile at a time. A request that
// misses while a fetch for the same tile is in flight waits for that fetch
// and takes its outcome instead of asking the sources again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytes.hpp"
#include "upstream/fetched.hpp"
#include "geo/tile_key.hpp"

namespace gravlin {

// The fetches in flight of one layer, by tile. Safe to use from any thread:
// a mutex guards the table and is held only to look up, insert or remove an
// entry; waiters are resumed on their own executors.
class MissCoalescer {
 public:
  MissCoalescer() = default;
  MissCoalescer(const MissCoalescer&) = delete;
  MissCoalescer& operator=(const MissCoalescer&) = delete;

  // When no fetch of `key` is in flight, runs `fetch` and answers its
  // outcome, which every request that joined meanwhile gets as well.
  // Otherwise `fetch` is dropped unstarted and this waits for the fetch in
  // flight. A fetch that ends with an exception gives its waiters a default
  // Fetched (Unavailable) and
  // rethrows to its own caller.
  boost::asio::awaitable<Fetched> run(TileKey key, boost::asio::awaitable<Fetched> fetch);

  // Number of requests waiting for the fetch of `key` (0 when none is in
  // flight).
  std::size_t waiting(TileKey key) const;

 private:
  using Waiter = std::move_only_function<void(Fetched)>;
  struct Flight {
    std::vector<Waiter> waiters;
  };

  // Removes the entry of `key` and hands `outcome` to its waiters.
  void finish(TileKey key, const Fetched& outcome);

  mutable std::mutex mutex_;
  std::unordered_map<TileKey, std::shared_ptr<Flight>, TileKeyHash> flights_;  // guarded by mutex_
};

}  // namespace gravlin
