// Decoding PNGs in tests with libpng (a real decoder, not the encoder's own
// code read backwards).
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gravlin::test {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool colormapped = false;          // a palette PNG
  std::vector<std::uint8_t> rgba;    // 4 bytes per pixel, row by row

  std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// The image as 8-bit straight RGBA; nothing when libpng rejects the bytes
// (`error` then holds its message).
inline std::optional<DecodedPng> decode_png(std::string_view bytes, std::string* error = nullptr) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    if (error) *error = image.message;
    return std::nullopt;
  }
  DecodedPng out;
  out.colormapped = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    if (error) *error = image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace gravlin::test
