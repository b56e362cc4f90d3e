// A whole Foundry world import: a generated world of 10,000 documents (8,000 actors and 2,000
// scenes) whose scenes reference 2,000 distinct pictures, read from the LevelDB stores that
// classic-level wrote, converted, and the pictures stored in a fresh asset store each round.
// Compare documents_per_second with classic_level_docs_per_second (classic-level's own
// iteration of the same stores, timed inside Node) as a ratio; peak_rss_mib is the process's
// peak resident memory after the rounds.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <png.h>

#include "foundry/package.hpp"
#include "foundry/test_support.hpp"
#include "foundry/world.hpp"
#include "json/json.hpp"
#include "server/import/import_services.hpp"

namespace {

namespace foundry = kestu::foundry;
namespace fs = std::filesystem;

constexpr int world_actors = 8'000;
constexpr int world_scenes = 2'000;
constexpr int picture_side = 64;

// A small RGB picture whose pixels depend on `seed`, so that every picture is its own asset.
bool write_picture(const fs::path& path, int seed) {
  // The deleter closes the file on each return. It is declared before the setjmp below, so it is
  // still open while libpng writes through it.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where setjmp then returns non-zero. The
  // write struct is freed and the caller learns of the failure, which leaves the generated world
  // not ready.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, picture_side, picture_side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(picture_side * 3);
  for (int y = 0; y < picture_side; ++y) {
    for (int x = 0; x < picture_side; ++x) {
      // The first two channels hold the low 16 bits of the seed, so seeds below 65,536 give
      // different pictures: seed 300 gives 44 and 1. The 2,000 scenes stay well inside that. The
      // third channel varies across the picture, so that it is not one flat colour.
      row[x * 3] = static_cast<png_byte>(seed);
      row[x * 3 + 1] = static_cast<png_byte>(seed >> 8);
      row[x * 3 + 2] = static_cast<png_byte>(x * y + seed);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string actor_json(int n) {
  return fmt::format(
      R"({{"name":"Goblin {}","type":"npc","system":{{"attributes":{{"hp":{{"value":{},"max":20}}}},)"
      R"("details":{{"biography":{{"value":"<p>A goblin of the <b>hills</b>.</p>"}}}}}},)"
      R"("prototypeToken":{{"name":"Goblin","width":1,"height":1}},"items":[],"effects":[],"ownership":{{"default":0}}}})",
      n, n % 20);
}

// The picture path starts below the Data folder and must match the file names GeneratedWorld
// writes: scene 7 asks for worlds/big/maps/map0007.png. With a different padding here the pictures
// would not be found.
std::string scene_json(int n) {
  return fmt::format(R"({{"name":"Scene {}","width":4000,"height":3000,"grid":{{"size":100,"distance":5}},)"
                     R"("background":{{"src":"worlds/big/maps/map{:04}.png"}}}})",
                     n, n);
}

// Finds no account for any name, so the import runs without a user database.
struct NoAccounts : foundry::UserLookup {
  std::optional<std::string> find(std::string_view) override { return std::nullopt; }
};

// Builds the world folder, its pictures and both stores, then has node iterate the stores. `ready`
// is set on the last line only, so each early return leaves it false and the benchmark skips
// instead of timing half a world.
struct GeneratedWorld {
  std::unique_ptr<foundry::testing::ScratchFolder> scratch;
  fs::path world;
  double classic_level_docs_per_second = 0;
  bool ready = false;

  GeneratedWorld() {
    scratch = std::make_unique<foundry::testing::ScratchFolder>("bench-world");
    world = scratch->path / "Data" / "worlds" / "big";
    fs::create_directories(world / "maps");
    fs::create_directories(world / "data");
    foundry::testing::write_file(world / "world.json", R"({"id":"big","title":"Big","system":"generic"})");
    for (int n = 0; n < world_scenes; ++n)
      if (!write_picture(world / "maps" / fmt::format("map{:04}.png", n), n)) return;
    foundry::testing::StoreEntries actors, scenes;
    for (int n = 0; n < world_actors; ++n) actors.emplace_back(fmt::format("!actors!Actor{:011}", n), actor_json(n));
    for (int n = 0; n < world_scenes; ++n) scenes.emplace_back(fmt::format("!scenes!Scene{:011}", n), scene_json(n));
    if (!foundry::testing::write_store(world / "data" / "actors", actors, true)) return;
    if (!foundry::testing::write_store(world / "data" / "scenes", scenes, true)) return;
    // Both stores are summed before dividing, so the rate is weighted by the time each one took:
    // 8,000 entries in 30 ms and 2,000 in 20 ms make 10,000 in 50 ms, or 200,000 per second.
    std::uint64_t entries = 0;
    double nanoseconds = 0;
    for (const char* store : {"actors", "scenes"}) {
      std::string command = "node '" + foundry::testing::store_script().string() + "' iterate '" +
                            (world / "data" / store).string() + "'";
      std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
      char line[256] = {};
      if (!pipe || !std::fgets(line, sizeof line, pipe.get())) return;
      auto parsed = kestu::json::parse(line);
      if (!parsed) return;
      entries += parsed->at("entries").get<std::uint64_t>();
      nanoseconds += parsed->at("nanoseconds").get<double>();
    }
    classic_level_docs_per_second = static_cast<double>(entries) * 1e9 / nanoseconds;
    ready = true;
  }
};

void BM_ImportFoundryWorld(benchmark::State& state) {
  // Static, so the world is generated once, on the first call, and outside the timed loop. The
  // manifest is read before the loop too, which leaves the import itself to be timed.
  static GeneratedWorld generated;
  if (!generated.ready) {
    state.SkipWithError("the world could not be generated (node and tests/peers' classic-level are needed)");
    return;
  }
  auto manifest = foundry::read_foundry_manifest(generated.world, foundry::PackageKind::world);
  if (!manifest) {
    state.SkipWithError("world.json not read");
    return;
  }
  std::size_t documents = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round opens its store in a new folder, store-0, store-1 and so on, so the pictures are
    // written anew and not found already stored. Opening it is kept out of the time.
    auto store = kestu::assets::AssetStore::open(generated.scratch->path / fmt::format("store-{}", round++));
    state.ResumeTiming();
    if (!store) {
      state.SkipWithError("asset store not opened");
      return;
    }
    kestu::server::ServerAssetSink sink{*store};
    NoAccounts users;
    auto imported = foundry::import_world(*manifest, users, sink);
    if (!imported) {
      state.SkipWithError(foundry::fmt_foundry_error(imported.error()).c_str());
      return;
    }
    documents = imported->documents.size();
    // Every scene has its own picture, so a full import stores exactly 2,000 assets. A lower count
    // would mean that pictures were missed or merged, and the round would look faster than it is.
    if (imported->report.assets != static_cast<std::uint64_t>(world_scenes)) {
      state.SkipWithError("not every picture was stored");
      return;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["documents_per_second"] =
      benchmark::Counter(static_cast<double>(documents), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["classic_level_docs_per_second"] = generated.classic_level_docs_per_second;
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// The count is fixed at three rounds, so the library does not look for one itself. Each round is a
// whole import, with a store of its own on disk.
BENCHMARK(BM_ImportFoundryWorld)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
