/*
 * Exercises render_svg_png from outside: small SVG strings built by svg() are rendered, the PNG is
 * read back through decode_image, and sizes or single pixels are compared. Further cases cover
 * refused input, references to files, and the chunk layout of the PNG itself.
 */
#include "assets/svg.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/image.hpp"

namespace kestu::assets {
namespace {

namespace fs = std::filesystem;

// A 2 x 2 opaque red PNG, as bytes and in base64.
const std::string red_png("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x84\x19\x60\x0c\x00\x47\xca\x07\xf9\x67\x59\x6e\xb7\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 74);
constexpr std::string_view red_png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGP4z8DwH4QZYAwAR8oH+WdZbrcAAAAASUVORK5CYII=";

// Uses EXPECT, since ASSERT cannot stand in a function that returns a value; after a failure the
// caller goes on with an empty Raster.
Raster decoded(const std::string& png) {
  auto raster = decode_image(MediaType::png, png, 1 << 30);
  EXPECT_TRUE(raster.has_value());
  return raster ? *raster : Raster{};
}

// Takes rows of four bytes per pixel without padding: in a raster 4 wide, (3, 1) starts at byte (1
// * 4 + 3) * 4 = 28. The coordinates must lie inside the raster.
std::vector<std::uint8_t> pixel(const Raster& raster, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* at = raster.pixels.data() + (std::size_t(y) * raster.width + x) * 4;
  return {at[0], at[1], at[2], at[3]};
}

std::string svg(std::string_view attributes, std::string_view body = "") {
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )") +
         std::string(attributes) + ">" + std::string(body) + "</svg>";
}

TEST(RenderSvgPng, TheLongerSideGetsTheRequestedPixels) {
  struct Case {
    std::string attributes;
    std::uint32_t width, height;
  };
  // The scale is 512 over the longer side: 300 x 200 gives 200 * 512 / 300 = 341.3, so 341, while
  // 1000 x 0.5 gives 0.256, which is raised to 1.
  const Case cases[] = {
      {R"(width="100" height="100")", 512, 512},
      {"", 512, 512},  // neither size nor viewBox: 100 x 100
      {R"(width="1000" height="10")", 512, 5},
      {R"(width="10" height="1000")", 5, 512},
      {R"(width="1000" height="0.5")", 512, 1},
      {R"(width="300" height="200")", 512, 341},
      {R"(viewBox="0 0 40 20")", 512, 256},
      {R"(width="1in" height="0.5in")", 512, 256},
  };
  for (const auto& c : cases) {
    auto png = render_svg_png(svg(c.attributes), 512);
    ASSERT_TRUE(png) << c.attributes;
    auto raster = decoded(*png);
    EXPECT_EQ(raster.width, c.width) << c.attributes;
    EXPECT_EQ(raster.height, c.height) << c.attributes;
  }
}

TEST(RenderSvgPng, NothingForUnusableDocuments) {
  // The first input is well-formed but has no usable size; the others do not parse.
  const std::string inputs[] = {svg(R"(width="0" height="0")"), "not svg at all", "<svg", "", "\x89PNG\r\n\x1a\n"};
  for (const auto& input : inputs) EXPECT_FALSE(render_svg_png(input, 512)) << input;
}

TEST(RenderSvgPng, DrawsShapesAndDataImagesButNoFilesOrText) {
  auto png = render_svg_png(svg(R"(width="4" height="2")",
                                R"(<rect x="0" y="0" width="2" height="2" fill="#0000ff"/>)"
                                R"(<image x="2" y="0" width="2" height="2" xlink:href="data:image/png;base64,)" +
                                    std::string(red_png_base64) + R"("/>)"),
                            4);
  ASSERT_TRUE(png);
  auto raster = decoded(*png);
  ASSERT_EQ(raster.width, 4u);
  EXPECT_EQ(pixel(raster, 0, 0), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(raster, 3, 1), (std::vector<std::uint8_t>{255, 0, 0, 255}));

  // The same picture as a file on this computer is never read.
  const std::string on_disk = fs::temp_directory_path() / fmt::format("kestu-svg-{}.png", ::getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // rendering starts.
  std::ofstream(on_disk, std::ios::binary) << red_png;
  auto unseen = render_svg_png(svg(R"(width="2" height="2")",
                                   "<image width=\"1\" height=\"2\" xlink:href=\"" + on_disk + "\"/>" +
                                       "<image x=\"1\" width=\"1\" height=\"2\" xlink:href=\"file://" + on_disk + "\"/>" +
                                       R"(<text y="2" font-size="4">Hi</text>)"),
                               2);
  // Removed before the assertion, which would leave the test early on failure.
  fs::remove(on_disk);
  ASSERT_TRUE(unseen);
  auto blank = decoded(*unseen);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) EXPECT_EQ(pixel(blank, x, y), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(RenderSvgPng, HalfTransparentColoursAreWrittenStraight) {
  auto png = render_svg_png(svg(R"(width="1" height="1")", R"(<rect width="1" height="1" fill="red" fill-opacity="0.5"/>)"), 1);
  ASSERT_TRUE(png);
  // Premultiplied red would read about 128 here; straight red stays 255 and alpha alone carries
  // the half. Either rounding of 127.5 is accepted.
  auto colour = pixel(decoded(*png), 0, 0);
  EXPECT_EQ(colour[0], 255);
  EXPECT_EQ(colour[1], 0);
  EXPECT_EQ(colour[2], 0);
  EXPECT_NEAR(colour[3], 128, 1);
}

TEST(RenderSvgPng, WritesOnlyTheHeaderDataAndEndChunks) {
  auto png = render_svg_png(svg(R"(width="3" height="2")"), 3);
  ASSERT_TRUE(png);
  std::vector<std::string> chunks;
  // Skips the 8 signature bytes, then steps from chunk to chunk: length, type and checksum take 4
  // bytes each, hence 12 + length. IHDR holds 13 bytes, so the second chunk starts at 8 + 25 = 33.
  for (std::size_t at = 8; at + 8 <= png->size();) {
    auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t((*png)[i])); };
    std::uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    chunks.push_back(png->substr(at + 4, 4));
    at += 12 + length;
  }
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT");
  // Before this byte come 8 of signature, 8 of length and type, 8 of width and height, and 1 of
  // bit depth.
  EXPECT_EQ(png->at(8 + 8 + 8 + 1), 6);  // colour type RGBA
}

}  // namespace
}  // namespace kestu::assets
