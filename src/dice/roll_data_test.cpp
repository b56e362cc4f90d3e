/*
 * Checks how roll data paths are looked up, what the formula functions compute, how `@path`
 * references resolve and which text each error gives. Most tests are tables: the outcome is
 * flattened to a short string or number and compared with the expected one, with the path or
 * function printed on a mismatch. The helpers follow the code's own layers: describe_value shows
 * what a lookup found, while reference_text goes one step further and shows the number, parsed
 * formula or error text made from it.
 */
#include "dice/roll_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dice/rolling.hpp"
#include "dice/test_support.hpp"

namespace kestu::dice {
namespace {

// Flattens the variant to text so that one table can hold different alternatives. The last branch
// takes whatever the earlier ones did not name, so an alternative added to DataValue would show up
// as "unusable" until it gets a branch here.
std::string describe_value(const DataValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DataValue::Number>) {
          return "number " + shortest_decimal(v.value);
        } else if constexpr (std::is_same_v<V, DataValue::Formula>) {
          return "formula " + v.text;
        } else if constexpr (std::is_same_v<V, DataValue::Missing>) {
          return "missing";
        } else {
          return "unusable";
        }
      },
      value.kind);
}

// A parse failure is recorded but does not stop the test, so a default value is returned in place
// of dereferencing an empty result.
json::Value read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(LookupRollData, FollowsPathsAndClassifiesWhatItFinds) {
  json::Value data = read(R"({"a": [10, 20], "s": " 3 ", "f": "1d6+2", "e": "  ", "b": true, "c": false,
      "n": null, "o": {"x": {"y": 7}}, "Case": 1, "exp": "-1.5e2", "pt": "5.", "lead": ".5", "plus": "+4",
      "inf": "inf", "nan": "NaN", "big": "1e400", "nbsp": "\u00a0 2\u3000", "z": [[0, 1], [2, 3]]})");
  struct Case {
    std::string_view path;
    std::string_view found;
  };
  // Text is trimmed and becomes a number if it reads as a finite decimal, so " 3 " gives 3 and
  // "-1.5e2" gives -150. Words such as "inf" and the overflowing "1e400" fall through to formulas.
  // Index "01" means element 1, and an index too long for an integer is missing rather than
  // wrapped round to some element.
  const Case cases[] = {
      {"a.1", "number 20"},       {"a.01", "number 20"},     {"a.2", "missing"},
      {"a.x", "missing"},         {"b", "number 1"},         {"c", "number 0"},
      {"a", "unusable"},          {"o", "unusable"},         {"o.x.y", "number 7"},
      {"o.x.y.z", "missing"},     {"s", "number 3"},         {"f", "formula 1d6+2"},
      {"e", "missing"},           {"n", "missing"},          {"case", "missing"},
      {"Case", "number 1"},       {"exp", "number -150"},    {"pt", "number 5"},
      {"lead", "number 0.5"},     {"plus", "number 4"},      {"inf", "formula inf"},
      {"nan", "formula NaN"},     {"big", "formula 1e400"},  {"nbsp", "number 2"},
      {"z.1.0", "number 2"},      {"nothing", "missing"},    {"a.99999999999999999999999", "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_value(lookup_roll_data(data, c.path)), c.found) << c.path;

  // With a null root there is nothing to step into, whether the path starts with a name or an
  // index.
  for (std::string_view path : {"a", "x.y", "0"}) {
    EXPECT_EQ(describe_value(lookup_roll_data(json::Value(), path)), "missing") << path;
  }
  // Compares addresses: the walk must return a pointer into the caller's document, not to a copy.
  EXPECT_EQ(walk_data_path(data, "a.0"), &data["a"][0]);
  EXPECT_EQ(walk_data_path(data, "a.0.b"), nullptr);
}

TEST(ApplyDiceFunction, ComputesEachFunction) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    DiceFunction function;
    std::vector<double> args;
    double result;
  };
  // Halves round upward, not away from zero: 2.5 gives 3 but -2.5 gives -2. For min and max a NaN
  // argument is passed over, in first or last place, so {nan, 2} gives 2.
  const Case cases[] = {
      {DiceFunction::floor, {-2.5}, -3},  {DiceFunction::ceil, {2.1}, 3},      {DiceFunction::round, {2.5}, 3},
      {DiceFunction::round, {-2.5}, -2},  {DiceFunction::round, {-0.5}, 0},    {DiceFunction::round, {1.49}, 1},
      {DiceFunction::trunc, {-2.7}, -2},  {DiceFunction::abs, {-3}, 3},        {DiceFunction::sign, {-0.0}, 0},
      {DiceFunction::sign, {-4}, -1},     {DiceFunction::sign, {0.1}, 1},      {DiceFunction::sqrt, {9}, 3},
      {DiceFunction::min, {3, 1, 2}, 1},  {DiceFunction::max, {3, 1, 2}, 3},   {DiceFunction::min, {nan, 2}, 2},
      {DiceFunction::max, {2, nan}, 2},   {DiceFunction::pow, {2, 10}, 1024},  {DiceFunction::pow, {2, -1}, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_dice_function(c.function, c.args), c.result) << function_name(c.function) << " " << c.args[0];
  }
  // NaN equals nothing, itself included, so these results cannot sit in the table above and need
  // isnan.
  EXPECT_TRUE(std::isnan(apply_dice_function(DiceFunction::sqrt, std::vector{-1.0})));
  EXPECT_TRUE(std::isnan(apply_dice_function(DiceFunction::sign, std::vector{nan})));
  // The table compares with ==, which takes -0.0 and 0 as equal; the sign bit is what proves that
  // negative zero was turned into plain zero.
  EXPECT_FALSE(std::signbit(apply_dice_function(DiceFunction::sign, std::vector{-0.0})));
  // With its one argument passed over, min is left with infinity, the neutral starting value for a
  // minimum.
  EXPECT_EQ(apply_dice_function(DiceFunction::min, std::vector{nan}), std::numeric_limits<double>::infinity());
}

