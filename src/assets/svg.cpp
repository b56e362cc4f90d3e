/*
 * Turns SVG text into PNG bytes in memory: librsvg parses and draws, cairo holds the pixels,
 * libpng encodes them. render_svg_png drives the path: it configures the handle, gets the size in
 * user units from document_size, and derives one scale from the longer side for pixel_side to
 * apply. The drawn surface goes through straight_rgba before encode_rgba_png, because cairo
 * premultiplies colours and PNG stores them straight.
 */
#include "assets/svg.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kestu::assets {

namespace {

constexpr double assumed_side = 100;  // a document that gives neither size nor viewBox
constexpr double dots_per_inch = 96;
constexpr std::uint32_t widest_canvas = 536'870'911;
// Text is left out: pictures come out the same whatever fonts this computer has.
constexpr std::string_view no_text_stylesheet = "text { display: none !important; }";

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

// Rounds halves away from zero into 0 ... 2^32-1, then into 1 ... size.
std::uint32_t pixel_side(float side, float scale, std::uint32_t size) {
  // A document of 1000 x 0.5 at size 512 has scale 0.512; its short side gives 0.256, rounds to 0
  // and is lifted to 1, so a thin picture keeps one row.
  float scaled = std::round(side * scale);
  std::uint32_t pixels = 0;
  // The range is checked before the cast, since converting NaN or an out-of-range float to an
  // integer is undefined. The literal below is 2^32 as a float, so smaller values fit.
  if (std::isnan(scaled) || scaled <= 0) pixels = 0;
  else if (scaled >= 4294967295.0f) pixels = std::numeric_limits<std::uint32_t>::max();
  else pixels = static_cast<std::uint32_t>(scaled);
  return std::clamp<std::uint32_t>(pixels, 1, size);
}

// The document's width and height in user units: its absolute size when it gives one, else
// its viewBox, else 100 x 100.
std::pair<double, double> document_size(RsvgHandle* handle) {
  double width = 0, height = 0;
  // Lengths such as inches are converted with the handle's dpi, so rsvg_handle_set_dpi must have
  // run before this.
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) return {width, height};
  gboolean has_viewbox = FALSE;
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
  if (has_viewbox) return {viewbox.width, viewbox.height};
  return {assumed_side, assumed_side};
}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
// Given a null flush callback, libpng may use its own, which takes the io pointer for a FILE*;
// here it is a std::string.
void png_flush_nothing(png_structp) {}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

// Cairo's premultiplied native-endian ARGB as straight-alpha RGBA rows.
std::vector<std::uint8_t> straight_rgba(cairo_surface_t* surface, std::uint32_t width, std::uint32_t height) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are found by stride, since cairo may pad them. Reading native words makes the shifts
    // below right on either byte order.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    std::uint8_t* out = rgba.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      const std::uint32_t argb = row[x];
      const std::uint32_t alpha = argb >> 24;
      const std::uint32_t channels[3] = {(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF};
      // Undoes the premultiplication: at alpha 128 a stored 64 becomes 64 * 255 / 128 + 0.5 = 128.
      // Alpha 0 is handled apart, as it would divide by zero.
      for (int c = 0; c < 3; ++c) {
        if (alpha == 255) out[c] = static_cast<std::uint8_t>(channels[c]);
        else if (alpha == 0) out[c] = 0;
        else out[c] = static_cast<std::uint8_t>(std::clamp(channels[c] * 255.0 / alpha + 0.5, 0.0, 255.0));
      }
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return rgba;
}

// IHDR, IDAT and IEND only: no gamma, colour space or text chunks.
std::optional<std::string> encode_rgba_png(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // setjmp gives 0 at first and 1 after png_fail, so later libpng errors land here and free both
  // structs. `out` is constructed earlier, so its destructor still runs.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, png_append, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t(y) * width * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::optional<std::string> render_svg_png(std::string_view svg, std::uint32_t size) {
  // With size 0 the clamp in pixel_side would have its lower bound above its upper one, which is
  // undefined.
  if (size == 0) return std::nullopt;
  // No base file: references to files resolve to nothing, data: URLs still draw.
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), nullptr));
  if (!handle) return std::nullopt;
  rsvg_handle_set_dpi(handle.get(), dots_per_inch);
  if (!rsvg_handle_set_stylesheet(handle.get(), reinterpret_cast<const guint8*>(no_text_stylesheet.data()),
                                  no_text_stylesheet.size(), nullptr))
    return std::nullopt;

  auto [width, height] = document_size(handle.get());
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // A NaN side gives way to the other one and later becomes 1 pixel; if both are NaN, the check
  // below refuses the document.
  float longer = std::isnan(w) ? h : std::isnan(h) ? w : std::max(w, h);
  if (!std::isfinite(longer) || longer <= 0) return std::nullopt;
  const float scale = static_cast<float>(size) / longer;
  const std::uint32_t pixel_width = pixel_side(w, scale, size);
  const std::uint32_t pixel_height = pixel_side(h, scale, size);
  if (pixel_width > widest_canvas) return std::nullopt;

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixel_width), static_cast<int>(pixel_height)));
  // cairo reports a failed creation through a surface in an error state, not a null pointer, so
  // the status must be asked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    std::unique_ptr<cairo_t, ContextDestroy> context(cairo_create(surface.get()));
    cairo_scale(context.get(), scale, scale);
    RsvgRectangle viewport{0, 0, width, height};
    if (!rsvg_handle_render_document(handle.get(), context.get(), &viewport, nullptr)) return std::nullopt;
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  }
  // Pending drawing must reach the pixel memory before straight_rgba reads it directly.
  cairo_surface_flush(surface.get());
  return encode_rgba_png(straight_rgba(surface.get(), pixel_width, pixel_height), pixel_width, pixel_height);
}

}  // namespace kestu::assets
