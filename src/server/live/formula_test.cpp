/*
 * Runs formula texts through the parser and evaluate_formula, and compares the total, the error
 * text or the written term. The first tests cover arithmetic, the order of draws and references
 * into roll data; the later ones push each bound of a roll, on nesting, text length and dice, to
 * its edge or past it. Where the faces matter the generator is scripted with faces_rng, and
 * elsewhere fixed_rng will do.
 */
#include "server/live/formula.hpp"

#include <string>

#include <gtest/gtest.h>

#include "dice/chacha_rng.hpp"
#include "dice/parser.hpp"
#include "dice/render.hpp"
#include "dice/test_support.hpp"
#include "json/json.hpp"

namespace kestu::server {
namespace {

using dice::testing::faces_rng;

// Bad JSON marks the test as failed but does not stop it: the data is then a default Value.
dice::RollData data_of(std::string_view json_text, bool missing_counts_as_zero = false) {
  auto value = json::parse(json_text);
  EXPECT_TRUE(value.has_value()) << json_text;
  return dice::RollData{value ? std::move(*value) : json::Value(), missing_counts_as_zero};
}

// The total, or the error text.
std::string outcome(std::string_view formula, const dice::RollData& data, dice::DiceRng& rng) {
  auto parsed = dice::parse_formula(formula);
  if (!parsed) return dice::roll_error_text(parsed.error());
  auto term = evaluate_formula(*parsed, rng, data);
  if (!term) return dice::roll_error_text(term.error());
  return dice::format_number(dice::term_total(*term));
}

// For tests whose outcome does not depend on the faces that come up, such as totals of "0d6" or
// errors about bounds.
dice::ChaCha20Rng fixed_rng() {
  std::array<std::byte, 32> key{};
  return dice::ChaCha20Rng(key);
}

TEST(EvaluateFormula, ArithmeticAndItsErrors) {
  const dice::RollData none{};
  struct Case {
    std::string_view formula;
    std::string_view expected;
  };
  // Positions count characters from 0 and point at the operator for a binary node: the '/' in the
  // pow case is at 13, where 1e300 / 1e-10 would exceed the range of a double. round(-2.5) giving
  // -2 shows that halves go up.
  const Case cases[] = {
      {"1+2*3", "7"},
      {"-7 % 3", "-1"},
      {"7.5 % 2", "1.5"},
      {"(1+2)*-2", "-6"},
      {"10/4", "2.5"},
      {"max(1, 5, 3) + min(2)", "7"},
      {"pow(2, 10)", "1024"},
      {"round(-2.5)", "-2"},
      {"0/0", "division by zero at position 1"},
      {"1 % -0", "division by zero at position 2"},
      {"1/0.0000001", "10000000"},
      {"pow(10, 300) / 0.0000000001", "result at position 13 is not a finite number"},
      {"sqrt(-1)", "result at position 0 is not a finite number"},
      {"0d6", "0"},
      {"1001d6", "invalid dice count 1001 at position 0 (must be an integer from 0 to 1000)"},
      {"(2.5)d6", "invalid dice count 2.5 at position 0 (must be an integer from 0 to 1000)"},
      {"(-1)d6", "invalid dice count -1 at position 0 (must be an integer from 0 to 1000)"},
      {"1d(0)", "invalid number of faces 0 at position 2 (must be an integer from 1 to 1000000)"},
      {"1d(1000001)", "invalid number of faces 1000001 at position 2 (must be an integer from 1 to 1000000)"},
      {"2 + 1d(2.5)", "invalid number of faces 2.5 at position 6 (must be an integer from 1 to 1000000)"},
      {"@str + 1", "missing roll data `@str` at position 0"},
  };
  for (const Case& c : cases) {
    // A new generator for each row keeps the rows independent of their order.
    auto rng = fixed_rng();
    EXPECT_EQ(outcome(c.formula, none, rng), c.expected) << c.formula;
  }
}

TEST(EvaluateFormula, DiceComeFromTheGeneratorInOrder) {
  // 3 and 5 go to the 2d6, and 2 to the die with a million faces, for a total of 10.
  auto rng = faces_rng({3, 5, 2});
  auto parsed = dice::parse_formula("2d6 + 1d(1000000)");
  ASSERT_TRUE(parsed);
  auto term = evaluate_formula(*parsed, rng, {});
  ASSERT_TRUE(term) << dice::roll_error_text(term.error());
  EXPECT_EQ(dice::render_roll(*term), "2d6 (3, 5) + 1d(1000000) (2)");
  EXPECT_EQ(dice::term_total(*term), 10);
  // A count written as an expression keeps its breakdown; a plain count does not.
  auto counted = dice::parse_formula("(1+1)d6");
  // The count comes to 2, so two faces are supplied.
  auto rng2 = faces_rng({1, 1});
  auto kept = evaluate_formula(*counted, rng2, {});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(json::write(dice::write_dice_term(*kept)).find("countTerm") != std::string::npos);
  EXPECT_TRUE(json::write(dice::write_dice_term(*term)).find("countTerm") == std::string::npos);
}

TEST(EvaluateFormula, RollDataNumbersAndFormulas) {
  auto rng = fixed_rng();
  // "b" is a text that holds only a number, and it comes back as a plain number term with its
  // path, while "a" becomes a group around its evaluated formula.
  auto data = data_of(R"({"a": "1 + @b", "b": "2", "obj": {"x": 1}, "flag": true, "list": [4, 5]})");
  auto parsed = dice::parse_formula("@a");
  ASSERT_TRUE(parsed);
  auto term = evaluate_formula(*parsed, rng, data);
  ASSERT_TRUE(term) << dice::roll_error_text(term.error());
  EXPECT_EQ(json::write(dice::write_dice_term(*term)),
            R"({"dataPath":"a","term":{"lhs":{"type":"number","value":1.0},"op":"+","rhs":{"dataPath":"b","type":"number","value":2.0},"total":3.0,"type":"binary"},"total":3.0,"type":"group"})");
  // true counts as 1 and list indexes start at 0, so this is 1 + 5.
  EXPECT_EQ(outcome("@flag + @list.1", data, rng), "6");
  EXPECT_EQ(outcome("@obj", data, rng), "roll data `@obj` at position 0 is not a usable number or formula");
  EXPECT_EQ(outcome("1 + @nothing", data_of("{}", true), rng), "1");
  // The two positions belong to different texts: 4 is where @bad stands in the outer formula, 3 is
  // the end of "1 +".
  EXPECT_EQ(outcome("2 + @bad", data_of(R"({"bad": "1 +"})"), rng),
            "roll data `@bad` at position 4 contains an invalid formula: syntax error at position 3: unexpected end of formula");
}

TEST(EvaluateFormula, NineDataFormulasNestTooDeeply) {
  std::string chain = "{";
  for (int i = 1; i <= 9; ++i) chain += fmt::format(R"("f{}": "1 + @f{}",)", i, i + 1);
  chain += R"("f10": "1"})";
  auto rng = fixed_rng();
  // Built from the inside out, as each reference wraps the error of the next. Every @f stands at
  // position 4 of "1 + @f", except @f1, which is the whole formula and so at 0.
  std::string expected = "roll data `@f9` at position 4 nests formulas too deeply";
  for (int level = 8; level >= 1; --level) {
    expected = fmt::format("roll data `@f{}` at position {} contains an invalid formula: {}", level, level == 1 ? 0 : 4,
                           expected);
  }
  EXPECT_EQ(outcome("@f1", data_of(chain), rng), expected);
  // Eight of them are fine.
  std::string eight = "{";
  // Seven formulas add 1 each and f8 supplies the last 1, which gives 8.
  for (int i = 1; i <= 7; ++i) eight += fmt::format(R"("f{}": "1 + @f{}",)", i, i + 1);
  eight += R"("f8": "1"})";
  EXPECT_EQ(outcome("@f1", data_of(eight), rng), "8");
}

// References that lead back to themselves, or branch wide at every level, end with an error
// instead of evaluating without end.
TEST(EvaluateFormula, ReferenceCyclesAndWideBranchingEndWithAnError) {
  auto rng = fixed_rng();
  // The text is only 2 bytes long, so the bound on nesting ends the cycle well before the one on
  // bytes.
  std::string self = outcome("@a", data_of(R"({"a": "@a"})"), rng);
  EXPECT_NE(self.find("nests formulas too deeply"), std::string::npos) << self;

  // Seven levels of 41 references each would be 41^7 evaluations.
  std::string data = "{";
  // Each text is 168 bytes and a8 is 3, so a complete a7 reads 168 + 41 * 3 = 291. After the 3
  // bytes of "@a1" and 1008 for a1 to a6, the bound of 4096 is passed within the eleventh a7.
  for (int level = 1; level <= 7; ++level) {
    std::string refs = fmt::format("max(@a{}", level + 1);
    for (int i = 0; i < 40; ++i) refs += fmt::format(",@a{}", level + 1);
    refs += ")";
    data += fmt::format(R"("a{}": "{}",)", level, refs);
  }
  data += R"("a8": "1+1"})";
  std::string branching = outcome("@a1", data_of(data), rng);
  EXPECT_NE(branching.find("formulas from roll data make the roll longer than 4096 bytes"), std::string::npos)
      << branching;
}

std::string nested(std::string inner, int groups) {
  for (int i = 0; i < groups; ++i) inner = "(" + inner + ")";
  return inner;
}

TEST(EvaluateFormula, BoundsCountAcrossEveryLevel) {
  auto rng = fixed_rng();
  // Each data formula alone is within the dice bound; together they are not.
  std::string many = outcome("@a + @a + @a", data_of(R"({"a": "1000d6 + 1000d6 + 1000d6 + 1000d6"})"), rng);
  EXPECT_NE(many.find("formula may roll more than 10000 dice"), std::string::npos) << many;

  // A reference 81 levels down in the term leaves 15 levels to its data formula.
  std::string outer = "1";
  // Each round adds a group and a sum, two levels, so the innermost 1 ends up at level 81.
  for (int i = 0; i < 40; ++i) outer = "(" + outer + "+1)";
  outer.replace(outer.find("(1+1)"), 5, "(@d+1)");
  // The data formula starts at level 82: its 14 groups fill 82 to 95 and the number lands on 96,
  // the last level allowed. One more group pushes it to 97. The total is the 1 from the data plus
  // 40.
  EXPECT_EQ(outcome(outer, data_of(fmt::format(R"({{"d": "{}"}})", nested("1", 14))), rng), "41");
  std::string too_deep = outcome(outer, data_of(fmt::format(R"({{"d": "{}"}})", nested("1", 15))), rng);
  EXPECT_NE(too_deep.find("its result would nest more than 96 levels"), std::string::npos) << too_deep;
}

TEST(EvaluateFormula, WithinBoundsTheTermStaysReadable) {
  // The deepest data nesting accepted still writes a term the JSON reader takes back.
  std::string data = "1";
  // The term takes 65 levels: three outer groups, the reference, these 60 groups and the number.
  for (int i = 0; i < 60; ++i) data = "(" + data + ")";
  auto rng = fixed_rng();
  auto parsed = dice::parse_formula("(((@d)))");
  ASSERT_TRUE(parsed);
  auto term = evaluate_formula(*parsed, rng, data_of(fmt::format(R"({{"d": "{}"}})", data)));
  ASSERT_TRUE(term) << dice::roll_error_text(term.error());
  // The wrapper puts six more containers around the term, so the reader has to accept 71 levels
  // here.
  std::string stored = R"({"changes":[{"doc":{"data":{"roll":{"term":)" + json::write(dice::write_dice_term(*term)) + "}}}}]}";
  EXPECT_TRUE(json::parse(stored));
}

}  // namespace
}  // namespace kestu::server
