#pragma once
// The parsed form of a dice formula: a tree of `Expr` nodes, each owning its children.
// Positions are 0-based byte offsets into the formula text the parser was given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestu::dice {

enum class BinaryOp : std::uint8_t { add, sub, mul, div, rem };

enum class DiceFunction : std::uint8_t { floor, ceil, round, trunc, abs, sign, sqrt, min, max, pow };

// The seventeen modifier kinds; the order is each kind's number.
enum class ModifierKind : std::uint8_t { r, rr, x, xo, kh, kl, dl, dh, min, max, even, odd, cs, cf, df, sf, ms };

enum class Comparison : std::uint8_t { eq, lt, gt, le, ge };

std::string_view binary_op_text(BinaryOp op);
std::string_view function_name(DiceFunction function);
// The name every text the engine writes uses (k is written kh, d is written dl).
std::string_view canonical_name(ModifierKind kind);
std::string_view comparison_text(Comparison comparison);

// A modifier argument as written: a number or a roll data path (without the `@`).
using ModifierValue = std::variant<double, std::string>;

struct Modifier {
  ModifierKind kind = ModifierKind::r;
  std::optional<Comparison> comparison;
  std::optional<ModifierValue> value;
  std::uint32_t position = 0;
};

struct Expr;

// What a dice term's faces were written as: digits, a group or a roll data path (Sides,
// with its expression), `%`, `F` or `c`.
struct DiceFaces {
  enum class Kind : std::uint8_t { Sides, Percent, Fudge, Coin };
  Kind kind = Kind::Sides;
  std::unique_ptr<Expr> sides;  // a Number from digits, a Group or a DataPath; only for Sides
};

struct Expr {
  struct Number {
    double value;
  };
  struct DataPath {
    std::string path;
  };
  struct Dice {
    std::unique_ptr<Expr> count;  // absent: one die
    DiceFaces faces;
    std::vector<Modifier> modifiers;
  };
  struct Binary {
    BinaryOp op;
    std::unique_ptr<Expr> lhs;
    std::unique_ptr<Expr> rhs;
  };
  struct Negate {
    std::unique_ptr<Expr> operand;
  };
  struct Group {
    std::unique_ptr<Expr> inner;
  };
  struct Function {
    DiceFunction function;
    std::vector<Expr> args;
  };
  struct Pool {
    std::vector<Expr> terms;
    std::vector<Modifier> modifiers;
  };

  std::uint32_t position = 0;
  std::optional<std::string> flavor;
  std::variant<Number, DataPath, Dice, Binary, Negate, Group, Function, Pool> kind;
};

struct ParsedFormula {
  std::string source;
  Expr expr;
};

}  // namespace kestu::dice
