#include "store/access_times.hpp"

#include <algorithm>

namespace gravlin {

void AccessTimes::record(TileKey key, std::int64_t second) {
  std::lock_guard lock(mutex_);
  auto& latest = pending_[key];
  latest = std::max(latest, second);
}

AccessTimes::Batch AccessTimes::take() {
  std::lock_guard lock(mutex_);
  Batch out(pending_.begin(), pending_.end());
  pending_.clear();
  return out;
}

}  // namespace gravlin
