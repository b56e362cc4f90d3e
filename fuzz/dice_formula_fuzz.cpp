// The dice formula parser, and the evaluation and texts of what it accepts: a roll either
// fails with a dice error or has a finite total, and its texts and JSON can be written.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dice/chacha_rng.hpp"
#include "dice/parser.hpp"
#include "dice/plain_evaluator.hpp"
#include "dice/render.hpp"
#include "dice/term.hpp"
#include "json/json.hpp"

using namespace kestu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = dice::parse_formula(text);
  if (!parsed) {
    (void)dice::roll_error_text(parsed.error());
    return 0;
  }
  const std::array<std::byte, 32> key{};
  dice::ChaCha20Rng rng(key);
  auto term = dice::testing::evaluate(parsed->expr, rng);
  if (!term) {
    (void)dice::roll_error_text(term.error());
    return 0;
  }
  if (!std::isfinite(dice::term_total(*term))) std::abort();
  (void)dice::render_formula(*term);
  (void)dice::render_roll(*term);
  (void)json::write(dice::write_dice_term(*term));
  return 0;
}