// Resolves the path as if the reference stood at position 4, which is why the outer position in
// the expected error texts is 4.
std::string reference_text(const RollData& context, std::string_view path, unsigned depth) {
  auto found = resolve_data_reference(context, path, 4, depth);
  if (!found) return roll_error_text(found.error());
  if (auto* number = std::get_if<double>(&*found)) return "number " + shortest_decimal(*number);
  return "formula " + testing::describe(std::get<Expr>(*found));
}

TEST(ResolveDataReference, GivesNumbersFormulasOrErrors) {
  RollData context{read(R"({"n": 3, "atk": "1+", "f": " 1d6+2", "o": [], "x": ""})"), false};
  // Same data with the missing-as-zero flag set, so that the cases differ in the flag alone.
  RollData zero{context.data, true};
  struct Case {
    const RollData* context;
    std::string_view path;
    unsigned depth;
    std::string_view text;
  };
  // Depth 7 is the last one accepted for a formula and 8 is refused. The broken "1+" at depth 8
  // reports the nesting, not the syntax error, which fixes the order: depth is checked before the
  // text is parsed. In the nested message, 4 is the place of the reference and 2 the place inside
  // "1+".
  const Case cases[] = {
      {&context, "n", 0, "number 3"},
      {&context, "f", 0, "formula (+:3 (d:0 1:0 6:2) 2:4)"},  // positions count in the trimmed text
      {&context, "f", 7, "formula (+:3 (d:0 1:0 6:2) 2:4)"},
      {&context, "f", 8, "roll data `@f` at position 4 nests formulas too deeply"},
      {&context, "atk", 8, "roll data `@atk` at position 4 nests formulas too deeply"},
      {&context, "atk", 0,
       "roll data `@atk` at position 4 contains an invalid formula: syntax error at position 2: unexpected end of formula"},
      {&context, "o", 0, "roll data `@o` at position 4 is not a usable number or formula"},
      {&context, "x", 0, "missing roll data `@x` at position 4"},
      {&context, "gone", 0, "missing roll data `@gone` at position 4"},
      {&zero, "gone", 0, "number 0"},
      {&zero, "x", 3, "number 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(reference_text(*c.context, c.path, c.depth), c.text) << c.path;
}

TEST(RollErrorText, WritesEachVariant) {
  using namespace roll_errors;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The numeric rows also fix how values are written: 1e21 in full digits, NaN as "NaN" and
  // infinities as "inf" and "-inf".
  const std::pair<RollError, std::string_view> cases[] = {
      {{Syntax{"unexpected `)`", 4}}, "syntax error at position 4: unexpected `)`"},
      {{UnknownFunction{"Foo", 2}}, "unknown function `Foo` at position 2"},
      {{FunctionArity{"pow", 0, "2", 1}}, "function `pow` at position 0 expects 2 argument(s), got 1"},
      {{InvalidModifier{"`ms` requires a target here", 4}}, "invalid modifier at position 4: `ms` requires a target here"},
      {{MissingData{"a.b", 1}}, "missing roll data `@a.b` at position 1"},
      {{UnusableData{"o", 0}}, "roll data `@o` at position 0 is not a usable number or formula"},
      {invalid_data_formula_error("atk", 4, RollError{Syntax{"unexpected end of formula", 2}}),
       "roll data `@atk` at position 4 contains an invalid formula: syntax error at position 2: unexpected end of formula"},
      {{DataTooDeep{"deep", 9}}, "roll data `@deep` at position 9 nests formulas too deeply"},
      {{InvalidDiceCount{1001, 0, 1000}}, "invalid dice count 1001 at position 0 (must be an integer from 0 to 1000)"},
      {{InvalidDiceCount{2.5, 3, 1000}}, "invalid dice count 2.5 at position 3 (must be an integer from 0 to 1000)"},
      {{InvalidDiceCount{-1, 0, 1000}}, "invalid dice count -1 at position 0 (must be an integer from 0 to 1000)"},
      {{InvalidDiceCount{1e21, 0, 1000}},
       "invalid dice count 1000000000000000000000 at position 0 (must be an integer from 0 to 1000)"},
      {{InvalidFaces{0, 2, 1000000}}, "invalid number of faces 0 at position 2 (must be an integer from 1 to 1000000)"},
      {{InvalidFaces{inf, 2, 1000000}}, "invalid number of faces inf at position 2 (must be an integer from 1 to 1000000)"},
      {{InvalidFaces{-inf, 2, 1000000}}, "invalid number of faces -inf at position 2 (must be an integer from 1 to 1000000)"},
      {{InvalidFaces{nan, 2, 1000000}}, "invalid number of faces NaN at position 2 (must be an integer from 1 to 1000000)"},
      {{InvalidFaces{0.1, 2, 1000000}}, "invalid number of faces 0.1 at position 2 (must be an integer from 1 to 1000000)"},
      {{DivisionByZero{7}}, "division by zero at position 7"},
      {{NotFinite{0}}, "result at position 0 is not a finite number"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(roll_error_text(error), text);
    RollError copy = error;  // an owned inner error is copied, not shared
    EXPECT_EQ(roll_error_text(copy), text);
  }
  // Index 6 is the nested data formula error, so this row must keep its place in the table. The
  // answer is 4, the outer reference, and not the 2 carried by the inner syntax error.
  EXPECT_EQ(roll_error_position(cases[6].first), 4u);
}

}  // namespace
}  // namespace kestu::dice
