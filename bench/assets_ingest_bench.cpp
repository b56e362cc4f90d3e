// Ingest of large map pictures: hash, decode, 256 px thumbnail and (past 8192) the 2048 px lossless WebP
// tile pyramid, into a fresh store each time (a known hash would skip the work).
// bench/assets_compare/compare.sh runs sharp on the same pictures beside it.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/ingest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestu::assets;

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// An 8-bit RGB PNG of a smooth gradient with a fine pattern on top; the same pixels as
// bench/assets_compare/sharp_ingest.mjs makes.
std::string make_map_png(std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_png_bytes, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      row[3 * x] = png_byte((x * 255 / width + ((x ^ y) & 15)) & 0xFF);
      row[3 * x + 1] = png_byte((y * 255 / height + ((x * y) & 7)) & 0xFF);
      row[3 * x + 2] = png_byte(((x + y) / 16) & 0xFF);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void BM_AssetsIngestLargePng(benchmark::State& state) {
  auto width = static_cast<std::uint32_t>(state.range(0));
  auto height = static_cast<std::uint32_t>(state.range(1));
  const std::string png = make_map_png(width, height);
  fs::path root = fs::temp_directory_path() / ("kestu-ingest-bench-" + std::to_string(::getpid()));
  std::size_t tiles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    AssetStore store = *AssetStore::open(root);
    state.ResumeTiming();
    auto meta = store_asset(store, png, "map.png");
    // Tiles only past the threshold (8192): the square map gets its thumbnail alone.
    if (!meta || !meta->thumbnail || bool(meta->tiles) != (std::max(width, height) > store.tile_threshold)) {
      state.SkipWithError("ingest failed");
      break;
    }
    tiles = 0;
    if (meta->tiles)
      for (const TileLevel& level : meta->tiles->levels) tiles += std::size_t{level.columns} * level.rows;
  }
  fs::remove_all(root);
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["png_mib"] = static_cast<double>(png.size()) / (1024 * 1024);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_AssetsIngestLargePng)
    ->Args({8192, 8192})
    ->Args({12000, 9000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
