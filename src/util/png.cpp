/*
 * Encodes a palette image to PNG in memory through libpng's simplified API. It calls the writer
 * twice: once to learn the size, then once to fill a buffer of that size.
 */
#include "util/png.hpp"

#include <png.h>

#include <cstring>

namespace gravlin {

Result<std::string> encode_indexed_png(std::uint32_t width, std::uint32_t height,
                                       std::span<const Rgba> palette,
                                       std::span<const std::uint8_t> pixels) {
  static_assert(sizeof(Rgba) == 4, "palette entries are handed to libpng as RGBA bytes");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA_COLORMAP;
  image.colormap_entries = static_cast<png_uint_32>(palette.size());

  // First the size, then the bytes.
  png_alloc_size_t size = 0;
  // Each row is `width` index bytes. A null `out` only measures, setting `size`.
  auto write = [&](void* out) {
    return png_image_write_to_memory(&image, out, &size, /*convert_to_8_bit=*/0, pixels.data(),
                                     static_cast<png_int_32>(width), palette.data());
  };
  if (write(nullptr) == 0) {
    Error e{std::string("png: ") + image.message, {}};
    // Frees what libpng kept after the failed call, once its message has been copied.
    png_image_free(&image);
    return std::unexpected(std::move(e));
  }
  std::string out(size, '\0');
  if (write(out.data()) == 0) {
    Error e{std::string("png: ") + image.message, {}};
    png_image_free(&image);
    return std::unexpected(std::move(e));
  }
  // The second call stores in `size` the bytes it actually wrote.
  out.resize(size);
  return out;
}

}  // namespace gravlin
