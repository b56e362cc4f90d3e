/*
 * Checks the formula parser by turning each outcome into text and comparing it whole. Two helpers
 * do this for parse_formula: describe writes a tree with its byte positions, roll_error_text
 * writes an error. Two tables cover the grammar and its error messages, and the later tests build
 * long or deeply nested formulas that sit exactly on a limit and just past it. The limits are
 * mostly written out as numbers, so changing a constant in limits.hpp means reworking those cases.
 */
#include "dice/parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dice/limits.hpp"
#include "dice/test_support.hpp"

namespace kestu::dice {
namespace {

using testing::describe;

// An unexpected failure comes back as text too, so the mismatch shows the parser's reason. It also
// checks that the formula is kept unchanged, spaces included.
std::string parse_text(std::string_view formula) {
  auto parsed = parse_formula(formula);
  if (!parsed) return "error: " + roll_error_text(parsed.error());
  EXPECT_EQ(parsed->source, formula);
  return describe(parsed->expr);
}

// The mirror of parse_text: a formula that should fail but parses yields its tree, which then
// shows up in the mismatch.
std::string error_text(std::string_view formula) {
  auto parsed = parse_formula(formula);
  if (parsed) return "parsed: " + describe(parsed->expr);
  return roll_error_text(parsed.error());
}

// In the tree text a number after a colon is a byte position and `-` stands for an absent count.
// `1d20+5` gives `(+:4 (d:0 1:0 20:2) 5:5)`: the plus is at byte 4, the dice term at 0 and its
// faces at 2. A pool lists its modifiers after a semicolon.
struct ParseCase {
  std::string_view formula;
  std::string_view tree;
};

// Several cases differ by a single detail that changes the tree: `1d6r-1` gives the modifier a
// target of -1, while `1d6r -1` subtracts 1 from the roll.
TEST(ParseFormula, BuildsTreesWithPositions) {
  const ParseCase cases[] = {
      {"1d20+5", "(+:4 (d:0 1:0 20:2) 5:5)"},
      {"d20", "(d:0 - 20:1)"},
      {"D20", "(d:0 - 20:1)"},
      {"4D6KH3", "(d:0 4:0 6:2 kh3:3)"},
      {"4d6k3", "(d:0 4:0 6:2 kh3:3)"},
      {"10-2-3", "(-:4 (-:2 10:0 2:3) 3:5)"},
      {"-2d6+3", "(+:4 (neg:0 (d:1 2:1 6:3)) 3:5)"},
      {"2*3d6", "(*:1 2:0 (d:2 3:2 6:4))"},
      {"2d6*2", "(*:3 (d:0 2:0 6:2) 2:4)"},
      {"(1+1)d6", "(d:0 (group:0 (+:2 1:1 1:3)) 6:6)"},
      {"7 % 3 / 2", "(/:6 (%:2 7:0 3:4) 2:8)"},
      {"--5", "(neg:0 (neg:1 5:2))"},
      {"+-5", "(neg:1 5:2)"},
      {".5", "0.5:0"},
      {"1.25", "1.25:0"},
      {"1d%", "(d:0 1:0 %)"},
      {"4dF", "(d:0 4:0 F)"},
      {"3dccs", "(d:0 3:0 c cs:3)"},
      {"d(2*3)", "(d:0 - (group:1 (*:3 2:2 3:4)))"},
      {"2d@sides", "(d:0 2:0 @sides:2)"},
      {"4d@sideskh3", "(d:0 4:0 @sideskh3:2)"},
      {"4d(@sides)kh3", "(d:0 4:0 (group:2 @sides:3) kh3:10)"},
      {"@items.0.name", "@items.0.name:0"},
      {"4d6d1", "(d:0 4:0 6:2 dl1:3)"},
      {"4d6df", "(d:0 4:0 6:2 df:3)"},
      {"4d6dh1dl1", "(d:0 4:0 6:2 dh1:3 dl1:6)"},
      {"1d20ms>=15", "(d:0 1:0 20:2 ms>=15:4)"},
      {"1d6r-1", "(d:0 1:0 6:2 r-1:3)"},
      {"1d6r -1", "(-:5 (d:0 1:0 6:2 r:3) 1:6)"},
      {"4d6-1", "(-:3 (d:0 4:0 6:2) 1:4)"},
      {"1d6r<=2rr=@low", "(d:0 1:0 6:2 r<=2:3 rr=@low:7)"},
      {"2d6xo6x", "(d:0 2:0 6:2 xo6:3 x:6)"},
      {"4d6min2max5", "(d:0 4:0 6:2 min2:3 max5:7)"},
      {"4d6even", "(d:0 4:0 6:2 even:3)"},
      {"10d10cs>=8df1", "(d:0 10:0 10:3 cs>=8:5 df1:10)"},
      {"5d10sf<=2", "(d:0 5:0 10:2 sf<=2:4)"},
      {"{1d6,1d8}cs>3", "(pool:0 (d:1 1:1 6:3) (d:5 1:5 8:7); cs>3:9)"},
      {"{2d6, 1d12}kh1", "(pool:0 (d:1 2:1 6:3) (d:6 1:6 12:8); kh1:11)"},
      {"{ 1 , 2 }", "(pool:0 1:2 2:6;)"},
      {"Floor(2.5)", "(floor:0 2.5:6)"},
      {"max (1, 2,3)", "(max:0 1:5 2:8 3:10)"},
      {"pow(2,10)", "(pow:0 2:4 10:6)"},
      {"1d20 [attack] + 5 [bonus]", "(+:14 (d:0 1:0 20:2)[attack] 5:16[bonus])"},
      {"5[ \xC2\xA0 fire\t]", "5:0[fire]"},
      {"1d6 [\xC3\xA9p\xC3\xA9\x65] + 2", "(+:13 (d:0 1:0 6:2)[\xC3\xA9p\xC3\xA9\x65] 2:15)"},  // byte offsets
      {"2[]", "2:0[]"},
      {"1d6[a[b]", "(d:0 1:0 6:2)[a[b]"},
      {" \t\n\f\r3 ", "3:5"},
      {"(1d4)d6", "(d:0 (group:0 (d:1 1:1 4:3)) 6:6)"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed formula tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.formula), c.tree) << c.formula;
}

// The text is the complete message, so rewording an error in the parser means changing the cases
// here.
struct ErrorCase {
  std::string_view formula;
  std::string_view text;
};

// Positions count bytes: the case ending in `] +` has 12 characters but 14 bytes, as each accented
// letter takes two, so the end is reported at 14. An error at the end of the text points one past
// its last byte.
TEST(ParseFormula, ReportsErrorsWithTheirPositions) {
  const ErrorCase cases[] = {
      {"", "syntax error at position 0: empty formula"},
      {"   ", "syntax error at position 0: empty formula"},
      {"\v1", "syntax error at position 0: unexpected `\v`"},
      {"1d6 [\xC3\xA9p\xC3\xA9\x65] +", "syntax error at position 14: unexpected end of formula"},
      {"d", "unknown function `d` at position 0"},
      {"dx", "unknown function `dx` at position 0"},
      {"d-1", "unknown function `d` at position 0"},
      {"2d", "syntax error at position 1: unexpected `d`"},
      {"2 d6", "syntax error at position 2: unexpected `d`"},
      {"4d6 kh3", "syntax error at position 4: unexpected `k`"},
      {"1d6q", "invalid modifier at position 3: unknown modifier `q`"},
      {"1d6qz+1", "invalid modifier at position 3: unknown modifier `qz`"},
      {"4d6kz", "invalid modifier at position 4: unknown modifier `z`"},
      {"4d6k>3", "invalid modifier at position 3: `kh` takes an amount, not a comparison"},
      {"4d6d=1", "invalid modifier at position 3: `dl` takes an amount, not a comparison"},
      {"4d6min", "invalid modifier at position 3: `min` requires a value"},
      {"4d6min>3", "invalid modifier at position 3: `min` requires a value"},
      {"4d6even3", "syntax error at position 7: unexpected `3`"},
      {"1d20ms", "invalid modifier at position 4: `ms` requires a target here"},
      {"{1d6}ms", "invalid modifier at position 5: `ms` requires a target here"},
      {"{1d6}r1", "invalid modifier at position 5: `r` cannot be used on a dice pool"},
      {"{1d6}xo", "invalid modifier at position 5: `xo` cannot be used on a dice pool"},
      {"{1d6,1d8}cs", "invalid modifier at position 9: `cs` requires a target here"},
      {"{1d6}sf", "invalid modifier at position 5: `sf` requires a target here"},
      {"{1d6}r<", "invalid modifier at position 7: expected a number or @data target"},
      {"1d6r<", "invalid modifier at position 5: expected a number or @data target"},
      {"1d6r< 3", "invalid modifier at position 5: expected a number or @data target"},
      {"1d6r==3", "invalid modifier at position 5: expected a number or @data target"},
      {"1d6r=>3", "invalid modifier at position 5: expected a number or @data target"},
      {"1d6r.", "syntax error at position 5: expected digits after `.`"},
      {"1d6r@", "syntax error at position 4: expected a roll data path after `@`"},
      {"{}", "syntax error at position 1: empty dice pool"},
      {"{ }", "syntax error at position 2: empty dice pool"},
      {"{1d6", "syntax error at position 4: unterminated dice pool, expected `}`"},
      {"{1d6,}", "syntax error at position 5: unexpected `}`"},
      {"{1 2}", "syntax error at position 3: expected `,` or `}` in dice pool"},
      {"floor", "syntax error at position 5: expected `(` but the formula ended"},
      {"abs 5", "syntax error at position 4: expected `(`, found `5`"},
      {"abs\xC3\xA9", "syntax error at position 3: expected `(`, found `\xC3\xA9`"},
      {"foo(1)", "unknown function `foo` at position 0"},
      {"Bar_2(", "unknown function `Bar_2` at position 0"},
      {"min()", "function `min` at position 0 expects at least 1 argument(s), got 0"},
      {"pow(2)", "function `pow` at position 0 expects 2 argument(s), got 1"},
      {"ROUND(1, 2)", "function `round` at position 0 expects 1 argument(s), got 2"},
      {"max(1", "syntax error at position 5: unterminated function call, expected `)`"},
      {"max(1;", "syntax error at position 5: expected `,` or `)` in function call"},
      {"(1+2", "syntax error at position 4: expected `)` but the formula ended"},
      {"(1+2]", "syntax error at position 4: expected `)`, found `]`"},
      {"1.", "syntax error at position 2: expected digits after `.`"},
      {"1e3", "syntax error at position 1: unexpected `e`"},
      {"d6.5", "syntax error at position 2: unexpected `.`"},
      {"1.2.3", "syntax error at position 3: unexpected `.`"},
      {"@", "syntax error at position 0: expected a roll data path after `@`"},
      {"@a.b.", "syntax error at position 4: unexpected `.`"},
      {"1d6 [fire", "syntax error at position 4: unterminated flavor text, expected `]`"},
      {"2 [a] [b]", "syntax error at position 6: unexpected `[`"},
      {"2[x]d6", "syntax error at position 4: unexpected `d`"},
      {"1d6 )", "syntax error at position 4: unexpected `)`"},
      {"2(3)", "syntax error at position 1: unexpected `(`"},
      {"2^3", "syntax error at position 1: unexpected `^`"},
      {"1+", "syntax error at position 2: unexpected end of formula"},
      {"1 + \xE2\x82\xAC", "syntax error at position 4: unexpected `\xE2\x82\xAC`"},
      {"[x] 1", "syntax error at position 0: unexpected `[`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.formula), c.text) << c.formula;
}

// Reads the fields of the error types directly instead of their text. The arity error gives the
// name in lower case although `Pow` was typed, while the unknown name stays `Sqr`.
TEST(ParseFormula, ErrorKindsCarryTheirFields) {
  auto arity = parse_formula("  Pow(1)");
  // Must be an ASSERT, since calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(arity);
  auto* error = std::get_if<roll_errors::FunctionArity>(&arity.error().kind);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->name, "pow");
  EXPECT_EQ(error->position, 2u);
  EXPECT_EQ(error->expected, "2");
  EXPECT_EQ(error->given, 1u);

  auto unknown = parse_formula("1+Sqr(4)");
  ASSERT_FALSE(unknown);
  auto* name = std::get_if<roll_errors::UnknownFunction>(&unknown.error().kind);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->name, "Sqr");
  EXPECT_EQ(name->position, 2u);
}

// The range of a double ends near 1.8e308, so 400 nines overflow to infinity, and a 1 behind 400
// zeros after the point falls below the smallest value and becomes 0.
TEST(ParseFormula, LargeNumbersReadAsInfinityNotAsErrors) {
  std::string huge(400, '9');
  auto parsed = parse_formula(huge);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::isinf(std::get<Expr::Number>(parsed->expr.kind).value));
  auto tiny = parse_formula("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(std::get<Expr::Number>(tiny->expr.kind).value, 0.0);
  auto fraction = parse_formula("0.1");
  ASSERT_TRUE(fraction);
  // An exact comparison is right here, as the parser and the compiler's literal both give the
  // double nearest to 0.1.
  EXPECT_EQ(std::get<Expr::Number>(fraction->expr.kind).value, 0.1);
}

using testing::repeated;

TEST(ParseFormula, AcceptsSixtyFourNestedLevelsAndRefusesTheSixtyFifth) {
  struct Nesting {
    std::string open, close;
    // A group checks its level while still on the `(`, hence 0. Signs, pools and functions check
    // after stepping past the sign or opening bracket, hence the full length of the piece.
    std::size_t error_offset_in_piece;  // where the 65th level's error points within its piece
    // Each pool or function adds two levels of JSON, so 64 of them around a number make 2 * 64 + 1
    // = 129, above the 96 allowed.
    bool sixty_four_fit;  // pools and functions reach the bound on stored results first
  };
  const Nesting kinds[] = {
      {"(", ")", 0, true},
      {"-", "", 1, true},
      {"+", "", 1, true},
      {"abs(", ")", 4, false},
      {"{", "}", 1, false},
  };
  for (const auto& kind : kinds) {
    std::string sixty_four = repeated(kind.open, 64) + "1" + repeated(kind.close, 64);
    EXPECT_EQ(bool(parse_formula(sixty_four)), kind.sixty_four_fit) << sixty_four;
    // Nesting is checked on the way in and JSON depth on the way out, so the 65th level gives the
    // nesting error for all five kinds.
    std::string refused = repeated(kind.open, 65) + "1" + repeated(kind.close, 65);
    // 64 whole pieces stand before the refused one; for `abs(` the position is 64 * 4 + 4 = 260.
    std::size_t position = 64 * kind.open.size() + kind.error_offset_in_piece;
    EXPECT_EQ(error_text(refused), fmt::format("syntax error at position {}: formula is nested too deeply", position))
        << refused;
  }
  // Levels of different kinds add up.
  EXPECT_TRUE(parse_formula(repeated("-(", 32) + "1" + repeated(")", 32)));
  // The 32 pairs use up all 64 levels and 64 bytes. The extra minus is at byte 64, and its error
  // points one behind it.
  EXPECT_EQ(error_text(repeated("-(", 32) + "-1" + repeated(")", 32)),
            "syntax error at position 65: formula is nested too deeply");
  // A dice term's group count and faces count as levels too.
  std::string faces = "d" + repeated("(", 64) + "6" + repeated(")", 64);
  EXPECT_TRUE(parse_formula(faces));
  // The `d` takes byte 0, so the 65th parenthesis is at byte 65.
  EXPECT_EQ(error_text("d" + repeated("(", 65) + "6" + repeated(")", 65)),
            "syntax error at position 65: formula is nested too deeply");
}

TEST(ParseFormula, BoundsTheLengthOfAFormula) {
  // Spaces count towards the length: one digit and 4095 spaces make exactly 4096 bytes.
  std::string longest = "1" + std::string(max_formula_bytes - 1, ' ');
  EXPECT_TRUE(parse_formula(longest));
  EXPECT_EQ(error_text(longest + " "), "syntax error at position 4096: formula is longer than 4096 bytes");
  // parse_expr is called directly as well, so the bound is shown to hold for callers that do not
  // go through parse_formula.
  EXPECT_EQ(roll_error_text(parse_expr(longest + " ").error()),
            "syntax error at position 4096: formula is longer than 4096 bytes");
}

// The term JSON of a roll is stored; its depth must stay within what the JSON reader accepts.
TEST(ParseFormula, RefusesFormulasWhoseResultWouldNestTooDeep) {
  const std::string too_complex = "formula is too complex: its result would nest more than 96 levels";
  // A chain of n additions nests n + 1 levels of terms.
  EXPECT_TRUE(parse_formula("1" + repeated("+1", 95)));
  // The nth plus is at byte 2n - 1. With 96 additions the last one makes 97 levels, so the error
  // points at byte 191.
  EXPECT_EQ(error_text("1" + repeated("+1", 96)), fmt::format("syntax error at position {}: {}", 2 * 95 + 1, too_complex));
  EXPECT_EQ(error_text("2" + repeated("*2", 96)), fmt::format("syntax error at position {}: {}", 2 * 95 + 1, too_complex));
  // Pools and functions hold their terms inside arrays: two levels each.
  EXPECT_TRUE(parse_formula(repeated("{", 47) + "1" + repeated("}", 47)));
  // 48 pools around a number make 2 * 48 + 1 = 97 levels. The outermost pool is finished last and
  // is the one that goes over, hence position 0.
  EXPECT_EQ(error_text(repeated("{", 48) + "1" + repeated("}", 48)),
            fmt::format("syntax error at position 0: {}", too_complex));
  EXPECT_TRUE(parse_formula(repeated("max(", 47) + "1" + repeated(")", 47)));
  EXPECT_FALSE(parse_formula(repeated("max(", 48) + "1" + repeated(")", 48)));
  // A dice term adds its results array below its own object.
  EXPECT_TRUE(parse_formula(repeated("(", 64) + "d6" + repeated(")", 64)));
  // The sum has 61 levels and the groups add 30, which gives 91. The next case has 67 + 30 = 97,
  // so both parts fit alone but not together.
  EXPECT_TRUE(parse_formula(repeated("(", 30) + "1" + repeated("+1", 60) + repeated(")", 30)));
  EXPECT_FALSE(parse_formula(repeated("(", 30) + "1" + repeated("+1", 66) + repeated(")", 30)));
}

// The bound is inclusive: the accepted formulas come to exactly 10000 records, the refused ones to
// more.
TEST(ParseFormula, BoundsTheDiceOneFormulaMayRoll) {
  const std::string too_many = "formula may roll more than 10000 dice";
  // Ten terms of 1000 dice are the most; the eleventh term's die is refused.
  std::string ten = "1000d6" + repeated("+1000d6", 9);
  EXPECT_TRUE(parse_formula(ten));
  // The error points at the term that goes over: `ten` is followed by the plus, so `d6` starts one
  // byte after it.
  EXPECT_EQ(error_text(ten + "+d6"), fmt::format("syntax error at position {}: {}", ten.size() + 1, too_many));
  // Each reroll or explode modifier may add its full budget of dice.
  EXPECT_TRUE(parse_formula("1000d6" + repeated("x", 90)));
  // 1000 dice and 91 budgets of 100 make 10100, while the 90 above make exactly 10000.
  EXPECT_EQ(error_text("1000d6" + repeated("x", 91)), "syntax error at position 0: " + too_many);
  // A count written as an expression counts at the largest count.
  EXPECT_TRUE(parse_formula(repeated("(1)d6+", 9) + "(1)d6"));
  // The value in the parentheses is not looked at: each `(1)d6` counts as 1000 dice, so eleven of
  // them come to 11000.
  EXPECT_FALSE(parse_formula(repeated("(1)d6+", 10) + "(1)d6"));
  // Pool entries are records too.
  EXPECT_FALSE(parse_formula("{1000d6,1000d6,1000d6,1000d6,1000d6,1000d6,1000d6,1000d6,1000d6,1000d6}"));
}

// Positions still count from the start of the given text, so the two leading spaces put the dice
// term at 2 and the plus at 5.
TEST(ParseExpr, ParsesWithoutKeepingTheText) {
  auto parsed = parse_expr("  1d6+2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(describe(*parsed), "(+:5 (d:2 1:2 6:4) 2:6)");
}

}  // namespace
}  // namespace kestu::dice
