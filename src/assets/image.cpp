/*
 * Reads, decodes, resamples and re-encodes pictures held in memory. Header reading and decoding
 * switch on the media type to a libpng, libjpeg or libwebp routine, and decoded pixels land in a
 * tightly packed Raster, which halve, resize_triangle and crop read to build new ones.
 * encode_lossless_webp turns a Raster back into file bytes. The decoders work out the decoded size
 * and compare it with max_alloc before they allocate the pixel buffer. libpng and libjpeg report
 * errors by jumping back to a setjmp point, so their callbacks store the message first and the
 * routine then returns it as an Image error.
 */
#include "assets/image.hpp"

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

namespace kestu::assets {

// Relies on the order of the enumerators: gray is 0 and gives 1 byte, gray_alpha 2, rgb 3 and rgba
// 4. png_decode uses the inverse, so reordering RasterLayout breaks both.
std::uint32_t bytes_per_pixel(RasterLayout layout) { return static_cast<std::uint32_t>(layout) + 1; }

namespace {

AssetError image_error(std::string detail) { return asset_error::Image{std::move(detail)}; }

AssetError memory_limit_error() { return image_error("the image would need more memory than allowed"); }

// ---------------------------------------------------------------------------------------
// PNG

struct PngSource {
  // A view, not a copy: the caller's bytes must outlive the reader. The offset never passes
  // bytes.size(), because the read callback checks before it advances.
  std::string_view bytes;
  std::size_t offset = 0;
};

struct PngFailure {
  std::string message;
};

// libpng calls this for its input and expects exactly the requested length, so a short remainder
// has to end in png_error and cannot be a partial read.
void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // Comparing with what is left, instead of adding offset and length, cannot overflow, since
  // offset stays within the size.
  if (source->bytes.size() - source->offset < length) png_error(png, "truncated file");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

// libpng requires that an error handler does not return. The text is copied into PngFailure before
// the jump, so png_decode can still read it at its setjmp point.
void png_on_error(png_structp png, png_const_charp message) {
  static_cast<PngFailure*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}
// An empty handler replaces the default one, which would print warnings to stderr.
void png_on_warning(png_structp, png_const_charp) {}

// Owns the libpng read state. libpng keeps the addresses of source and failure, so a reader has to
// stay where it was constructed.
struct PngReader {
  PngSource source;
  PngFailure failure;
  png_structp png = nullptr;
  png_infop info = nullptr;
  explicit PngReader(std::string_view bytes) : source{bytes} {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_on_error, png_on_warning);
    // A failed png_create_read_struct leaves info null as well, so callers need to test only info
    // to learn that both structures exist.
    if (png) info = png_create_info_struct(png);
    if (info) png_set_read_fn(png, &source, png_read_from_memory);
  }
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// The sides straight from the IHDR chunk, which must come first: nothing else is read, so a
// picture too large to accept costs no decoding at all.
std::expected<Dimensions, AssetError> png_header(std::string_view bytes) {
  // The height is the last field read and ends at index 23, so 24 bytes are enough for every
  // access below.
  if (bytes.size() < 24) return std::unexpected(image_error("truncated file"));
  // The signature takes bytes 0 to 7 and the chunk length 8 to 11, which puts the chunk type at
  // 12, the width at 16 and the height at 20.
  if (bytes.substr(12, 4) != "IHDR") return std::unexpected(image_error("IHDR: missing"));
  // PNG integers are big-endian. Going through uint8_t first keeps a byte such as 0x80 from being
  // sign-extended into the higher bits.
  auto be32 = [&](std::size_t i) {
    return std::uint32_t(std::uint8_t(bytes[i])) << 24 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[i + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[i + 3]));
  };
  std::uint32_t width = be32(16), height = be32(20);
  // PNG limits a side to 2^31 - 1, and zero is not a legal side.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
    return std::unexpected(image_error("IHDR: invalid image size"));
  return Dimensions{width, height};
}

// Asks libpng for 8-bit channels whatever the source format, checks the resulting size, and then
// lets libpng write straight into the raster through a table of row pointers.
std::expected<Raster, AssetError> png_decode(std::string_view bytes, std::uint64_t max_alloc) {
  PngReader reader(bytes);
  if (!reader.info) return std::unexpected(image_error("out of memory"));
  // Declared before the jump point: a failure unwinds to it without running destructors.
  Raster raster;
  std::vector<png_bytep> rows;
  // Any png_error in the calls below lands here a second time with a nonzero value, and the
  // message left by png_on_error becomes the result.
  if (setjmp(png_jmpbuf(reader.png))) return std::unexpected(image_error(reader.failure.message));
  png_structp png = reader.png;
  png_infop info = reader.info;
  // libpng refuses sides above one million by default. Raising its limit leaves the decision to
  // max_alloc here and to the caller's own side limit.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  int color = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  // Palette indexes become RGB triples. If the palette has transparency, the tRNS step below adds
  // a fourth channel.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  // A transparency key turns into a real alpha channel, so gray becomes gray_alpha and RGB becomes
  // RGBA.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Interlaced files store the picture in several passes. This has to be requested before
  // png_read_update_info, and png_read_image then runs the passes over the same rows.
  png_set_interlace_handling(png);
  // Applies the requested transformations to info. Without it the channel count below would still
  // describe the file and not the rows libpng is going to write.
  png_read_update_info(png, info);
  std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  std::uint32_t channels = png_get_channels(png, info);
  // Widening the first factor makes the whole product 64-bit: 10000 x 9000 with 3 channels needs
  // 270,000,000 bytes.
  std::uint64_t need = std::uint64_t{width} * height * channels;
  if (need > max_alloc) return std::unexpected(memory_limit_error());
  raster.width = width;
  raster.height = height;
  // Channel counts 1 to 4 map to the enumerators 0 to 3, the inverse of bytes_per_pixel.
  raster.layout = static_cast<RasterLayout>(channels - 1);
  raster.pixels.resize(need);
  rows.resize(height);
  // The pixel buffer must not be resized after this, as the row pointers point into it.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = raster.pixels.data() + std::size_t{y} * width * channels;
  png_read_image(png, rows.data());
  return raster;
}

// ---------------------------------------------------------------------------------------
// JPEG

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  std::string message;
};

