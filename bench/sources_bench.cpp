// The adventure change list on a world holding a 5,000-document adventure imported once (500
// scenes, each with 9 tokens): the whole request's work (reading and parsing the documents
// file, then the list under the running-world lock) and the part under the lock alone, against
// parsing the documents file once. Compare ChangedFromAdventure and ChangedUnderWorldLock with
// ParseAdventureDocuments as ratios.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "server/accounts/auth.hpp"
#include "server/adventures/import_prep.hpp"
#include "server/adventures/pack_writer.hpp"
#include "server/sources/source_routes.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/world/apply.hpp"
#include "testing/fixtures.hpp"

namespace {

using namespace kestu::server;
namespace fs = std::filesystem;

// The source adventure's size: every scene brings itself and its nine tokens, so 500 * (1 + 9)
// documents pass through the writer, the parser, the import and both change-list benchmarks.
constexpr int scenes = 500;
constexpr int tokens_per_scene = 9;
constexpr std::string_view pack_id = "big";

// One letter and fifteen zero-padded digits make a sixteen-character id: ('S', 3) gives
// S000000000000003. The letter keeps the number ranges apart, so scene 3, token 3 and the imported
// document W000000000000003 never share an id.
std::string numbered_id(char kind, int n) { return fmt::format("{}{:015}", kind, n); }

// Builds the same list on every call, with each scene placed before the tokens that name it as
// parent.
std::vector<Document> adventure_documents() {
  std::vector<Document> docs;
  for (int s = 0; s < scenes; ++s) {
    Document scene;
    scene.id = numbered_id('S', s);
    scene.kind = DocKind::scene;
    scene.data = kestu::json::parse(fmt::format(R"({{"name":"Scene {}","width":4000,"height":3000,"grid":{{"size":100}}}})", s)).value();
    docs.push_back(std::move(scene));
    for (int t = 0; t < tokens_per_scene; ++t) {
      Document token;
      // Numbers tokens across the whole adventure, not per scene: token 4 of scene 2 gets 2 * 9 +
      // 4 = 22.
      token.id = numbered_id('T', s * tokens_per_scene + t);
      token.kind = DocKind::token;
      token.parent = numbered_id('S', s);
      // Each note names the following scene's id, so the documents hold references in text as well
      // as parent links. The modulo sends scene 499 back to scene 0, which keeps every named id an
      // existing one. Doubled braces are literal braces to fmt.
      token.data = kestu::json::parse(fmt::format(
          R"({{"name":"Token {}","x":{},"y":{},"note":"guards Scene.{}","hp":{{"value":7,"max":7}}}})", t, t * 100, s,
          numbered_id('S', (s + 1) % scenes))).value();
      docs.push_back(std::move(token));
    }
  }
  return docs;
}

// The folder is declared before the state, so on destruction the state goes first, while the
// folder object still exists. Any setup step that fails throws, since timings of a half-built
// world would mean nothing.
struct BigWorld {
  kestu::test_support::ScratchFolder folder{"sources-bench"};
  AppStatePtr state;
  std::string world_id;
  std::string documents_text;

  // The order matters: the pack is written before the state opens on its folder, the GM exists
  // before the world that needs the id, and the world is launched before the import reads the live
  // world.
  BigWorld() {
    const std::vector<Document> documents = adventure_documents();
    write_document_list(documents_text, documents);
    PackManifest manifest;
    manifest.id = std::string(pack_id);
    manifest.type = PackType::adventure;
    manifest.version = "1.0.0";
    manifest.title = "Big";
    manifest.adventure = AdventureSpec{"documents.json", "generic", {}, std::nullopt, std::nullopt};
    if (!write_adventure_pack(manifest, documents, kestu::assets::AssetStore{}, {}, folder.path / "content" / std::string(pack_id)))
      throw std::runtime_error("pack not written");
    state = open_app_state(folder.path, fs::path(KESTU_SOURCE_DIR) / "bundle" / "systems", std::nullopt).value();
    std::string gm_id;
    {
      // The inner block ends the database hold before create_world runs.
      auto hold = state->db.hold();
      gm_id = create_user(state->db.connection, "Gemma", false).value().id;
    }
    world_id = kestu::test_support::run(create_world(*state, "Big", "generic", gm_id, std::nullopt)).value().id;
    if (!kestu::test_support::run(launch_world(*state, world_id))) throw std::runtime_error("not launched");
    int next = 0;
    // The counter is captured by reference, so ids run on from W000000000000000 without repeating.
    // The world's documents thus get ids other than their sources'.
    std::vector<Document> prepared =
        prepare_adventure_import(pack_id, "Big", documents, 1700000000000, [&] { return numbered_id('W', next++); });
    std::vector<Op> ops;
    for (Document& doc : prepared) ops.emplace_back(CreateOp{std::move(doc)});
    // Held to the end of the constructor, because the import works on the live world directly. All
    // documents go in as one batch of create operations.
    auto live = state->live_mutex.lock_blocking();
    if (!apply_import_batch(*state->live, SessionUser{gm_id, "Gemma", Role::gm}, std::nullopt, std::move(ops)))
      throw std::runtime_error("not imported");
  }
};

// Built on the first call and shared by the three benchmarks. Each calls it before its timing
// loop, so the import is never timed.
BigWorld& big_world() {
  static BigWorld world;
  return world;
}

void ParseAdventureDocuments(benchmark::State& state) {
  const std::string& text = big_world().documents_text;
  for (auto _ : state) benchmark::DoNotOptimize(read_document_list(text));
}
BENCHMARK(ParseAdventureDocuments)->Unit(benchmark::kMillisecond);

void ChangedFromAdventure(benchmark::State& state) {
  BigWorld& world = big_world();
  const kestu::server::Principal gm = kestu::server::signed_in_user("gm");
  for (auto _ : state) {
    auto changed = kestu::test_support::run(changed_from_adventure(*world.state, gm, world.world_id, std::string(pack_id)));
    // The world was imported and not edited since, so an empty list is the only expected answer; a
    // failure or a reported change marks the run as an error.
    if (!changed || !changed->empty()) state.SkipWithError("unexpected change list");
  }
}
BENCHMARK(ChangedFromAdventure)->Unit(benchmark::kMillisecond);

void ChangedUnderWorldLock(benchmark::State& state) {
  BigWorld& world = big_world();
  // The adventure's documents are indexed before the lock is taken, as the route does.
  const std::vector<Document> documents = read_document_list(world.documents_text).value();
  const SourceIndex index = index_sources(documents);
  // Taken once, before the loop, and kept through all iterations: the timings cover the
  // comparison, not the wait for the lock.
  auto live = world.state->live_mutex.lock_blocking();
  for (auto _ : state) {
    auto changed = changed_in_world(*world.state->live, pack_id, index);
    if (!changed.empty()) state.SkipWithError("unexpected change list");
  }
}
BENCHMARK(ChangedUnderWorldLock)->Unit(benchmark::kMillisecond);

}  // namespace
