// Schema patterns are matched on every write of a document whose schema has them: a check of
// the patterns such schemas write, and the longest a costly pattern may hold a check.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "server/systems/schema_strings.hpp"
#include "shared/unicode.hpp"

namespace {

using namespace kestu::server;

// Patterns of the kind game-system schemas write, each with a text it matches and one it misses.
const std::vector<std::pair<std::string, std::vector<std::string>>>& usual_patterns() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> patterns = {
      {"^[a-z][a-z0-9-]*$", {"dungeon-master", "Dungeon"}},
      {"^[A-Za-z0-9]{16}$", {"AbCdEfGh12345678", "AbCdEfGh1234567"}},
      {"^#[0-9a-fA-F]{6}$", {"#ff8800", "#ff880"}},
      {"^\\d+d\\d+([+-]\\d+)?$", {"2d6+3", "2d6+"}},
      {"^(?:\\d+d\\d+|\\d+)(?:\\s*[+-]\\s*(?:\\d+d\\d+|\\d+))*$", {"1d20 + 2d4 - 1", "1d20 +"}},
      {"^\\d{4}-\\d{2}-\\d{2}$", {"2024-02-29", "2024-2-29"}},
      {"^(str|dex|con|int|wis|cha)$", {"wis", "luck"}},
      {"^\\p{Lu}\\p{Ll}+$", {"Ayla", "ayla"}},
      {"^[^\\s]+$", {"halfling", "half ling"}},
      {"^\\S.*\\S$", {"Long Sword", " Long Sword"}},
      {"^[\\w.-]+@[\\w-]+\\.[\\w.]+$", {"gm@table.example", "gm@table"}},
      {"^(?:[01]\\d|2[0-3]):[0-5]\\d$", {"23:59", "24:00"}},
      {"^v?\\d+\\.\\d+\\.\\d+(?:-[0-9A-Za-z.-]+)?$", {"v3.2.1-beta.1", "3.2"}},
      {"^[a-z]+(?:_[a-z]+)*$", {"spell_slot_level", "spell__slot"}},
      {"^(?!system\\.)[a-zA-Z.]+$", {"flags.core", "system.hp"}},
      {"^(?:[A-Z][a-z]*\\s?)+$", {"Magic Missile", "magic missile"}},
      {"^[0-9]+(?:\\.[0-9]{1,2})?$", {"12.50", "12.505"}},
      {"^(\\w)\\w*\\1$", {"abca", "abcd"}},
      {"^[\\u0391-\\u03C9\\s]+$", {"\xCE\xB1\xCE\xB2 \xCE\xB3", "abc"}},
      {"^https?://[^\\s/$.?#].[^\\s]*$", {"https://example.org/art.png", "ftp://example.org"}},
      {"^\\p{L}[\\p{L}\\p{N} '-]*$", {"Sir Gareth the 2nd", "2nd Gareth"}},
  };
  return patterns;
}

// One check of a document with a string for each usual pattern.
void BM_SchemaPatternCheck(benchmark::State& state) {
  SchemaPatterns compiled;
  for (const auto& [pattern, texts] : usual_patterns()) compiled.emplace(pattern, *compile_schema_pattern(pattern));
  const std::size_t which = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    PatternSearch search(compiled, std::chrono::milliseconds(250));
    for (const auto& [pattern, texts] : usual_patterns()) benchmark::DoNotOptimize(search.search(pattern, texts[which]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * usual_patterns().size()));
}
BENCHMARK(BM_SchemaPatternCheck)->Arg(0)->Arg(1);

// A costly pattern against a long text, under the check's 250 ms: the time a check holds its
// thread.
struct Costly {
  std::string pattern, text;
};

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t n = 0; n < count; ++n) out += unit;
  return out;
}

const Costly& costly(int which) {
  static const std::vector<Costly> cases = [] {
    std::vector<Costly> out;
    out.push_back({"^(a+)\\1*$", repeated("a", 200'000) + "b"});
    // 8,000 code points one apart from the next, spelled out, against 300,000 of them.
    std::string spelled, text;
    for (char32_t n = 0; n < 8000; ++n) kestu::shared::append_utf8(spelled, 0x4E00 + 2 * n);
    for (std::size_t n = 0; n < 300'000; ++n) kestu::shared::append_utf8(text, 0x4E00 + 2 * static_cast<char32_t>(n % 8000));
    out.push_back({"^[" + spelled + "]*$", text + "a"});
    out.push_back({"^(a+)+$", repeated("a", 40) + "b"});
    out.push_back({"^a*" + repeated("[ab]", 1500) + "[bc]", repeated("a", 200'000)});
    return out;
  }();
  return cases[static_cast<std::size_t>(which)];
}

void BM_SchemaPatternCostly(benchmark::State& state) {
  const Costly& what = costly(static_cast<int>(state.range(0)));
  SchemaPatterns compiled;
  compiled.emplace(what.pattern, *compile_schema_pattern(what.pattern));
  for (auto _ : state) {
    PatternSearch search(compiled, std::chrono::milliseconds(250));
    benchmark::DoNotOptimize(search.search(what.pattern, what.text));
  }
}
BENCHMARK(BM_SchemaPatternCostly)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
