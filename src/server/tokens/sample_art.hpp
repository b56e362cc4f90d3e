#pragma once
// Small real files for the token library's tests: a one-pixel WebP picture of a chosen colour
// (each colour different bytes, so a different asset) and a minimal binary glTF model.

#include <cstdint>
#include <string>

#include "assets/image.hpp"

namespace kestu::server::testing {

inline std::string one_pixel_webp(std::uint8_t red) {
  assets::Raster raster{{red, 0x40, 0x80, 0xFF}, 1, 1, assets::RasterLayout::rgba};
  auto encoded = assets::encode_lossless_webp(raster);
  return encoded ? *encoded : std::string();
}

// "glTF", version 2, the total length, and no chunks.
inline std::string empty_glb() { return std::string("glTF\x02\0\0\0\x0C\0\0\0", 12); }

}  // namespace kestu::server::testing
