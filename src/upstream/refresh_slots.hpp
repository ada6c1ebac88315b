// Admission of background refreshes: how many refreshes of one layer's
// tiles run behind their answers at once, and never two of one tile. A
// refresh that finds no slot is dropped, not queued: the expired copy keeps
// being answered, and a later request for the tile tries again. So the
// work waiting behind answers is bounded by the limit, whatever the load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "geo/tile_key.hpp"

namespace gravlin {

// Safe to use from any thread: a mutex guards the tiles in flight and is
// held only to take or give back a slot.
class RefreshSlots {
 public:
  // A refresh admitted: its slot is given back when the Slot goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class RefreshSlots;
    Slot(RefreshSlots* slots, TileKey key) : slots_(slots), key_(key) {}
    RefreshSlots* slots_;
    TileKey key_;
  };

  // REQUIRES: limit > 0.
  explicit RefreshSlots(std::size_t limit) : limit_(limit) {}
  RefreshSlots(const RefreshSlots&) = delete;
  RefreshSlots& operator=(const RefreshSlots&) = delete;
  // REQUIRES: every Slot is gone.
  ~RefreshSlots() = default;

  // A slot for a refresh of `key`; none when `key` is already being
  // refreshed, or `limit` refreshes are (then counted in dropped()).
  // REQUIRES: the Slot goes before this RefreshSlots.
  std::optional<Slot> try_take(TileKey key);

  std::size_t limit() const { return limit_; }
  // Refreshes in flight now.
  std::size_t in_flight() const;
  // Refreshes refused for want of a slot so far (not those of a tile
  // already being refreshed).
  std::uint64_t dropped() const;

 private:
  void give_back(TileKey key);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<TileKey> in_flight_;  // guarded by mutex_; at most limit_
  std::uint64_t dropped_ = 0;       // guarded by mutex_
};

}  // namespace gravlin
