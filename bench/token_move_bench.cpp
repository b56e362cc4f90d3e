// A player's token move on a scene with 500 walls and 20 trap areas, in a world of 20,000
// documents kept in a real world.sqlite: the whole batch, and the wall test alone with the
// scene's kept wall grid against a grid built afresh for every move.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "bench_world.hpp"
#include "json/json.hpp"
#include "server/world/apply.hpp"
#include "server/world/scene_walls.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;
using namespace kestu::bench;

constexpr int world_size = 20'000;
constexpr int wall_count = 500;
constexpr int trap_count = 20;

const SessionUser mover{bench_id("player", 0), "Player", Role::player};
const std::string scene_id = bench_id("scene", 0);
const std::string token_id = bench_id("token", 0);

json::Value parsed(const std::string& text) { return *json::parse(text); }

// A dungeon scene of walls and hidden traps with the player's token, and actors with items
// making up the rest of the world.
void fill_move_world(WorldWriter& writer) {
  auto add = [&](const Document& d) { writer.add(d); };
  Document scene{scene_id, DocKind::scene, {}, {}, parsed(R"({"name":"Dungeon","grid":{"size":100}})"), {}, 1};
  scene.ownership.default_level = AccessLevel::observer;
  add(scene);
  // Rooms of walls on a 20 x 25 lattice of 400-unit cells, every third one an arc; the
  // token walks a corridor left open at y = 4150 to 4250.
  for (int w = 0; w < wall_count; ++w) {
    const int col = w % 20;
    const int row = w / 20;
    const float x = col * 400.0f;
    const float y = row < 10 ? row * 400.0f : row * 400.0f + 800.0f;
    std::string shape = w % 3 == 0
                            ? fmt::format(R"({{"kind":"arc","a":[{},{}],"b":[{},{}],"bulge":40}})", x, y, x + 300, y)
                            : fmt::format(R"({{"kind":"segment","a":[{},{}],"b":[{},{}]}})", x, y, x + 300, y);
    add(Document{bench_id("wall", w), DocKind::wall, {}, scene_id, parsed(R"({"shape":)" + shape + "}"), {}, 1});
  }
  for (int t = 0; t < trap_count; ++t) {
    add(Document{bench_id("trap", t), DocKind::area, {}, scene_id,
                 parsed(fmt::format(R"({{"x":{},"y":1000,"size":5,"hidden":true,"trap":{{}}}})", t * 400 + 200)), {}, 1});
  }
  Document token{token_id, DocKind::token, {}, scene_id, parsed(R"({"x":150,"y":4200,"width":1,"height":1})"), {}, 1};
  token.ownership.users.emplace(mover.id, AccessLevel::owner);
  add(token);
  for (int i = 0; writer.made < world_size; ++i) {
    Document actor{bench_id("actor", i), DocKind::actor, std::string("npc"), {}, parsed(R"({"name":"Goblin"})"), {}, 1};
    add(actor);
    add(Document{bench_id("item", i), DocKind::item, std::string("weapon"), actor.id,
                 parsed(R"({"name":"Scimitar"})"), {}, 1});
  }
}

BenchWorld& move_world() {
  static BenchWorld world("move-bench", {mover}, fill_move_world);
  return world;
}

void BM_TokenMoveBatch(benchmark::State& state) {
  BenchWorld& bench = move_world();
  int step = 0;
  for (auto _ : state) {
    const float x = (step++ % 2 == 0) ? 7650.0f : 150.0f;
    std::vector<Op> ops{UpdateOp{token_id, 0, parsed(fmt::format(R"({{"x":{}}})", x)), std::nullopt}};
    auto applied = apply_changes(bench.world, mover, std::nullopt, std::move(ops), Origin::submit, false);
    if (!applied) state.SkipWithError(applied.error().c_str());
    checkpoint_now_and_then(state, bench, step);
  }
}
BENCHMARK(BM_TokenMoveBatch)->Unit(benchmark::kMicrosecond);

void BM_MoveWallTest(benchmark::State& state) {
  BenchWorld& bench = move_world();
  const bool kept = state.range(0) == 1;
  StagedView view(bench.world.docs);
  SceneMoveCache cache;
  for (auto _ : state) {
    const bool clear = check_move_walls(view, bench.world.children, kept ? &cache : nullptr, scene_id, {150, 4200},
                                        {7650, 4200});
    benchmark::DoNotOptimize(clear);
  }
  state.SetLabel(kept ? "kept grid" : "grid built per move");
}
BENCHMARK(BM_MoveWallTest)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
