// The game-system schema check runs on every actor and item write of the op engine.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "server/systems/systems.hpp"
#include "server/world/document.hpp"

namespace {

using namespace kestu::server;

// Reads the system folder on the first call and keeps the result for the process.
// BM_CheckCharacter takes the reference before its loop, so no file access enters its timings.
const GameSystem& shipped_dnd5e() {
  static const GameSystem system = *read_game_system(std::filesystem::path(KESTU_SOURCE_DIR) / "bundle/systems/dnd5e");
  return system;
}

// The kind and type are passed to the check along with the data, so they must stay in step with
// the JSON below when it is edited.
Document character() {
  Document document;
  document.id = "AbCdEfGh12345678";
  document.kind = DocKind::actor;
  document.type = "character";
  document.data = *kestu::json::parse(R"({"name":"Ayla","system":{
    "abilities":{"str":{"value":10},"dex":{"value":16},"con":{"value":12},"int":{"value":14},"wis":{"value":13},"cha":{"value":8}},
    "attributes":{"hp":{"value":9,"max":9,"temp":0},"ac":{"value":14},"speed":{"walk":30},"init":{"bonus":"1d4"}},
    "details":{"level":1,"class":"Rogue","race":"Halfling","xp":0},
    "skills":{"ste":{"value":2},"slt":{"value":1}},"currency":{"gp":15,"sp":3},"languages":["common","halfling"]}})");
  return document;
}

void BM_CheckCharacter(benchmark::State& state) {
  const GameSystem& system = shipped_dnd5e();
  // The outcome is kept from being optimised away but not examined, so a rejected character would
  // still be timed.
  const Document document = character();
  for (auto _ : state) benchmark::DoNotOptimize(check_system_schema(system, document.kind, document.type, document.data));
}
BENCHMARK(BM_CheckCharacter);

void BM_CompileShippedSystem(benchmark::State& state) {
  const auto folder = std::filesystem::path(KESTU_SOURCE_DIR) / "bundle/systems/dnd5e";
  // Unlike shipped_dnd5e, this reads the folder anew in each iteration, so file access counts in
  // the result.
  for (auto _ : state) benchmark::DoNotOptimize(read_game_system(folder));
}
BENCHMARK(BM_CompileShippedSystem);

}  // namespace
