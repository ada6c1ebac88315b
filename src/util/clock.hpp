// The clock of every time stamp in the tile store: whole seconds since the
// Unix epoch. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace gravlin {

// Seconds since the epoch of `t`, fraction dropped; 0 for a time before the
// epoch.
inline std::int64_t secs_since_epoch(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// Now, by the system clock, as secs_since_epoch counts it.
inline std::int64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

}  // namespace gravlin