// libjpeg expects error_exit not to return. The message is formatted while the decompressor still
// holds its parameters, then stored for the code at the setjmp point.
[[noreturn]] void jpeg_on_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  char text[JMSG_LENGTH_MAX];
  info->err->format_message(info, text);
  error->message = text;
  std::longjmp(error->jump, 1);
}
// libjpeg only warns when the data ends early or is damaged, and fills the rest of the
// picture with grey: those pixels were never in the file, so such a picture is a decoding
// failure. Other warnings (extraneous bytes between markers, an unknown JFIF revision) lose
// no pixels and stay quiet.
void jpeg_on_message(j_common_ptr info, int level) {
  // libjpeg uses level -1 for a warning about damaged data and 0 or more for trace messages.
  if (level >= 0) return;  // trace output
  switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
      jpeg_on_error(info);
    default:
      return;
  }
}

// Owns the decompressor together with the error state its callbacks use. info.err points into the
// error member, so a reader must not be moved once built.
struct JpegReader {
  jpeg_decompress_struct info{};
  JpegError error{};
  JpegReader() {
    // jpeg_std_error fills in the default handlers, so the two replacements have to come after it.
    // All of this precedes jpeg_create_decompress, which already needs a working error manager.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_on_error;
    error.manager.emit_message = jpeg_on_message;
    jpeg_create_decompress(&info);
  }
  ~JpegReader() { jpeg_destroy_decompress(&info); }
};

