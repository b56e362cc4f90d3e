// The live world's formula evaluation: a roll's formula whose roll data holds formulas of its
// own, evaluated once per iteration, beside the same total written out without roll data.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>

#include "dice/chacha_rng.hpp"
#include "dice/parser.hpp"
#include "json/json.hpp"
#include "server/live/formula.hpp"

namespace {

kestu::dice::ChaCha20Rng formula_rng() {
  std::array<std::byte, 32> key{};
  key[0] = std::byte{7};
  return kestu::dice::ChaCha20Rng(key);
}

void evaluate_repeatedly(benchmark::State& state, const char* formula, const char* data_json) {
  auto parsed = kestu::dice::parse_formula(formula);
  auto data = kestu::json::parse(data_json);
  if (!parsed || !data) {
    state.SkipWithError("the benchmark's formula or data does not parse");
    return;
  }
  const kestu::dice::RollData roll_data{std::move(*data), false};
  auto rng = formula_rng();
  for (auto _ : state) {
    auto term = kestu::server::evaluate_formula(*parsed, rng, roll_data);
    benchmark::DoNotOptimize(term);
  }
}

void BM_FormulaWithRollData(benchmark::State& state) {
  evaluate_repeatedly(state, "1d20 + @attack + @damage[fire]",
                      R"json({"attack": "@abilities.str.mod + @prof", "prof": 3,
                          "abilities": {"str": {"mod": "floor((16 - 10) / 2)"}},
                          "damage": "2d6kh1 + @abilities.str.mod"})json");
}
BENCHMARK(BM_FormulaWithRollData);

void BM_FormulaWrittenOut(benchmark::State& state) {
  evaluate_repeatedly(state, "1d20 + (floor((16 - 10) / 2) + 3) + (2d6kh1 + floor((16 - 10) / 2))[fire]", "null");
}
BENCHMARK(BM_FormulaWrittenOut);

}  // namespace
