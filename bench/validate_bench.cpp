// validate_document runs under the world lock on every created or updated document: a
// token move and a large entry are the two cases that matter most.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "json/json.hpp"
#include "shared/document_validation.hpp"

namespace {

using kestu::json::Value;
using kestu::shared::DocKind;

Value parsed(std::string_view text) {
  auto value = kestu::json::parse(text);
  if (!value) std::abort();
  return *value;
}

// A token as the browser client writes it, with an unlinked actor's own hit points.
Value moved_token() {
  return parsed(R"({
    "name": "Mirela the Bold", "x": 1250, "y": 740.5, "elevation": 0, "rotation": 90,
    "width": 1, "height": 1, "img": "asset:3f2a9c1e0b7d4a6f8e5c2b1a0d9e8f7c6b5a4d3e2f1a0b9c8d7e6f5a4b3c2d1e.webp",
    "actor": "Xq7LmN2pRs9TvW4y", "link": false,
    "delta": {"system": {"attributes": {"hp": {"value": 17, "max": 24}}}},
    "hidden": false, "vision": {"enabled": true, "range": 60, "angle": 360},
    "light": {"dim": 40, "bright": 20, "color": "#ffb347", "alpha": 0.4, "angle": 360, "animation": "torch"},
    "disposition": 1, "framed": true, "show_facing": true,
    "turn_move": {"key": "Cb81kQ0zLp3sW9dE:3:2", "used": 15},
    "senses": {"darkvision": 60, "blindsight": 0, "truesight": 0, "tremorsense": 0}})");
}

// About 50 KB: a long HTML body with secret sections and coded text, field values, reveals
// and decoding progress.
Value large_entry() {
  std::string html;
  for (int i = 0; html.size() < 44000; ++i) {
    html += fmt::format(
        "<h3>Chamber {0}</h3><p>Water drips from the vaulted ceiling onto a floor of cracked "
        "flagstones.</p><section class=\"secret\" id=\"secret-{0}\"><p>Beneath stone {0} lies a "
        "silver key.</p></section><p><span class=\"coded\" data-code=\"code-{0}\">qzx vvrt "
        "lomp</span></p>",
        i);
  }
  Value fields = Value::object();
  for (int i = 0; i < 40; ++i) fields[fmt::format("field_{}", i)] = fmt::format("value {}", i);
  Value reveals = Value::object();
  Value codes = Value::object();
  for (int i = 0; i < 40; ++i) {
    reveals[fmt::format("secret-{}", i)] = Value::array({"Us00000000000001", "Us00000000000002"});
    codes[fmt::format("code-{}", i)] = {
        {"users", {{"Us00000000000001", 40}, {"Us00000000000002", 100}}},
        {"tried", {{"Us00000000000001", 3}}}};
  }
  return {{"type", "location"},
          {"name", "The Sunken Crypt"},
          {"sort", 150000},
          {"body", {{"format", "html"}, {"html", html}}},
          {"title", {{"show", true}, {"level", 2}}},
          {"fields", fields},
          {"reveals", reveals},
          {"codes", codes},
          {"revealWhenSeen", true}};
}

void BM_ValidateTokenMove(benchmark::State& state) {
  Value data = moved_token();
  for (auto _ : state) {
    auto result = kestu::shared::validate_document(DocKind::token, std::nullopt, data);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateTokenMove);

void BM_ValidateLargeEntry(benchmark::State& state) {
  Value data = large_entry();
  state.counters["bytes"] = static_cast<double>(kestu::json::compact_size(data));
  for (auto _ : state) {
    auto result = kestu::shared::validate_document(DocKind::entry, std::nullopt, data);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateLargeEntry);

}  // namespace