std::expected<Dimensions, AssetError> jpeg_header(std::string_view bytes) {
  JpegReader reader;
  // The jump point must exist before the first call that can fail, because jpeg_on_error jumps to
  // it unconditionally.
  if (setjmp(reader.error.jump)) return std::unexpected(image_error(reader.error.message));
  jpeg_mem_src(&reader.info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // TRUE makes a stream that holds only tables an error, so on return the width and height belong
  // to an actual picture.
  jpeg_read_header(&reader.info, TRUE);
  return Dimensions{reader.info.image_width, reader.info.image_height};
}

std::expected<Raster, AssetError> jpeg_decode(std::string_view bytes, std::uint64_t max_alloc) {
  JpegReader reader;
  Raster raster;
  if (setjmp(reader.error.jump)) return std::unexpected(image_error(reader.error.message));
  jpeg_decompress_struct& info = reader.info;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  bool gray = info.jpeg_color_space == JCS_GRAYSCALE;
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK)
    return std::unexpected(image_error("CMYK JPEG is not supported"));
  // The output colour space has to be chosen between reading the header and starting to
  // decompress. Colour files come out as RGB, even though most JPEGs store YCbCr.
  info.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // Uses the header's size, since no scaling is requested, so the limit is checked before
  // jpeg_start_decompress allocates its working memory.
  std::uint64_t need = std::uint64_t{info.image_width} * info.image_height * (gray ? 1 : 3);
  if (need > max_alloc) return std::unexpected(memory_limit_error());
  jpeg_start_decompress(&info);
  raster.width = info.output_width;
  raster.height = info.output_height;
  raster.layout = gray ? RasterLayout::gray : RasterLayout::rgb;
  std::size_t stride = std::size_t{raster.width} * info.output_components;
  raster.pixels.resize(stride * raster.height);
  // jpeg_read_scanlines advances output_scanline itself, so the counter both ends the loop and
  // selects the row to fill.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = raster.pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Reads on to the end-of-image marker. If the data stops before it, the resulting warning is
  // turned into a failure by jpeg_on_message, even when all rows were already produced.
  jpeg_finish_decompress(&info);
  return raster;
}

// ---------------------------------------------------------------------------------------
// WebP

std::expected<Dimensions, AssetError> webp_header(std::string_view bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height))
    return std::unexpected(image_error("invalid WebP header"));
  return Dimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Takes size and alpha from the bitstream features, allocates the exact buffer and has libwebp
// decode into it, with no second copy of the pixels.
std::expected<Raster, AssetError> webp_decode(std::string_view bytes, std::uint64_t max_alloc) {
  WebPBitstreamFeatures features;
  auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return std::unexpected(image_error("invalid WebP header"));
  Raster raster;
  raster.width = static_cast<std::uint32_t>(features.width);
  raster.height = static_cast<std::uint32_t>(features.height);
  // Pictures without alpha are kept at three bytes per pixel, which saves a quarter of the memory
  // and counts accordingly against max_alloc.
  raster.layout = features.has_alpha ? RasterLayout::rgba : RasterLayout::rgb;
  std::uint32_t channels = bytes_per_pixel(raster.layout);
  std::uint64_t need = std::uint64_t{raster.width} * raster.height * channels;
  if (need > max_alloc) return std::unexpected(memory_limit_error());
  raster.pixels.resize(need);
  std::size_t stride = std::size_t{raster.width} * channels;
  // The Into functions are given the buffer size as well as the stride. They return null on
  // damaged or truncated data, and the partly filled raster is then dropped.
  auto decoded = features.has_alpha
                     ? WebPDecodeRGBAInto(data, bytes.size(), raster.pixels.data(), raster.pixels.size(), int(stride))
                     : WebPDecodeRGBInto(data, bytes.size(), raster.pixels.data(), raster.pixels.size(), int(stride));
  if (!decoded) return std::unexpected(image_error("WebP decoding failed"));
  return raster;
}

}  // namespace

std::expected<Dimensions, AssetError> read_image_header(MediaType type, std::string_view bytes) {
  switch (type) {
    case MediaType::png:
      return png_header(bytes);
    case MediaType::jpeg:
      return jpeg_header(bytes);
    case MediaType::webp:
      return webp_header(bytes);
    default:
      return std::unexpected(image_error("not a picture"));
  }
}

std::expected<Raster, AssetError> decode_image(MediaType type, std::string_view bytes, std::uint64_t max_alloc) {
  switch (type) {
    case MediaType::png:
      return png_decode(bytes, max_alloc);
    case MediaType::jpeg:
      return jpeg_decode(bytes, max_alloc);
    case MediaType::webp:
      return webp_decode(bytes, max_alloc);
    default:
      return std::unexpected(image_error("not a picture"));
  }
}

