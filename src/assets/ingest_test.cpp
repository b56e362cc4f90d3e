/*
 * Tests the ingest path end to end against real folders and real image files. Small writers build
 * PNG and JPEG input from a computed pattern, store_asset stores it in a temporary store, and the
 * resulting files are read back, checked at byte level and decoded with libwebp for comparison.
 * Other tests call name cleaning and the size arithmetic directly. The failure cases check the
 * kind of error and also that no record is left behind.
 */
#include "assets/ingest.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace kestu::assets {
namespace {

namespace fs = std::filesystem;

// A store in a folder of its own, removed again at the end of the test. The process id separates
// test programs running at the same time, and the counter separates stores within one process.
struct TempStore {
  fs::path path;
  AssetStore store;
  TempStore() {
    path = fs::temp_directory_path() / fmt::format("kestu-ingest-{}-{}", ::getpid(), counter++);
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path);
    store = *AssetStore::open(path);
  }
  ~TempStore() { fs::remove_all(path); }
  static inline int counter = 0;
};

using test_support::read_file;

// The write callback for libpng, which collects the file in the string passed as its io pointer.
void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// A PNG written by libpng; `sample(x, y, channel)` gives each sample (up to 16 bits).
std::string make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                     const std::function<unsigned(std::uint32_t, std::uint32_t, int)>& sample) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_png_bytes, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The lowest compression level keeps the large test pictures quick to write. The pixels are the
  // same at any level.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  int channels = color_type == PNG_COLOR_TYPE_GRAY         ? 1
                 : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                 : color_type == PNG_COLOR_TYPE_RGB        ? 3
                                                           : 4;
  // Holds for depths 8 and 16 only, as smaller depths would give 0 bytes per sample.
  int sample_bytes = bit_depth / 8;
  std::vector<png_byte> row(std::size_t{width} * channels * sample_bytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        unsigned v = sample(x, y, c);
        std::size_t at = (std::size_t{x} * channels + c) * sample_bytes;
        if (sample_bytes == 2) {
          // PNG stores 16-bit samples with the high byte first.
          row[at] = png_byte(v >> 8);
          row[at + 1] = png_byte(v & 0xFF);
        } else {
          row[at] = png_byte(v);
        }
      }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Gives neighbouring pixels and channels different values, so swapped channels or a tile shifted
// by one pixel show up. For x, y and c all 1 it is 7 + 13 + 101 = 121.
unsigned pattern(std::uint32_t x, std::uint32_t y, int c) { return (x * 7 + y * 13 + unsigned(c) * 101) & 0xFF; }

// A baseline RGB JPEG written by libjpeg.
std::string make_jpeg(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  // Starting from a null buffer, jpeg_mem_dest allocates one itself and leaves it to the caller,
  // hence the free after the copy below.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Picks its settings from in_color_space, so the input format has to be filled in first. The
  // quality is applied on top of the defaults.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(std::size_t{width} * 3);
  while (info.next_scanline < height) {
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<unsigned char>(pattern(x, info.next_scanline, c));
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
// Always expands to four channels, so one layout serves every comparison. A failed decode is
// recorded as a test failure and returns an empty pixel list.
Decoded decode_webp(const std::string& bytes) {
  Decoded d;
  std::uint8_t* pixels =
      WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &d.width, &d.height);
  EXPECT_NE(pixels, nullptr);
  if (pixels) d.rgba.assign(pixels, pixels + std::size_t(d.width) * d.height * 4);
  WebPFree(pixels);
  return d;
}

// Plain lossless WebP: RIFF, WEBP, one VP8L chunk and nothing else.
void expect_plain_vp8l(const std::string& bytes) {
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WEBPVP8L");
  // RIFF sizes are little-endian, unlike the PNG fields read in image.cpp.
  auto le32 = [&](std::size_t i) {
    return std::uint32_t(std::uint8_t(bytes[i])) | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[i + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 3])) << 24;
  };
  // Chunks are padded to an even length, and the padding is not part of the chunk's own size. For
  // a payload of 101 the RIFF size is 101 + 1 + 12 = 114 and the file has 20 + 102 = 122 bytes.
  std::uint32_t payload = le32(16);
  EXPECT_EQ(le32(4), payload + (payload & 1) + 12);
  EXPECT_EQ(bytes.size(), 20 + payload + (payload & 1));
}

