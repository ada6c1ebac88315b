// The address of one tile within a layer.
#pragma once

#include <cstdint>

namespace gravlin {

// Zoom, column and row in the XYZ scheme. A plain value; the router checks
// the ranges before a key reaches the store (z <= 19, x and y < 2^z), while
// the database reads back whatever its rows hold.
struct TileKey {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  friend bool operator==(const TileKey&, const TileKey&) = default;
};

}  // namespace gravlin