// Walks the output in storage order with one running pointer and reads two source rows at a time.
// Repeated calls give the levels of a tile pyramid.
Raster halve(const Raster& source) {
  Raster out;
  std::uint32_t w = source.width, h = source.height, n = bytes_per_pixel(source.layout);
  // Rounds up without computing w + 1: 3 gives 2, and 1 stays 1, so a one-pixel side never
  // vanishes.
  out.width = w - w / 2;
  out.height = h - h / 2;
  out.layout = source.layout;
  out.pixels.resize(std::size_t{out.width} * out.height * n);
  const std::uint8_t* in = source.pixels.data();
  std::size_t stride = std::size_t{w} * n;
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* top = in + stride * (2 * y);
    // On an odd height the last block has no second row, so the index is clamped: with h = 3 and y
    // = 1, row 3 becomes row 2.
    const std::uint8_t* bottom = in + stride * std::min(2 * y + 1, h - 1);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::size_t left = std::size_t{2 * x} * n, right = std::size_t{std::min(2 * x + 1, w - 1)} * n;
      for (std::uint32_t c = 0; c < n; ++c) {
        // The largest sum is 4 * 255 + 2 = 1022, and 1022 / 4 = 255 still fits a byte. For 0, 10,
        // 30 and 40 the sum is 82 and the result 20.
        unsigned sum = top[left + c] + top[right + c] + bottom[left + c] + bottom[right + c] + 2;
        *dst++ = static_cast<std::uint8_t>(sum / 4);
      }
    }
  }
  return out;
}

// The tighter side sets the ratio. It can exceed 1, so a smaller picture is enlarged: 200x100 in
// 256 gives 256x128. Both sides must be nonzero, because they are divisors.
Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
  double ratio = std::min(double(bound) / width, double(bound) / height);
  auto side = [&](std::uint32_t v) {
    // A thin picture would otherwise round to nothing: 10000x1 in 256 gives a height of 0.0256,
    // which rounds to 0 and is raised to 1.
    return static_cast<std::uint32_t>(std::max(1.0, std::round(double(v) * ratio)));
  };
  return {side(width), side(height)};
}

namespace {

// Source taps and weights of a triangle filter along one axis; the filter widens with the
// scale when shrinking, so every source pixel contributes.
struct Taps {
  std::vector<std::uint32_t> first;  // per output
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count weights per output, normalised
  std::vector<std::size_t> offset;
};

Taps triangle_taps(std::uint32_t in_size, std::uint32_t out_size) {
  Taps taps;
  double scale = double(in_size) / out_size;
  // When enlarging, the scale is below 1, and the minimum of 1 keeps the filter wide enough to
  // blend neighbouring source pixels.
  double support = std::max(1.0, scale);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    // Pixel i covers i to i + 1 and has its centre at i + 0.5. From 4 pixels to 2, output 0 has
    // its centre at 1 and support 2, so it takes pixels 0, 1 and 2 with raw weights 0.75, 0.75 and
    // 0.25.
    double centre = (o + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    // Near the edges the filter reaches outside the picture. Those positions are cut off, and the
    // normalisation below shares their weight among the rest.
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in_size);
    taps.first.push_back(static_cast<std::uint32_t>(lo));
    taps.offset.push_back(taps.weights.size());
    double total = 0;
    std::size_t start = taps.weights.size();
    for (std::int64_t i = lo; i < hi; ++i) {
      double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / support));
      taps.weights.push_back(static_cast<float>(w));
      total += w;
    }
    if (total <= 0) {  // cannot happen with support >= 1, kept for safety of the division
      taps.weights.resize(start);
      taps.weights.push_back(1.0f);
      taps.first.back() = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in_size - 1));
      total = 1;
    }
    // Weights that sum to 1 keep a flat area at its value, also at the edges. In the example above
    // the total is 1.75, giving about 0.43, 0.43 and 0.14.
    for (std::size_t i = start; i < taps.weights.size(); ++i) taps.weights[i] = float(taps.weights[i] / total);
    taps.count.push_back(static_cast<std::uint32_t>(taps.weights.size() - start));
  }
  return taps;
}

}  // namespace

