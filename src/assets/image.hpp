#pragma once
// Pictures as the store handles them: header reading, decoding into an 8-bit raster, the
// 2x2 halving of tile pyramids, the thumbnail resize and lossless WebP encoding.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "assets/meta.hpp"
#include "assets/sniff.hpp"
#include "assets/store.hpp"

namespace kestu::assets {

enum class RasterLayout : std::uint8_t { gray, gray_alpha, rgb, rgba };
std::uint32_t bytes_per_pixel(RasterLayout layout);

// Pixels row after row with no padding, 8 bits per channel.
struct Raster {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  RasterLayout layout = RasterLayout::rgba;
};

// Width and height from the header of a picture of the given (sniffed) type; nothing is decoded.
std::expected<Dimensions, AssetError> read_image_header(MediaType type, std::string_view bytes);
// The whole picture, refused with `Image` when its decoded size would pass `max_alloc`.
// 16-bit channels are scaled to 8 bits; palettes and transparency keys become channels.
std::expected<Raster, AssetError> decode_image(MediaType type, std::string_view bytes, std::uint64_t max_alloc);

// Half size, halves rounded up; each output channel is the rounded-down mean (+2)/4 of a
// 2x2 block, the last odd column or row averaged with itself.
Raster halve(const Raster& source);
// The size that fits within bound x bound keeping proportions (never below 1).
Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound);
// Triangle-filter resampling to the given size.
Raster resize_triangle(const Raster& source, std::uint32_t width, std::uint32_t height);
// The pixels of one rectangle.
Raster crop(const Raster& source, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// Lossless (VP8L) WebP in the simple container, every pixel kept exactly (transparent ones too).
std::expected<std::string, AssetError> encode_lossless_webp(const Raster& raster);

}  // namespace kestu::assets
