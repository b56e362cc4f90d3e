#pragma once
// The texts a roll is shown with: the resolved formula and the breakdown.

#include <span>
#include <string>

#include "dice/numbers.hpp"
#include "dice/rolling.hpp"
#include "dice/term.hpp"

namespace kestu::dice {

// Canonical names, written comparisons and targets, with nothing between modifiers: kh3cs>=5.
std::string modifiers_text(std::span<const ResolvedModifier> modifiers);

// The formula as rolled: references replaced by their values, spacing normalised.
std::string render_formula(const Term& term);

// The resolved formula with every die and pool result listed: 4d6kh3 (6, ~~1~~, 3, 5).
std::string render_roll(const Term& term);

}  // namespace kestu::dice