// Filters each axis separately, which costs the sum of the two tap counts per sample and not their
// product. The tap tables are computed once and shared by all rows or columns.
Raster resize_triangle(const Raster& source, std::uint32_t width, std::uint32_t height) {
  std::uint32_t n = bytes_per_pixel(source.layout);
  Taps across = triangle_taps(source.width, width);
  Taps down = triangle_taps(source.height, height);
  // Horizontal pass into floats, then vertical pass into bytes.
  std::vector<float> middle(std::size_t{width} * source.height * n);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* row = source.pixels.data() + std::size_t{y} * source.width * n;
    float* out = middle.data() + std::size_t{y} * width * n;
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < n; ++c) {
        float sum = 0;
        for (std::uint32_t k = 0; k < across.count[x]; ++k)
          sum += across.weights[across.offset[x] + k] * row[std::size_t{across.first[x] + k} * n + c];
        out[std::size_t{x} * n + c] = sum;
      }
  }
  Raster out;
  out.width = width;
  out.height = height;
  out.layout = source.layout;
  out.pixels.resize(std::size_t{width} * height * n);
  std::size_t stride = std::size_t{width} * n;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::size_t i = 0; i < stride; ++i) {
      float sum = 0;
      // A vertical neighbour lies one full output row away in middle, so the tap index is
      // multiplied by the stride.
      for (std::uint32_t k = 0; k < down.count[y]; ++k)
        sum += down.weights[down.offset[y] + k] * middle[std::size_t{down.first[y] + k} * stride + i];
      // The weights are not negative and sum to about 1, so the clamp only catches small float
      // errors at either end of the byte range.
      out.pixels[std::size_t{y} * stride + i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  return out;
}

// The caller must keep the rectangle inside the source: x + width and y + height may not exceed
// its sides. Rows are copied one by one because the source stride is usually longer than the
// result's.
Raster crop(const Raster& source, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  std::uint32_t n = bytes_per_pixel(source.layout);
  Raster out;
  out.width = width;
  out.height = height;
  out.layout = source.layout;
  out.pixels.resize(std::size_t{width} * height * n);
  for (std::uint32_t row = 0; row < height; ++row)
    std::memcpy(out.pixels.data() + std::size_t{row} * width * n,
                source.pixels.data() + (std::size_t{y + row} * source.width + x) * n, std::size_t{width} * n);
  return out;
}

std::expected<std::string, AssetError> encode_lossless_webp(const Raster& raster) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(image_error("WebP encoder version mismatch"));
  config.lossless = 1;
  config.exact = 1;  // keep the colour under fully transparent pixels
  // The method trades encoding time for file size, from 0 (fastest) to 6. In lossless mode it does
  // not change the pixels.
  config.method = 4;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(image_error("WebP encoder version mismatch"));
  // Must be set before the import, so that the pixels are stored as ARGB. The YUV form would
  // already lose colour precision.
  picture.use_argb = 1;
  picture.width = int(raster.width);
  picture.height = int(raster.height);
  // Frees the imported pixels on every return from here on. It is created after WebPPictureInit,
  // so it never sees an uninitialised picture.
  struct PictureGuard {
    WebPPicture* picture;
    ~PictureGuard() { WebPPictureFree(picture); }
  } guard{&picture};

  // WebP stores colour pixels: gray layouts are spread to equal channels.
  std::uint32_t n = bytes_per_pixel(raster.layout);
  int imported = 0;
  if (raster.layout == RasterLayout::rgb) {
    imported = WebPPictureImportRGB(&picture, raster.pixels.data(), int(raster.width * 3));
  } else if (raster.layout == RasterLayout::rgba) {
    imported = WebPPictureImportRGBA(&picture, raster.pixels.data(), int(raster.width * 4));
  } else {
    std::vector<std::uint8_t> rgba(std::size_t{raster.width} * raster.height * 4);
    for (std::size_t i = 0, pixels = std::size_t{raster.width} * raster.height; i < pixels; ++i) {
      std::uint8_t gray = raster.pixels[i * n];
      rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = gray;
      // With two bytes per pixel the second one is the alpha; plain gray is opaque. A gray_alpha
      // pixel of 128, 64 becomes 128, 128, 128, 64.
      rgba[4 * i + 3] = n == 2 ? raster.pixels[i * n + 1] : 255;
    }
    imported = WebPPictureImportRGBA(&picture, rgba.data(), int(raster.width * 4));
  }
  if (!imported) return std::unexpected(image_error("out of memory"));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // WebPEncode hands its output to this callback in pieces, and WebPMemoryWrite appends them to
  // the writer found through custom_ptr.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  int ok = WebPEncode(&config, &picture);
  // Copied before the clear, which releases the buffer. The result is tested only afterwards, so
  // the buffer is released on failure too.
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) return std::unexpected(image_error(fmt::format("WebP encoding failed (code {})", int(picture.error_code))));
  return out;
}

}  // namespace kestu::assets
