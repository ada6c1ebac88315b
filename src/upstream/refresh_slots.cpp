/*
 * Admits refreshes under one mutex: try_take records the tile and returns a Slot, whose destructor
 * calls give_back to remove it again.
 */
#include "upstream/refresh_slots.hpp"

#include <algorithm>
#include <utility>

namespace gravlin {

// Nulling the source's pointer means only the new Slot gives the tile back.
RefreshSlots::Slot::Slot(Slot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), key_(other.key_) {}

RefreshSlots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->give_back(key_);
}

std::optional<RefreshSlots::Slot> RefreshSlots::try_take(TileKey key) {
  std::lock_guard lock(mutex_);
  // Checked before the limit, so a tile already in flight is refused without counting in dropped_.
  if (std::ranges::find(in_flight_, key) != in_flight_.end()) return std::nullopt;
  if (in_flight_.size() >= limit_) {
    ++dropped_;
    return std::nullopt;
  }
  in_flight_.push_back(key);
  return Slot(this, key);
}

std::size_t RefreshSlots::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

std::uint64_t RefreshSlots::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void RefreshSlots::give_back(TileKey key) {
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find(in_flight_, key);
  // try_take never lists a key twice, so erasing the first match frees its slot.
  if (it != in_flight_.end()) in_flight_.erase(it);
}

}  // namespace gravlin
