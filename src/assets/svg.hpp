#pragma once
// SVG pictures met on import become PNG files before they reach the store, which takes no
// vector formats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::assets {

// Rasterises an SVG document onto a transparent canvas whose longer side has `size` pixels
// and encodes it as 8-bit RGBA PNG. Nothing when the document cannot be parsed, has no
// usable size, or cannot be drawn or encoded. Loads no files (data: URLs only), draws no
// text, and blocks its thread for the whole rendering.
std::optional<std::string> render_svg_png(std::string_view svg, std::uint32_t size);

}  // namespace kestu::assets
