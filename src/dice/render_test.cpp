/*
 * Checks number formatting, modifier text and the two renderings of a roll. The roll tables run
 * whole formulas through the plain evaluator with an rng that is given its faces in advance, so
 * each expected string is exact. Values from roll data cannot arise that way, so the last test
 * builds its terms by hand and renders them directly.
 */
#include "dice/render.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "dice/test_support.hpp"

namespace kestu::dice {
namespace {

using testing::faces_rng;

// Covers zero, the sizes where other formatters switch to exponents, and the non-finite values.
// The sum 0.1 + 0.2 must keep all its digits, since fewer would read back as a different double.
TEST(FormatNumber, WritesShortestDecimalsWithoutExponents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {4.0, "4"},
      {-4.0, "-4"},
      {2.5, "2.5"},
      {-0.75, "-0.75"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      // The fewest digits that read back, padded with zeros; not the binary expansion.
      {18446744073709551616.0, "18446744073709552000"},
      {1e23, "100000000000000000000000"},
      {1234.5e-20, "0.000000000000000012345"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), text) << text;
  // The two functions part ways on negative zero: shortest_decimal keeps the sign, format_number
  // drops it.
  EXPECT_EQ(shortest_decimal(-0.0), "-0");
  // 1.5e300 has 301 digits before the point: 15 and then 299 zeros.
  EXPECT_EQ(format_number(-1.5e300), "-15" + std::string(299, '0'));
  // The largest double is about 1.8e308, hence 309 digits with no sign or point.
  EXPECT_EQ(format_number(std::numeric_limits<double>::max()).size(), 309u);
  // The smallest positive double is written 5e-324 at its shortest, so the 5 sits in the 324th
  // decimal place after 323 zeros.
  EXPECT_EQ(format_number(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

// Joins modifiers with and without a comparison or target, including fractional and negative
// targets. The last number in each row must leave no trace in the text.
TEST(ModifiersText, WritesCanonicalNames) {
  const std::vector<ResolvedModifier> modifiers{
      {ModifierKind::kh, std::nullopt, 3.0, 3},  {ModifierKind::dl, std::nullopt, std::nullopt, 5},
      {ModifierKind::cs, Comparison::ge, 5.0, 6}, {ModifierKind::cs, std::nullopt, 5.0, 10},
      {ModifierKind::min, std::nullopt, 2.5, 13}, {ModifierKind::r, Comparison::lt, -1.0, 19},
      {ModifierKind::even, std::nullopt, std::nullopt, 22},
  };
  EXPECT_EQ(modifiers_text(modifiers), "kh3dlcs>=5cs5min2.5r<-1even");
  EXPECT_EQ(modifiers_text({}), "");
}

// One formula, the faces to deal in draw order, and the two texts expected. The kind comes last
// with a default, so rows for standard dice can leave it out.
struct RenderCase {
  std::string_view formula;
  std::vector<std::int64_t> faces;
  std::string_view resolved;
  std::string_view breakdown;
  DieKind kind = DieKind::standard;
};

// Faces are listed as drawn, which is not always as printed. In 2d6xkl1 the two dice draw 6 and 3,
// then the exploding 6 draws 2; the 2 is shown right after the 6 that caused it, and kl1 keeps
// only that 2. Rows without dice deal no faces.
TEST(RenderRoll, WritesTheResolvedFormulaAndTheBreakdown) {
  const RenderCase cases[] = {
      {"4d6kh3", {6, 1, 3, 5}, "4d6kh3", "4d6kh3 (6, ~~1~~, 3, 5)"},
      {"4d6k3", {6, 1, 3, 5}, "4d6kh3", "4d6kh3 (6, ~~1~~, 3, 5)"},
      {"1d6x", {6, 2}, "1d6x", "1d6x (6!, 2)"},
      {"1d20r1", {1, 12}, "1d20r1", "1d20r1 (~~1~~, 12)"},
      {"{1d20, 1d20}k", {14, 7}, "{1d20, 1d20}kh", "{1d20 (14), 1d20 (7)}kh (14, ~~7~~)"},
      {"0d6", {}, "0d6", "0d6 ()"},
      {"1d20+5", {11}, "1d20 + 5", "1d20 (11) + 5"},
      {"(1+2)*3", {}, "(1 + 2) * 3", "(1 + 2) * 3"},
      {"d6", {4}, "1d6", "1d6 (4)"},
      {"d%", {42}, "1d100", "1d100 (42)"},
      {"(1d4)d6", {3, 2, 5, 1}, "(1d4)d6", "(1d4 (3))d6 (2, 5, 1)"},
      {"d(2*3)", {4}, "1d(2 * 3)", "1d(2 * 3) (4)"},
      {"5 [bonus]", {}, "5[bonus]", "5[bonus]"},
      {"1d20[fire] + 3", {14}, "1d20[fire] + 3", "1d20[fire] (14) + 3"},
      {"2d6xkl1", {6, 3, 2}, "2d6xkl1", "2d6xkl1 (~~6!~~, 2, ~~3~~)"},
      {"-2d6", {1, 2}, "-2d6", "-2d6 (1, 2)"},
      {"Floor( 1d6/2 )[half]", {5}, "floor(1d6 / 2)[half]", "floor(1d6 (5) / 2)[half]"},
      {"max(1d4, 2, .5)", {1}, "max(1d4, 2, 0.5)", "max(1d4 (1), 2, 0.5)"},
      {"{1.5, 2}min2.5", {}, "{1.5, 2}min2.5", "{1.5, 2}min2.5 (2.5, 2.5)"},
      {"{3, 1}dl1[low]", {}, "{3, 1}dl1[low]", "{3, 1}dl1[low] (3, ~~1~~)"},
      {"(1d6)[a] % 4", {6}, "(1d6)[a] % 4", "(1d6 (6))[a] % 4"},
      {"10d10cs>=8", {8, 1, 10, 7, 9, 2, 3, 8, 4, 5}, "10d10cs>=8", "10d10cs>=8 (8, 1, 10, 7, 9, 2, 3, 8, 4, 5)"},
  };
  for (const auto& c : cases) {
    // A fresh rng for each row keeps one row's draws from shifting the next.
    auto rng = faces_rng(c.faces, c.kind);
    auto term = testing::roll_formula(c.formula, rng);
    // Must be an ASSERT: it leaves the test before a failed result is dereferenced below.
    ASSERT_TRUE(term) << c.formula << ": " << term.error();
    // Both texts come from the same term, so the formula is rolled once.
    EXPECT_EQ(render_formula(*term), c.resolved) << c.formula;
    EXPECT_EQ(render_roll(*term), c.breakdown) << c.formula;
  }
  // Here the faces are the values shown, -1 to 1 for fate and 0 or 1 for coins, and the rng is
  // told the kind to match.
  const RenderCase other_dice[] = {
      {"4dF", {-1, 0, 1, 1}, "4dF", "4dF (-1, 0, 1, 1)", DieKind::fate},
      {"3dc", {0, 1, 1}, "3dc", "3dc (0, 1, 1)", DieKind::coin},
  };
  for (const auto& c : other_dice) {
    auto rng = faces_rng(c.faces, c.kind);
    auto term = testing::roll_formula(c.formula, rng);
    ASSERT_TRUE(term) << c.formula;
    EXPECT_EQ(render_formula(*term), c.resolved);
    EXPECT_EQ(render_roll(*term), c.breakdown);
  }
}

TEST(RenderRoll, WritesValuesTakenFromRollData) {
  // 1d20 plus a reference whose value is 3, and a group holding a formula from roll data.
  DiceTerm d20;
  d20.number = 1;
  d20.faces = 20;
  d20.results = {DieResult{17, 17}};
  d20.total = 17;
  // Carries the name "bonus" beside its value; only the 3 may appear in the text.
  Term reference{Term::Number{3, "bonus", std::nullopt}};
  // The total 20 is supplied by hand as 17 + 3. Rendering does not print it.
  Term sum{Term::Binary{BinaryOp::add, std::make_unique<Term>(Term{std::move(d20)}),
                        std::make_unique<Term>(std::move(reference)), 20}};
  EXPECT_EQ(render_formula(sum), "1d20 + 3");
  EXPECT_EQ(render_roll(sum), "1d20 (17) + 3");

  // The group's "half" is likewise kept out of the formula, which shows the content in
  // parentheses.
  Term group{Term::Group{std::make_unique<Term>(Term{Term::Number{0.5, std::nullopt, std::nullopt}}), 0.5, "half",
                         std::nullopt}};
  EXPECT_EQ(render_formula(group), "(0.5)");
}

}  // namespace
}  // namespace kestu::dice
