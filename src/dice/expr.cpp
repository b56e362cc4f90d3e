/*
 * Turns the enums of the formula tree into the words and symbols that formulas and messages use
 * for them. Each lookup indexes a fixed table with the enumerator's number, so table order has to
 * match the enum declarations exactly.
 */
#include "dice/expr.hpp"

#include <array>

namespace kestu::dice {

std::string_view binary_op_text(BinaryOp op) {
  static constexpr std::array<std::string_view, 5> texts{"+", "-", "*", "/", "%"};
  return texts[static_cast<std::size_t>(op)];
}

std::string_view function_name(DiceFunction function) {
  static constexpr std::array<std::string_view, 10> names{"floor", "ceil", "round", "trunc", "abs",
                                                          "sign",  "sqrt", "min",   "max",   "pow"};
  return names[static_cast<std::size_t>(function)];
}

std::string_view canonical_name(ModifierKind kind) {
  // A kind added to ModifierKind needs its text at the same place here, since operator[] checks no
  // bounds.
  static constexpr std::array<std::string_view, 17> names{"r",   "rr",   "x",   "xo", "kh", "kl",
                                                          "dl",  "dh",   "min", "max", "even", "odd",
                                                          "cs",  "cf",   "df",  "sf", "ms"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view comparison_text(Comparison comparison) {
  static constexpr std::array<std::string_view, 5> texts{"=", "<", ">", "<=", ">="};
  return texts[static_cast<std::size_t>(comparison)];
}

}  // namespace kestu::dice
