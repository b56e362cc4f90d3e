#pragma once
// Evaluating a parsed dice formula into its breakdown: dice drawn from the caller's
// generator, roll data references looked up in the caller's data, and formulas found in the
// roll data evaluated in their place.

#include <expected>

#include "dice/expr.hpp"
#include "dice/roll_error.hpp"
#include "dice/rolling.hpp"
#include "dice/term.hpp"

namespace kestu::server {

// The formula's text length, its nesting and the dice it may roll are bounded for the whole
// roll: formulas found in the roll data count against the same bounds as the formula that
// refers to them, so references that lead back to themselves end with an error.
std::expected<dice::Term, dice::RollError> evaluate_formula(const dice::ParsedFormula& formula, dice::DiceRng& rng,
                                                            const dice::RollData& data);

}  // namespace kestu::server