// Covers both kinds of slash, a name that ends in one, names of nothing but spaces and the length
// limit.
TEST(CleanAssetName, Table) {
  struct Case {
    std::string name, cleaned;
  };
  const Case cases[] = {
      {"C:\\maps\\cave.png", "cave.png"},
      {"maps/cave.png", "cave.png"},
      {"maps/", ""},
      {"     ", ""},
      {"\xE3\x80\x80 map.png\xC2\xA0\t", "map.png"},  // ideographic and no-break spaces
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(300, '\xC3') + "", std::string(255, '\xC3')},  // stray bytes count one each
  };
  for (const Case& c : cases) EXPECT_EQ(clean_asset_name(c.name), c.cleaned) << c.name;
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // é
  // The limit counts characters and not bytes, so 255 two-byte letters remain as 510 bytes.
  EXPECT_EQ(clean_asset_name(accents).size(), 255u * 2);
}

TEST(ImageGeometry, FittedSizesAndHalving) {
  struct Case {
    std::uint32_t w, h, fw, fh;
  };
  // In order: a picture enlarged to the bound, a height of 2.56 rounded to 3, a height raised to
  // 1, and one where the taller side decides, with 300 * 256 / 301 = 255.1.
  for (Case c : {Case{200, 100, 256, 128}, Case{1000, 10, 256, 3}, Case{10000, 1, 256, 1}, Case{300, 301, 255, 256}})
    EXPECT_EQ(fitted_size(c.w, c.h, 256), (Dimensions{c.fw, c.fh})) << c.w << "x" << c.h;

  // 3x3 gray: the last odd column and row are averaged with themselves.
  Raster gray{{0, 10, 20, 30, 40, 50, 60, 70, 81}, 3, 3, RasterLayout::gray};
  Raster half = halve(gray);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 2u);
  // The four blocks work out to 20, 35, 65 and 81. The last one is the corner pixel taken four
  // times.
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{(0 + 10 + 30 + 40 + 2) / 4, (20 + 20 + 50 + 50 + 2) / 4,
                                                    (60 + 70 + 60 + 70 + 2) / 4, (81 * 4 + 2) / 4}));
}

TEST(StoreAsset, ThumbnailsArePlainLosslessWebpOfTheFittedSize) {
  TempStore t;
  struct Case {
    std::uint32_t w, h;
    int color;
    std::uint32_t tw, th;
  };
  // The first fits the bound and keeps its size, the second is scaled by 0.256, and the third
  // passes through a tile pyramid before its thumbnail is made.
  const Case cases[] = {{200, 100, PNG_COLOR_TYPE_RGB, 200, 100},
                        {1000, 10, PNG_COLOR_TYPE_RGB_ALPHA, 256, 3},
                        {10000, 1, PNG_COLOR_TYPE_GRAY, 256, 1}};
  for (const Case& c : cases) {
    auto meta = store_asset(t.store, make_png(c.w, c.h, c.color, 8, pattern), "pic.png");
    ASSERT_TRUE(meta) << describe_asset_error(meta.error());
    // The record holds the size of the original, even where the raster was shrunk on the way to
    // the thumbnail.
    EXPECT_EQ(meta->width, c.w);
    EXPECT_EQ(meta->height, c.h);
    ASSERT_EQ(meta->thumbnail, "thumbs/" + hash_hex(meta->hash) + ".webp");
    std::string thumb = read_file(t.path / *meta->thumbnail);
    expect_plain_vp8l(thumb);
    Decoded d = decode_webp(thumb);
    EXPECT_EQ(d.width, int(c.tw));
    EXPECT_EQ(d.height, int(c.th));
    // These cases are wider than they are tall, so the width alone decides whether the tile
    // threshold is passed.
    EXPECT_EQ(meta->tiles.has_value(), c.w > 8192);
  }
}

