// PNG encoding with libpng (its simplified API, which keeps libpng's
// setjmp/longjmp error handling inside the library). Pure function, safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error.hpp"

namespace gravlin {

// One palette entry: 8-bit sRGB colour and straight (not premultiplied)
// alpha.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
};

// An 8-bit palette PNG of width x height pixels; `pixels` holds one palette
// index per pixel, row by row from the top. Alpha below 255 is written as
// the palette's transparency (tRNS). The error carries libpng's message
// (out of memory, a size it refuses).
// REQUIRES: width, height >= 1; 1 <= palette.size() <= 256;
// pixels.size() == width * height; every index < palette.size().
Result<std::string> encode_indexed_png(std::uint32_t width, std::uint32_t height,
                                       std::span<const Rgba> palette,
                                       std::span<const std::uint8_t> pixels);

}  // namespace gravlin
