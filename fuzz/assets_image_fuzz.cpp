// Decoding arbitrary bytes as whatever picture they sniff as, under a small allocation limit:
// a decoded raster always holds exactly width x height pixels of its layout and stays within
// the limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/image.hpp"
#include "assets/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t limit = 64 << 20;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto type = kestu::assets::media_type_from_kind(kestu::assets::sniff_kind(bytes));
  if (!type || !kestu::assets::is_picture(*type)) return 0;
  auto raster = kestu::assets::decode_image(*type, bytes, limit);
  if (!raster) return 0;
  const std::uint64_t expected =
      std::uint64_t(raster->width) * raster->height * kestu::assets::bytes_per_pixel(raster->layout);
  if (raster->pixels.size() != expected || expected > limit) __builtin_trap();
  return 0;
}