TEST(StoreAsset, SixteenBitGrayAlphaIsScaledAndKeepsItsAlpha) {
  TempStore t;
  // Channel 0 is the gray value and channel 1 the alpha. Scaling to 8 bits turns 0xFFFF into 255,
  // 0x8080 into 128 and 0x4040 into 64.
  auto sample = [](std::uint32_t x, std::uint32_t, int c) { return c == 0 ? (x == 0 ? 0xFFFFu : 0x8080u) : 0x4040u; };
  auto meta = store_asset(t.store, make_png(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, sample), "g.png");
  ASSERT_TRUE(meta) << describe_asset_error(meta.error());
  Decoded d = decode_webp(read_file(t.path / *meta->thumbnail));
  // Two pixels are far below the thumbnail bound, so no resampling takes place and the values can
  // be compared exactly. Each gray value appears in all three colour channels.
  EXPECT_EQ(d.rgba, (std::vector<std::uint8_t>{255, 255, 255, 64, 128, 128, 128, 64}));
}

TEST(StoreAsset, SidesPastTheLimitAreRefusedFromTheHeaderAlone) {
  TempStore t;
  // The header of a 32769 x 1 picture and no pixel data: decoding would fail differently.
  std::string header_only = make_png(32769, 1, PNG_COLOR_TYPE_GRAY, 8, pattern);
  // The signature has 8 bytes. The IHDR chunk has 25: length and type of 4 each, 13 of data and 4
  // of checksum.
  header_only.resize(33);  // signature + IHDR
  auto refused = store_asset(t.store, header_only, "wide.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe_asset_error(refused.error()), "image is 32769x1 px, which exceeds the 32768 px per-side limit");
  EXPECT_EQ(asset_error_status(refused.error()), 422);
  // A refused picture leaves no metadata record.
  EXPECT_TRUE(fs::is_empty(t.path / "meta"));

  // Twenty bytes still begin like a PNG but end before the height field, so the failure is an
  // image error and not an unsupported type.
  auto broken = store_asset(t.store, header_only.substr(0, 20), "cut.png");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<asset_error::Image>(broken.error()));

  // With no bytes there is no type to recognise, so this stops at the type check.
  auto empty = store_asset(t.store, "", "nothing");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(std::holds_alternative<asset_error::UnsupportedType>(empty.error()));

  // The copy lets one limit change while t.store keeps its own. The length is tested before
  // anything else, so the content of the five bytes plays no part.
  AssetStore small = t.store;
  small.max_bytes = 4;
  auto large = store_asset(small, "OggS!", "a.ogg");
  ASSERT_FALSE(large);
  EXPECT_EQ(describe_asset_error(large.error()), "asset is 5 bytes, which exceeds the 4 byte limit");
}

// A picture cut off partway is refused, however far its decoder gets: a JPEG decoder warns
// and fills the missing rows with grey, where PNG and WebP decoders fail outright.
TEST(StoreAsset, PicturesCutOffPartwayAreRefused) {
  Raster raster{{}, 160, 120, RasterLayout::rgb};
  for (std::uint32_t y = 0; y < raster.height; ++y)
    for (std::uint32_t x = 0; x < raster.width; ++x)
      for (int c = 0; c < 3; ++c) raster.pixels.push_back(static_cast<std::uint8_t>(pattern(x, y, c)));
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut.jpg", make_jpeg(160, 120)},
      {"cut.png", make_png(160, 120, PNG_COLOR_TYPE_RGB, 8, pattern)},
      {"cut.webp", encode_lossless_webp(raster).value()},
  };
  for (const Case& c : cases) {
    // A fresh store for each format keeps the cases independent of one another.
    TempStore t;
    ASSERT_TRUE(store_asset(t.store, c.bytes, c.name)) << c.name;  // whole, it is fine
    // Keeping 60 percent leaves the header whole, so the refusal has to come from decoding. The
    // cut bytes also hash differently, so the record of the whole picture is not found for them.
    const std::string cut = c.bytes.substr(0, c.bytes.size() * 6 / 10);
    auto refused = store_asset(t.store, cut, c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(std::holds_alternative<asset_error::Image>(refused.error())) << c.name << ": " << describe_asset_error(refused.error());
    EXPECT_EQ(asset_error_status(refused.error()), 422) << c.name;
    // The cut bytes must not have gained a record under their own hash.
    EXPECT_FALSE(fs::exists(t.store.meta_path(sha256_of(cut)))) << c.name;
  }
}

