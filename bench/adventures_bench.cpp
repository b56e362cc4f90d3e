// An adventure of 5,000 documents (500 scenes with 9 tokens each) and 200 MiB of assets in 300
// files, on a running world. Figures to compare as ratios:
//   AdventureWritePack      against CopyAssetsWithCp     (the export's folder against `cp -r` of assets/)
//   AdventureZip            against ZipCommand           (the download's zip against `zip -6 -r -X`)
//   AdventureStoreAssets    against Sha256sumAssets      (the import's storing of assets/ into an empty
//                                                        store against `sha256sum` of the same files)
// and how long the running-world mutex is held: AdventureCollection (the selection, taken
// whole under the lock) and AdventureImportBatch (the batch of 5,000 new documents).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "assets/ingest.hpp"
#include "assets/meta.hpp"
#include "bench_state.hpp"
#include "bench_world.hpp"
#include "server/adventures/import_prep.hpp"
#include "server/adventures/pack_writer.hpp"
#include "server/adventures/selection.hpp"
#include "server/adventures/zip_directory.hpp"
#include "server/world/apply.hpp"

namespace {

using namespace kestu::server;
namespace fs = std::filesystem;
using kestu::bench::bench_id;

// With the 9 tokens below, each scene yields 10 documents, so 500 scenes give the 5,000 that
// AdventureCollection checks for.
constexpr int scenes = 500;
constexpr int tokens_per_scene = 9;
constexpr int asset_files = 300;
// Integer division gives each of the 300 files 699,050 bytes, so the real total is 209,715,000,
// 200 bytes short of this figure.
constexpr std::size_t asset_total_bytes = 200u * 1024 * 1024;

// Bytes that no compressor shrinks, marked as an Ogg file so the store takes them as sound.
std::string noise_file(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  // The added 1 matters for seed 0, the first file: a xorshift state of zero stays zero and would
  // fill the file with zero bytes.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Four bytes are replaced by four, so the length stays at `size`. The noise behind them depends
  // on the seed, which keeps the files, and so their hashes, apart.
  bytes.replace(0, 4, "OggS");
  return bytes;
}

// Gives back the raw status of std::system, which is 0 when the command ran and exited with 0;
// callers compare with 0 and read nothing else from it.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Times `make` each round and removes what it made at `made` outside the timing.
template <class Make>
void make_and_remove(benchmark::State& state, const fs::path& made, Make make) {
  for (auto _ : state) {
    make();
    state.PauseTiming();
    // The next round must find nothing at `made`: `cp -r` into an existing folder would copy to a
    // subfolder of it instead of creating it.
    fs::remove_all(made);
    state.ResumeTiming();
  }
}

// The shared fixture of all benchmarks here: a running world, the selection taken from it and the
// pack written from that selection. `server` has to be declared before `gm_id`, whose initialiser
// adds a user to it.
struct AdventureWorld {
  kestu::bench::BenchState server{"adventures-bench", {}};
  std::string gm_id = server.add_user("Gemma", false);
  std::vector<std::string> roots;
  AdventureSelection selection;
  PackManifest manifest;
  fs::path pack;

