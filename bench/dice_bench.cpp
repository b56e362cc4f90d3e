// Parse and roll of a mixed formula set, one formula per iteration: the time per iteration
// is the time per formula. The same formulas are rolled by bench/dice_compare/ under Node.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dice/chacha_rng.hpp"
#include "dice/plain_evaluator.hpp"
#include "json/json.hpp"

namespace {

// A file that cannot be read leaves the text empty, which does not parse, so both cases end in the
// empty list that makes the benchmarks skip.
std::vector<std::string> load_formulas() {
  std::ifstream file(KESTU_SOURCE_DIR "/bench/dice_compare/formulas.json");
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> formulas;
  auto parsed = kestu::json::parse(text.str());
  if (!parsed) return formulas;
  for (const auto& formula : *parsed) formulas.push_back(formula.get<std::string>());
  return formulas;
}

// The key is the same on each call, so every run draws the same sequence of random words and rolls
// stay comparable between runs.
kestu::dice::ChaCha20Rng fixed_rng() {
  std::array<std::byte, 32> key{};
  key[0] = std::byte{42};
  return kestu::dice::ChaCha20Rng(key);
}

void BM_DiceParseAndRoll(benchmark::State& state) {
  const auto formulas = load_formulas();
  if (formulas.empty()) {
    state.SkipWithError("bench/dice_compare/formulas.json could not be read");
    return;
  }
  // Made once, outside the timed loop: setting the key is not measured, and the sequence runs on
  // from formula to formula instead of starting again.
  auto rng = fixed_rng();
  std::size_t next = 0;
  for (auto _ : state) {
    auto term = kestu::dice::testing::roll_formula(formulas[next], rng);
    benchmark::DoNotOptimize(term);
    // Wraps to the first formula after the last: three formulas run as 0, 1, 2, 0. The indexing
    // stays in range because an empty list has already returned.
    if (++next == formulas.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiceParseAndRoll);

// Takes the formulas in the same order as BM_DiceParseAndRoll but draws no random words, so the
// gap between the two times is roughly the cost of rolling.
void BM_DiceParseOnly(benchmark::State& state) {
  const auto formulas = load_formulas();
  if (formulas.empty()) {
    state.SkipWithError("bench/dice_compare/formulas.json could not be read");
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto parsed = kestu::dice::parse_formula(formulas[next]);
    benchmark::DoNotOptimize(parsed);
    if (++next == formulas.size()) next = 0;
  }
}
BENCHMARK(BM_DiceParseOnly);

void BM_ChaCha20NextWord(benchmark::State& state) {
  auto rng = fixed_rng();
  for (auto _ : state) benchmark::DoNotOptimize(rng.next_u32());
}
BENCHMARK(BM_ChaCha20NextWord);

}  // namespace
