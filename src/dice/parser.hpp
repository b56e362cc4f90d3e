#pragma once
// The dice formula parser: one recursive-descent pass over the bytes of the text.

#include <expected>
#include <string_view>

#include "dice/expr.hpp"
#include "dice/roll_error.hpp"

namespace kestu::dice {

// Parses a typed formula, keeping a copy of its text.
std::expected<ParsedFormula, RollError> parse_formula(std::string_view text);

// The same parse without the copy; used for formulas found in roll data.
std::expected<Expr, RollError> parse_expr(std::string_view text);

}  // namespace kestu::dice
