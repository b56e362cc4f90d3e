#pragma once
// Every bound of the dice engine, named once.

#include <cstdint>

namespace kestu::dice {

// Groups, pools, function calls and unary signs open one level each; 64 are accepted.
inline constexpr unsigned max_nesting_depth = 64;

// A formula longer than this is refused before it is read.
inline constexpr std::uint32_t max_formula_bytes = 4096;

// A roll's term tree is stored in chat messages and ops log rows, where the JSON reader
// refuses more than 127 levels. A formula whose term JSON would nest deeper than this is
// refused, leaving room for the records around the term.
inline constexpr unsigned max_term_json_depth = 96;

// The most die and pool records one formula may produce, counting every rolled die at its
// largest possible count and every reroll or explode modifier at its full budget.
inline constexpr std::uint64_t max_dice_records_per_roll = 10000;

// What the evaluator accepts as a dice count and as faces.
inline constexpr std::uint32_t max_dice_count = 1000;
inline constexpr std::uint32_t max_faces = 1000000;

// New dice one reroll (r, rr) or explode (x, xo) modifier may roll.
inline constexpr unsigned reroll_budget = 100;
inline constexpr unsigned explode_budget = 100;

// Formulas found in roll data are parsed at depths 0 to 7.
inline constexpr unsigned max_data_formula_depth = 7;

}  // namespace kestu::dice
