// SVG documents of any shape: rendering either gives nothing or a PNG whose longer side has
// the requested pixels.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/image.hpp"
#include "assets/svg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t side = 64;
  auto png = kestu::assets::render_svg_png(std::string_view(reinterpret_cast<const char*>(data), size), side);
  if (!png) return 0;
  auto header = kestu::assets::read_image_header(kestu::assets::MediaType::png, *png);
  if (!header || std::max(header->width, header->height) != side) __builtin_trap();
  return 0;
}