  // Each step feeds the next: the stored hashes go into the scenes, the scenes and tokens into the
  // world, the world into the selection, and the selection into the pack. A failed step throws,
  // since no figure would mean anything without it.
  AdventureWorld() {
    server.launch_new_world("Big", "generic", gm_id);
    std::vector<std::string> hashes;
    for (int n = 0; n < asset_files; ++n) {
      // The seed is the file's number, so 300 different contents are stored and none is a
      // duplicate of another.
      auto stored =
          kestu::assets::store_asset(server.state->assets, noise_file(asset_total_bytes / asset_files, n), "sound.ogg");
      if (!stored) throw std::runtime_error("asset not stored");
      hashes.push_back(kestu::assets::hash_hex(stored->hash));
    }
    std::vector<Op> ops;
    for (int s = 0; s < scenes; ++s) {
      Document scene;
      scene.id = bench_id("S", s);
      scene.kind = DocKind::scene;
      // The doubled braces are fmt's escape for a literal brace. With 500 scenes over 300 files,
      // scenes 300 to 499 reuse files 0 to 199, so each file is named by at least one scene.
      scene.data = kestu::json::parse(fmt::format(R"({{"name":"Scene {}","width":4000,"height":3000,"background":"asset:{}.ogg"}})",
                                                  s, hashes[s % asset_files])).value();
      ops.emplace_back(CreateOp{std::move(scene)});
      roots.push_back(bench_id("S", s));
      for (int t = 0; t < tokens_per_scene; ++t) {
        Document token;
        // Numbers run on across scenes: token 3 of scene 2 is number 2 * 9 + 3 = 21, and the last
        // one is 4,499, so no two tokens share an id.
        token.id = bench_id("T", s * tokens_per_scene + t);
        token.kind = DocKind::token;
        token.parent = bench_id("S", s);
        token.data = kestu::json::parse(fmt::format(R"({{"name":"Token {}","x":{},"y":{},"hp":{{"value":7,"max":7}}}})", t,
                                                    t * 100, s)).value();
        ops.emplace_back(CreateOp{std::move(token)});
      }
    }
    {
      // The enclosing block releases the mutex before the selection is collected below, because
      // that collection takes the same mutex itself.
      auto live = server.state->live_mutex.lock_blocking();
      if (!apply_import_batch(*server.state->live, SessionUser{gm_id, "Gemma", Role::gm}, std::nullopt, std::move(ops)))
        throw std::runtime_error("world not seeded");
    }
    selection = kestu::test_support::run(collect_adventure_documents(*server.state, roots)).value();
    manifest.id = "big";
    manifest.type = PackType::adventure;
    manifest.version = "1.0.0";
    manifest.title = "Big";
    manifest.adventure = AdventureSpec{"documents.json", "generic", {}, std::nullopt, std::nullopt};
    // The last folder must be called "big": ZipCommand changes to its parent and zips it by that
    // name.
    pack = server.folder.path / "pack" / "big";
    if (!write_adventure_pack(manifest, selection.copies, server.state->assets, selection.assets, pack))
      throw std::runtime_error("pack not written");
  }
};

AdventureWorld& adventure_world() {
  // Built on the first call and then shared, so whichever benchmark runs first pays for the setup,
  // before its timing loop starts.
  static AdventureWorld world;
  return world;
}

void AdventureCollection(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  for (auto _ : state) {
    auto selection = kestu::test_support::run(collect_adventure_documents(*world.server.state, world.roots));
    // `roots` names the scenes alone, so a count of 500 * (9 + 1) = 5,000 shows that each scene
    // brought its tokens along.
    if (!selection || selection->copies.size() != static_cast<std::size_t>(scenes * (tokens_per_scene + 1)))
      state.SkipWithError("unexpected selection");
  }
}
BENCHMARK(AdventureCollection)->Unit(benchmark::kMillisecond);

void AdventureWritePack(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  const fs::path work = world.server.folder.path / "written";
  make_and_remove(state, work, [&] {
    // The selection comes ready from the fixture, so the round times the writing of the folder and
    // not the collecting.
    if (!write_adventure_pack(world.manifest, world.selection.copies, world.server.state->assets, world.selection.assets,
                              work))
      state.SkipWithError("pack not written");
  });
}
BENCHMARK(AdventureWritePack)->Unit(benchmark::kMillisecond)->Iterations(5);

void CopyAssetsWithCp(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  const fs::path copy = world.server.folder.path / "copied";
  make_and_remove(state, copy, [&] {
    if (shell(fmt::format("cp -r '{}' '{}'", (world.pack / "assets").string(), copy.string())) != 0)
      state.SkipWithError("cp failed");
  });
}
// The copying happens in a child process, so it shows in the wall time and not in this process's
// CPU time. The same holds for the `zip` and `sha256sum` runs.
BENCHMARK(CopyAssetsWithCp)->Unit(benchmark::kMillisecond)->Iterations(5);

void AdventureZip(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  const fs::path archive = world.server.folder.path / "ours.zip";
  for (auto _ : state) {
    if (!zip_directory(world.pack, "big-1.0.0", archive)) state.SkipWithError("zip failed");
  }
  // Size of the last round's archive, to set beside the same counter of ZipCommand: a faster zip
  // counts for less if it is larger.
  state.counters["bytes"] = static_cast<double>(fs::file_size(archive));
}
BENCHMARK(AdventureZip)->Unit(benchmark::kMillisecond)->Iterations(3);

void ZipCommand(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  const fs::path archive = world.server.folder.path / "theirs.zip";
  for (auto _ : state) {
    state.PauseTiming();
    // `zip` updates an archive that already exists, so a leftover would change the work. In the
    // first round there is nothing to remove, which fs::remove accepts.
    fs::remove(archive);
    state.ResumeTiming();
    // Changing to the parent folder first makes the stored names start with "big/" instead of the
    // whole scratch path.
    if (shell(fmt::format("cd '{}' && zip -6 -r -X -q '{}' big", world.pack.parent_path().string(), archive.string())) != 0)
      state.SkipWithError("zip failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(archive));
}
BENCHMARK(ZipCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the import does with each file of assets/ that the store lacks: read it, store it
// (hashing it on the way) and compare the hash with the name.
void AdventureStoreAssets(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder each round keeps the store empty; files stored by an earlier round would
    // already be known by their hash.
    auto store = kestu::assets::AssetStore::open(world.server.folder.path / fmt::format("import-store-{}", round++));
    state.ResumeTiming();
    if (!store) {
      state.SkipWithError("store not opened");
      break;
    }
    for (const auto& entry : fs::directory_iterator(world.pack / "assets")) {
      const std::string name = entry.path().filename().string();
      auto bytes = kestu::assets::read_whole_file(entry.path());
      // The result has two layers, and both must hold something before `**bytes` below may reach
      // the contents.
      if (!bytes || !*bytes) {
        state.SkipWithError("asset not read");
        // Leaves the loop over the files only, so the store of this round is still removed below.
        break;
      }
      auto stored = kestu::assets::store_asset(*store, **bytes, name);
      // Files in the pack's assets folder are named by the hash of their contents, so the name
      // serves as the expected value.
      if (!stored || kestu::assets::hash_hex(stored->hash) != name) state.SkipWithError("asset not stored");
    }
    state.PauseTiming();
    fs::remove_all(store->root);
    state.ResumeTiming();
  }
}
BENCHMARK(AdventureStoreAssets)->Unit(benchmark::kMillisecond)->Iterations(3);

void Sha256sumAssets(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  for (auto _ : state) {
    // The `*` stands outside the quotes so that the shell expands it, while the folder's path
    // stays quoted.
    if (shell(fmt::format("sha256sum '{}'/* > /dev/null", (world.pack / "assets").string())) != 0)
      state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(Sha256sumAssets)->Unit(benchmark::kMillisecond)->Iterations(3);

// The batch under the running-world mutex: 5,000 prepared documents into a fresh world.
void AdventureImportBatch(benchmark::State& state) {
  AdventureWorld& world = adventure_world();
  AppState& app = *world.server.state;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs its own world because `next` restarts at 0 and the same W ids come again.
    // The launch also replaces "Big" as the running world, so AdventureCollection, which looks for
    // its scenes there, has to run before this benchmark; being registered first, it does by
    // default.
    world.server.launch_new_world(fmt::format("Target {}", round++), "generic", world.gm_id);
    int next = 0;
    std::vector<Document> prepared = prepare_adventure_import("big", "Big", world.selection.copies, 1700000000000,
                                                              [&] { return bench_id("W", next++); });
    std::vector<Op> ops;
    for (Document& doc : prepared) ops.emplace_back(CreateOp{std::move(doc)});
    // Preparing the documents and wrapping them in ops is done by now, so the timing covers taking
    // the mutex, applying the batch and letting go at the end of the round.
    state.ResumeTiming();
    auto live = app.live_mutex.lock_blocking();
    if (!apply_import_batch(*app.live, SessionUser{world.gm_id, "Gemma", Role::gm}, std::string("batch"), std::move(ops)))
      state.SkipWithError("batch refused");
  }
}
BENCHMARK(AdventureImportBatch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