// A one-row strip and a large picture whose edge tiles are cut on both axes: every tile of
// every level decodes exactly to its crop of that level.
TEST(StoreAsset, TilePyramidTilesDecodeToTheirCrops) {
  struct Case {
    std::uint32_t width, height;
    std::vector<TileLevel> levels;
  };
  // Sides halve rounding up: 8193, 4097, 2049, 1025. With 2048-pixel tiles that makes 5, 3, 2 and
  // 1 columns, and the level with a single tile is the last.
  const Case cases[] = {
      {8193, 3, {{0, 8193, 3, 5, 1}, {1, 4097, 2, 3, 1}, {2, 2049, 1, 2, 1}, {3, 1025, 1, 1, 1}}},
      {10000, 9000, {{0, 10000, 9000, 5, 5}, {1, 5000, 4500, 3, 3}, {2, 2500, 2250, 2, 2}, {3, 1250, 1125, 1, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", k.width, k.height));
    TempStore t;
    std::string png = make_png(k.width, k.height, PNG_COLOR_TYPE_RGB, 8, pattern);
    auto meta = store_asset(t.store, png, "map.png");
    ASSERT_TRUE(meta) << describe_asset_error(meta.error());
    ASSERT_TRUE(meta->tiles);
    EXPECT_EQ(meta->tiles->levels, k.levels);
    // The manifest holds what the record holds.
    EXPECT_EQ(read_file(t.store.tile_dir_path(meta->hash) / "manifest.json"), *write_tile_manifest(*meta->tiles));

    // Decoded again to serve as the reference. The limit of 2^31 bytes is well above the
    // 270,000,000 that the larger picture needs.
    Raster level = *decode_image(MediaType::png, png, std::uint64_t{1} << 31);
    // Releases the encoded file, as only the decoded reference is needed from here on.
    png = {};
    for (const TileLevel& l : meta->tiles->levels) {
      ASSERT_EQ(level.width, l.width);
      ASSERT_EQ(level.height, l.height);
      for (std::uint32_t r = 0; r < l.rows; ++r)
        for (std::uint32_t c = 0; c < l.columns; ++c) {
          std::string tile = read_file(t.store.tile_path(meta->hash, l.level, c, r));
          expect_plain_vp8l(tile);
          Decoded d = decode_webp(tile);
          // 2048 is the tile size of the store opened by TempStore. The expected rectangle is
          // computed here independently of write_levels.
          std::uint32_t x0 = c * 2048, y0 = r * 2048;
          std::uint32_t w = std::min(l.width - x0, 2048u), h = std::min(l.height - y0, 2048u);
          ASSERT_EQ(d.width, int(w));
          ASSERT_EQ(d.height, int(h));
          Raster expected = crop(level, x0, y0, w, h);
          // The decoded tile has four bytes per pixel and the reference three, hence the two index
          // factors. The source has no alpha, so every tile pixel must be opaque.
          for (std::size_t i = 0, n = std::size_t(w) * h; i < n; ++i)
            ASSERT_TRUE(d.rgba[4 * i] == expected.pixels[3 * i] && d.rgba[4 * i + 1] == expected.pixels[3 * i + 1] &&
                        d.rgba[4 * i + 2] == expected.pixels[3 * i + 2] && d.rgba[4 * i + 3] == 255)
                << "level " << l.level << " tile " << c << "," << r << " pixel " << i;
        }
      // Steps the reference on as write_levels does, and stops at the level that fits one tile.
      if (l.columns > 1 || l.rows > 1) level = halve(level);
    }
  }
}

TEST(StoreAsset, KnownContentKeepsItsFirstNameAndGetsALostObjectBack) {
  TempStore t;
  std::string png = make_png(8, 8, PNG_COLOR_TYPE_RGB, 8, pattern);
  auto first = store_asset(t.store, png, "first.png");
  ASSERT_TRUE(first);
  auto again = store_asset(t.store, png, "second.png");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->original_name, "first.png");
  EXPECT_EQ(read_file(t.store.object_path(first->hash)), png);
  // Reading the record back must give the same value that the first call returned.
  EXPECT_EQ(*load_asset_meta(t.store, first->hash), *first);

  // A lost or cut object is written again; the record and its first name stay.
  const std::string record = read_file(t.store.meta_path(first->hash));
  // Removes the object in the first round and cuts it to 3 bytes in the second. Either way its
  // length no longer matches, which makes store_asset write it again.
  for (bool remove : {true, false}) {
    if (remove)
      fs::remove(t.store.object_path(first->hash));
    else
      fs::resize_file(t.store.object_path(first->hash), 3);
    auto restored = store_asset(t.store, png, "third.png");
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, *first);
    EXPECT_EQ(read_file(t.store.object_path(first->hash)), png);
    // Compares the text of the record, so a rewrite with a different name would be noticed.
    EXPECT_EQ(read_file(t.store.meta_path(first->hash)), record);
  }
}

TEST(StoreAsset, AFinishedPyramidInPlaceIsKeptAndABrokenOneReplacedWhole) {
  TempStore t;
  // One pixel past the 8192 threshold, so a pyramid is built, yet one row high and therefore
  // cheap.
  std::string png = make_png(8193, 1, PNG_COLOR_TYPE_GRAY, 8, pattern);
  ContentHash hash = sha256_of(png);
  fs::path folder = t.store.tile_dir_path(hash);

  // Remains of a failed ingest: no manifest, a stray file.
  fs::create_directories(folder / "9");
  std::ofstream(folder / "9" / "stray.webp") << "x";
  ASSERT_TRUE(store_asset(t.store, png, "a.png"));
  // Level 9 does not belong to this pyramid, so its absence shows that the old folder was replaced
  // and not merged into.
  EXPECT_FALSE(fs::exists(folder / "9"));
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
  // Widths 8193, 4097, 2049 and 1025 make level 3 the last one, with a single tile.
  EXPECT_TRUE(fs::exists(folder / "3" / "0_0.webp"));

  // A finished pyramid (with a marker) is left in place by a second ingest of the bytes.
  fs::remove(t.store.meta_path(hash));
  std::ofstream(folder / "marker") << "kept";
  ASSERT_TRUE(store_asset(t.store, png, "b.png"));
  // The marker would be gone if the folder had been replaced. The empty tmp folder checked next
  // shows that the second, unneeded pyramid was cleaned up.
  EXPECT_TRUE(fs::exists(folder / "marker"));
  EXPECT_TRUE(fs::is_empty(t.path / "tmp"));
}

TEST(StoreAsset, MediaWithoutPicturesGetNoThumbnail) {
  TempStore t;
  // The length is passed explicitly because the text contains zero bytes, at which a plain literal
  // would end. It is a bare glTF header: magic, version 2 and a total length of 12.
  std::string glb("glTF\x02\0\0\0\x0c\0\0\0", 12);
  auto model = store_asset(t.store, glb, "dragon.glb");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->mime, MediaType::gltf_binary);
  // For a type that is not a picture the optional fields stay unset, while the object itself is
  // still stored unchanged.
  EXPECT_FALSE(model->width || model->thumbnail || model->tiles);
  EXPECT_TRUE(fs::is_empty(t.path / "thumbs"));
  EXPECT_EQ(read_file(t.store.object_path(model->hash)), glb);

  // SVG is refused even though it is an image format, and reports the same status as the other
  // refusals.
  auto svg = store_asset(t.store, "<svg xmlns='http://www.w3.org/2000/svg'/>", "x.svg");
  ASSERT_FALSE(svg);
  EXPECT_EQ(asset_error_status(svg.error()), 422);
}

}  // namespace
}  // namespace kestu::assets
