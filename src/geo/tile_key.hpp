// The address of one tile within a layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gravlin {

// Highest zoom the server serves (the tile route accepts) and the cache tool
// works on.
inline constexpr std::uint8_t kMaxZoom = 19;

// Zoom, column and row in the XYZ scheme. A plain value; the router checks
// the ranges before a key reaches the store (z <= 19, x and y < 2^z), while
// the database reads back whatever its rows hold.
struct TileKey {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  friend bool operator==(const TileKey&, const TileKey&) = default;
};

// Hash for unordered containers keyed by TileKey.
struct TileKeyHash {
  std::size_t operator()(const TileKey& k) const noexcept {
    const std::uint64_t v = (std::uint64_t{k.x} << 32 | k.y) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(v ^ (v >> 29) ^ k.z);
  }
};

}  // namespace gravlin
