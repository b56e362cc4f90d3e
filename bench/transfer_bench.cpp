// The cost of one transfer under the world lock on a world of 20,000 documents kept in a real
// world.sqlite: planning it alone (the reach check scans every token), and the whole handler
// with its batch applied. Compare with BM_ApplyTokenMove for a plain one-operation batch.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_world.hpp"
#include "json/json.hpp"
#include "server/live/transfer.hpp"
#include "server/systems/systems.hpp"
#include "shared/ids.hpp"

namespace {

using namespace kestu;
using namespace kestu::server;
using namespace kestu::bench;

constexpr int world_size = 20'000;
constexpr int scene_count = 10;

const SessionUser bench_player{bench_id("player", 0), "Player", Role::player};
const std::string pile_id = bench_id("pile", 0);
const std::string hero_id = bench_id("hero", 0);
const std::string arrows_id = bench_id("arrows", 0);

// The parse result is dereferenced unchecked, so the data must be valid JSON. Ownership starts
// empty; a caller that wants an owner adds one before the document is written, as the hero does.
Document make_doc(std::string id, DocKind kind, std::optional<std::string> type, std::optional<std::string> parent,
                  std::string_view data) {
  return Document{std::move(id), kind, std::move(type), std::move(parent), *json::parse(data), {}, 1};
}

// Scenes full of tokens of actors with items, and on the first scene a chest of arrows
// beside the player's character.
void fill_transfer_world(WorldWriter& writer) {
  auto add = [&](const Document& d) { writer.add(d); };
  for (int s = 0; s < scene_count; ++s) add(make_doc(bench_id("scene", s), DocKind::scene, {}, {}, R"({"grid":{"size":100}})"));
  add(make_doc(pile_id, DocKind::actor, {}, {}, R"({"name":"Chest","pile":{"mode":"loot"}})"));
  Document hero = make_doc(hero_id, DocKind::actor, {}, {}, R"({"name":"Hero"})");
  hero.ownership.users.emplace(bench_player.id, AccessLevel::owner);
  add(hero);
  // Every applied transfer takes one arrow from this stack, so it must outlast the iterations: the
  // first leaves 999,999.
  add(make_doc(arrows_id, DocKind::item, "weapon", pile_id, R"({"name":"Arrow","system":{"quantity":1000000}})"));
  // The chest's and hero's tokens stand on the same scene at x 100 and 200, one grid size of 100
  // apart, for the reach check.
  add(make_doc(bench_id("tpile", 0), DocKind::token, {}, bench_id("scene", 0),
               fmt::format(R"({{"actor":"{}","x":100,"y":100}})", pile_id)));
  add(make_doc(bench_id("thero", 0), DocKind::token, {}, bench_id("scene", 0),
               fmt::format(R"({{"actor":"{}","x":200,"y":100}})", hero_id)));
  // The size is tested once per round of four documents, so the world may end up to three above
  // world_size. Tokens and walls are dealt out by remainder: number 23 lands on scene 3.
  for (int i = 0; writer.made < world_size; ++i) {
    const std::string actor = bench_id("act", i);
    add(make_doc(actor, DocKind::actor, "npc", {}, R"({"name":"Goblin"})"));
    add(make_doc(bench_id("item", i), DocKind::item, "weapon", actor, R"({"name":"Arrow","system":{"quantity":3}})"));
    add(make_doc(bench_id("tok", i), DocKind::token, {}, bench_id("scene", i % scene_count),
                 fmt::format(R"({{"actor":"{}","x":100,"y":200}})", actor)));
    add(make_doc(bench_id("wall", i), DocKind::wall, {}, bench_id("scene", i % scene_count), "{}"));
  }
}

// The world above, its system counting items by "system.quantity".
struct TransferWorld : BenchWorld {
  // The base class fills the world first, then the system is replaced. The change is made on a
  // copy of the generic system before the world shares it, and the path matches where the items
  // above keep their quantity.
  TransferWorld() : BenchWorld("transfer-bench", {bench_player}, fill_transfer_world) {
    auto system = std::make_shared<GameSystem>(fallback_generic_system());
    system->manifest.inventory.quantity = "system.quantity";
    world.system = std::move(system);
  }
};

// The quantity is 1, moved from the chest to the hero.
TradeRequest take_one() { return TradeRequest{pile_id, hero_id, arrows_id, 1, std::nullopt}; }

void BM_TransferPlan(benchmark::State& state) {
  TransferWorld bench;
  // This refers into the world's system, so that system must not be replaced while the loop runs.
  const Inventory& inventory = bench.world.system->manifest.inventory;
  NewId new_id = [] { return shared::random_id(); };
  for (auto _ : state) {
    // Only plans: the resulting operations are not applied here, so the stack is not drawn down
    // between iterations.
    auto outcome = trade(bench.world.docs, bench.world.children, inventory, bench_player, take_one(), new_id);
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    benchmark::DoNotOptimize(outcome);
  }
  state.SetLabel("a player takes one arrow: checks and operations");
}
BENCHMARK(BM_TransferPlan)->Unit(benchmark::kMicrosecond);

// Uses a world of its own, since each iteration changes it: arrows leave the chest and the chat
// gains a line. The step is raised before it is passed, so the checkpoint helper sees 1 after the
// first transfer.
void BM_TransferApplied(benchmark::State& state) {
  TransferWorld bench;
  int step = 0;
  for (auto _ : state) {
    auto result = handle_transfer(bench.world, bench_player, std::string("b"), take_one());
    if (!result) state.SkipWithError(result.error().c_str());
    checkpoint_now_and_then(state, bench, ++step);
  }
  state.SetLabel("a player takes one arrow: applied with its chat line");
}
BENCHMARK(BM_TransferApplied)->Unit(benchmark::kMicrosecond);

}  // namespace
