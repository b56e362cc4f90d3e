/*
 * Drives the roller with scripted words instead of chance, so the exact dice, records and totals
 * of each formula are known beforehand. Most tables pass a formula through
 * `testing::roll_formula`, which parses and evaluates it, then compare the records and total of
 * the resulting term. Other tests call `roll_die`, `evaluate_roll`, `roll_results`,
 * `check_modifiers` or `modifier_target` directly, to reach inputs and errors a formula would not
 * easily give. The position of the scripted generator matters as much as the results: it shows how
 * many words were drawn and, through the order of the faces, which die got which word.
 */
#include "dice/rolling.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "dice/test_support.hpp"

namespace kestu::dice {
namespace {

using testing::describe_records;
using testing::faces_rng;
using testing::ScriptedRng;

// A word below the limit gives `word % faces + 1`. The limit is the largest multiple of `faces`
// that is not above 4294967295: for a d6 that is 4294967292, so 4294967291 leaves remainder 5 and
// shows 6.
TEST(RollDie, ThrowsAwayWordsInTheUnevenTopZone) {
  struct Case {
    std::uint32_t faces;
    std::vector<std::uint32_t> words;
    std::uint32_t face;
    std::size_t words_used;
  };
  // The limit comes from 4294967295 and not from 2^32, so even face counts that divide 2^32 lose
  // some words: a d2 redraws at 4294967294 and 4294967295, and a d1 redraws at the largest word.
  // Changing this would shift the sequence of dice a given generator produces.
  const Case cases[] = {
      {6, {4294967294u, 7}, 2, 2},   // 4294967292 and above are thrown away for a d6
      {6, {4294967291u}, 6, 1},      // the last word below the limit
      {6, {4294967292u, 0}, 1, 2},
      {3, {4294967295u, 5}, 3, 2},   // a Fudge die only skips the largest word
      {3, {4294967294u}, 3, 1},
      {2, {4294967294u, 4294967295u, 1}, 2, 3},
      {1, {4294967295u, 12345}, 1, 2},
      {1000000, {4294000000u, 4293999999u}, 1000000, 2},
  };
  for (const auto& c : cases) {
    // A fresh generator per case keeps `next` equal to the words this one die used, redraws
    // included.
    ScriptedRng rng(c.words);
    EXPECT_EQ(roll_die(rng, c.faces), c.face) << c.faces;
    EXPECT_EQ(rng.next, c.words_used) << c.faces;
  }
}

struct RollCase {
  std::string_view formula;
  std::vector<std::int64_t> faces;  // as the dice show them, in draw order
  // One entry per die in result order. A leading `~` marks an inactive die, and the letters after
  // the face mean dropped (d), rerolled (r), exploded (x), success (s) and failure (f). `=n` gives
  // the count where it differs from the face, so a success on 8 reads `8s=1` but a success on 1
  // reads `1s`.
  std::string_view records;
  double total;
};

// The kind tells `faces_rng` how to turn the listed faces into words, so it must match the dice in
// the formula. A failed ASSERT leaves this helper and not the calling test, so the remaining cases
// of a table still run.
void expect_rolls(const RollCase& c, DieKind kind = DieKind::standard) {
  auto rng = faces_rng(c.faces, kind);
  auto term = testing::roll_formula(c.formula, rng);
  ASSERT_TRUE(term) << c.formula << ": " << term.error();
  const auto* dice = std::get_if<DiceTerm>(&term->kind);
  ASSERT_NE(dice, nullptr) << c.formula;
  EXPECT_EQ(describe_records(dice->results), c.records) << c.formula;
  EXPECT_EQ(dice->total, c.total) << c.formula;
  // Equality catches both an extra draw and a missing one; a total alone could hide either.
  EXPECT_EQ(rng.next, c.faces.size()) << c.formula << ": every scripted die is drawn";
}

TEST(EvaluateRoll, KeepsAndDrops) {
  // Ties are settled by position. `kh` and `dl` give up the earlier of two equal dice, while `kl`
  // and `dh` give up the later one. An amount above the number of dice is no error: `kh5` on three
  // dice keeps all of them and `dl5` drops all of them. A bare `d` acts as `dl1`.
  const RollCase cases[] = {
      {"4d6kh3", {6, 3, 3, 1}, "6 3 3 ~1d", 12},
      {"4d6k3", {6, 1, 3, 5}, "6 ~1d 3 5", 14},
      {"2d6kh1", {4, 4}, "~4d 4", 4},
      {"2d6kl1", {4, 4}, "4 ~4d", 4},
      {"2d6dl1", {4, 4}, "~4d 4", 4},
      {"2d6d", {4, 4}, "~4d 4", 4},
      {"2d6dh1", {4, 4}, "4 ~4d", 4},
      {"3d6kh5", {1, 2, 3}, "1 2 3", 6},
      {"3d6dl5", {1, 2, 3}, "~1d ~2d ~3d", 0},
      {"3d6kh0", {1, 2, 3}, "~1d ~2d ~3d", 0},
      {"5d6kl2", {5, 1, 6, 1, 2}, "~5d 1 ~6d 1 ~2d", 2},
      {"5d6dh2", {5, 1, 6, 1, 2}, "~5d 1 ~6d 1 2", 4},
      {"4d6kh3dl1", {6, 3, 2, 1}, "6 3 ~2d ~1d", 9},  // later modifiers see only the kept dice
      {"0d6kh1", {}, "", 0},
  };
  for (const auto& c : cases) expect_rolls(c);
}

TEST(EvaluateRoll, RerollsOnceOrUntilClear) {
  // A replacement is inserted right behind the die it replaces, while the words follow the draw
  // order. In `3d6r<3` the first three words give 2, 5, 1; then 4 replaces the 2 and 3 replaces
  // the 1, which leaves 4 + 5 + 3 = 12.
  const RollCase cases[] = {
      {"1d6r", {1, 1}, "~1r 1", 1},
      {"1d20r1", {1, 12}, "~1r 12", 12},
      {"3d6r<3", {2, 5, 1, 4, 3}, "~2r 4 5 ~1r 3", 12},
      {"1d6rr", {1, 1, 3}, "~1r ~1r 3", 3},
      {"2d6rr=6", {6, 6, 2, 6, 4}, "~6r 2 ~6r ~6r 4", 6},  // all dice are rolled before any modifier
      {"1d6r1r1", {1, 1, 4}, "~1r ~1r 4", 4},  // a second r rerolls the replacement, not the rerolled die
      {"3d6kh1r1", {1, 1, 5}, "~1d ~1d 5", 5},  // rerolls look at active dice only
  };
  for (const auto& c : cases) expect_rolls(c);
}

TEST(EvaluateRoll, RerollBudgetIsOneHundredNewDice) {
  // Word 0 shows a 1 on a d6, which is what `rr` rerolls by default, so without a budget this roll
  // would not stop until the script ran out.
  ScriptedRng ones(std::vector<std::uint32_t>(200, 0));
  auto rolled = evaluate_roll(ones, DieKind::standard, 1, 6,
                              std::vector{ResolvedModifier{ModifierKind::rr, std::nullopt, std::nullopt, 3}});
  ASSERT_TRUE(rolled);
  // The first die plus 100 replacements. When the budget is spent, the last die stays active even
  // though it still matches, so the total is 1 and not 0.
  ASSERT_EQ(rolled->results.size(), 101u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_TRUE(rolled->results[i].rerolled && !rolled->results[i].active);
  EXPECT_TRUE(rolled->results[100].active);
  EXPECT_FALSE(rolled->results[100].rerolled);
  EXPECT_EQ(rolled->total, 1);
  EXPECT_EQ(ones.next, 101u);

  // The budget is per modifier: with r, 150 ones reroll 100 of them; the rest stay.
  ScriptedRng many_ones(std::vector<std::uint32_t>(300, 0));
  auto once = evaluate_roll(many_ones, DieKind::standard, 150, 6,
                            std::vector{ResolvedModifier{ModifierKind::r, std::nullopt, std::nullopt, 5}});
  ASSERT_TRUE(once);
  // 150 first dice and 100 replacements make 250 records. The 100 rerolled ones are inactive, so
  // 150 ones still count.
  EXPECT_EQ(once->results.size(), 250u);
  EXPECT_EQ(once->total, 150);
  EXPECT_EQ(many_ones.next, 250u);
}

TEST(EvaluateRoll, Explodes) {
  // An exploding die stays active and its extra die is added to the total. `x` tests the extra
  // dice again, while `xo` does not: in `2d6xo` two sixes bring two more sixes and the roll ends
  // at 24. In `2d6x>=5` the first two words are 5 and 1, and the rest extend the chain from the 5.
  const RollCase cases[] = {
      {"1d6x", {6, 6, 2}, "6x 6x 2", 14},
      {"1d6x", {6, 2}, "6x 2", 8},
      {"2d6xo", {6, 6, 6, 6}, "6x 6 6x 6", 24},
      {"2d6x>=5", {5, 1, 6, 5, 3}, "5x 6x 5x 3 1", 20},  // a chain stays behind the die that started it
      {"3d6x", {1, 2, 3}, "1 2 3", 6},
      {"1d6xkh1", {6, 4}, "6x ~4d", 6},
      {"2d6kh1x", {6, 6, 3}, "~6d 6x 3", 9},  // dropped dice do not explode
  };
  for (const auto& c : cases) expect_rolls(c);

  // Word 5 shows a 6 on a d6, so each new die would explode again; the limit of 100 new dice ends
  // the chain.
  ScriptedRng sixes(std::vector<std::uint32_t>(200, 5));
  auto rolled = evaluate_roll(sixes, DieKind::standard, 1, 6,
                              std::vector{ResolvedModifier{ModifierKind::x, std::nullopt, std::nullopt, 3}});
  ASSERT_TRUE(rolled);
  ASSERT_EQ(rolled->results.size(), 101u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_TRUE(rolled->results[i].exploded);
  // The last die matches but added no die, so it carries no flag. All 101 sixes count: 101 * 6 =
  // 606.
  EXPECT_FALSE(rolled->results[100].exploded);
  EXPECT_EQ(rolled->total, 606);
}

TEST(EvaluateRoll, CountsSuccessesAndFailures) {
  // `cs`, `cf`, `even` and `odd` rewrite the count of each active die to 1 or 0. `df` sets
  // matching dice to -1 and `sf` to minus their face, and both leave the others as they were.
  // Flags add up while counts are overwritten: in `2d6cs>=1cf<=1` the 4 keeps its success flag,
  // but `cf` sets its count to 0. For `sf<=2` the total is 3 + 9 + 10 - 1 - 2 = 19.
  const RollCase cases[] = {
      {"10d10cs>=8", {8, 1, 10, 7, 9, 2, 3, 8, 4, 5}, "8s=1 1=0 10s=1 7=0 9s=1 2=0 3=0 8s=1 4=0 5=0", 4},
      {"3d10cs>=8df1", {8, 1, 5}, "8s=1 1f=-1 5=0", 0},
      {"5d10sf<=2", {1, 2, 3, 9, 10}, "1f=-1 2f=-2 3 9 10", 19},
      {"4d6even", {1, 2, 3, 4}, "1=0 2s=1 3=0 4s=1", 2},
      {"4d6odd", {1, 2, 3, 5}, "1s 2=0 3s=1 5s=1", 3},
      {"3d6kh2cs>=5", {6, 5, 1}, "6s=1 5s=1 ~1d", 2},
      {"2d6cs>=1cf<=1", {1, 4}, "1sf 4s=0", 1},
      {"2d6cs5", {5, 6}, "5s=1 6s=1", 2},    // without a comparison a written target means >=
      {"2d6cs=5", {5, 6}, "5s=1 6=0", 1},
      {"2d6cf", {1, 2}, "1f 2=0", 1},      // without a target: at most the lowest face
      {"2d6cs", {6, 5}, "6s=1 5=0", 1},      // without a target: at least the highest face
      {"3d6sf", {1, 2, 1}, "1f=-1 2 1f=-1", 0},
  };
  for (const auto& c : cases) expect_rolls(c);
}

TEST(EvaluateRoll, AppliesMinMaxAndMargins) {
  // `min` and `max` change the dice themselves, whereas `ms` changes just the total. Plain, `>`
  // and `>=` margins give total minus target, and `<` and `<=` give target minus total: with 15
  // rolled, `ms10` gives 5 and `ms<10` gives -5. In `ms>10ms3` the second margin starts from the
  // first one's result: 15 - 10 - 3 = 2.
  const RollCase cases[] = {
      {"4d6min2", {1, 2, 6, 1}, "2 2 6 2", 12},
      {"4d6max5", {6, 2, 6, 1}, "5 2 5 1", 13},
      {"4d6ms10", {6, 2, 6, 1}, "6 2 6 1", 5},
      {"4d6ms<10", {6, 2, 6, 1}, "6 2 6 1", -5},
      {"4d6ms<=10", {1, 1, 1, 1}, "1 1 1 1", 6},
      {"4d6ms>10ms3", {6, 2, 6, 1}, "6 2 6 1", 2},  // margins apply in written order
  };
  for (const auto& c : cases) expect_rolls(c);
}

// Default targets follow the faces of the kind: on Fudge dice `r` looks for -1 and `x` for 1, and
// on coins `r` looks for 0 and `cs` for at least 1.
TEST(EvaluateRoll, FudgeAndCoinDice) {
  expect_rolls({"4dF", {-1, 0, 1, 1}, "-1 0 1 1", 1}, DieKind::fate);
  expect_rolls({"4dFr", {-1, 0, -1, 1, -1, 0}, "~-1r -1 0 ~-1r 0 1", 0}, DieKind::fate);
  expect_rolls({"4dFx", {1, 1, -1, 0, 1, 0, 0}, "1x 1x 0 1x 0 -1 0", 2}, DieKind::fate);
  expect_rolls({"3dccs", {1, 0, 1}, "1s 0 1s", 2}, DieKind::coin);
  expect_rolls({"2dcr", {0, 1, 1}, "~0r 1 1", 2}, DieKind::coin);

  // A Fudge die skips only the largest word; 5 mod 3 + 1 - 2 is 1.
  ScriptedRng fudge({4294967295u, 5});
  auto rolled = evaluate_roll(fudge, DieKind::fate, 1, 0, {});
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->results[0].result, 1);
  EXPECT_EQ(fudge.next, 2u);
}

TEST(EvaluateRoll, EmptyRollsAreLeftAlone) {
  for (std::string_view formula : {"0d6", "0d6r", "0d6x", "0d6kh2", "0d6cs>3", "0d6min2", "0d6ms3"}) {
    ScriptedRng rng({});
    auto term = testing::roll_formula(formula, rng);
    ASSERT_TRUE(term) << formula;
    const auto& dice = std::get<DiceTerm>(term->kind);
    EXPECT_TRUE(dice.results.empty()) << formula;
    // A margin works on the total and not on dice, so it still applies to an empty roll: 0 - 3 =
    // -3.
    EXPECT_EQ(dice.total, formula == "0d6ms3" ? -3 : 0) << formula;
  }
}

TEST(EvaluateRoll, HandsOutResultsAsSaturatedIntegers) {
  // min and max may bring results outside what a die shows; results truncate and saturate.
  const std::pair<double, std::int64_t> cases[] = {
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-2.7, -2},
  };
  for (const auto& [bound, handed_out] : cases) {
    ScriptedRng rng({0});
    auto rolled = evaluate_roll(rng, DieKind::standard, 1, 6,
                                std::vector{ResolvedModifier{ModifierKind::max, std::nullopt, bound, 3}});
    ASSERT_TRUE(rolled);
    // Word 0 rolls a 1, which `max` can lower but not raise, so the comparison is made for bounds
    // below 1. There -2.7 is cut towards zero to -2, and -1e300 stops at the smallest 64-bit
    // integer.
    if (bound < 1) {
      EXPECT_EQ(rolled->results[0].result, handed_out) << bound;
    }
  }
  ScriptedRng rng({0});
  auto raised = evaluate_roll(rng, DieKind::standard, 1, 6,
                              std::vector{ResolvedModifier{ModifierKind::min, std::nullopt, 1e300, 3}});
  ASSERT_TRUE(raised);
  // Only the integer `result` saturates; `count`, which feeds the total, keeps the full double.
  EXPECT_EQ(raised->results[0].result, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(raised->results[0].count, 1e300);
}

// These calls bypass `check_modifiers`, so `evaluate_roll` and `roll_results` must themselves
// report a modifier they cannot apply, with the position stored in it.
TEST(EvaluateRoll, ModifiersOutsideTheirPlaceFailInsteadOfRolling) {
  ScriptedRng rng({0});
  auto ms = evaluate_roll(rng, DieKind::standard, 1, 6,
                          std::vector{ResolvedModifier{ModifierKind::ms, std::nullopt, std::nullopt, 7}});
  ASSERT_FALSE(ms);
  EXPECT_EQ(roll_error_text(ms.error()), "invalid modifier at position 7: `ms` requires a target here");

  std::vector<double> values{1, 2};
  auto reroll = roll_results(values, std::vector{ResolvedModifier{ModifierKind::r, std::nullopt, 1.0, 4}});
  ASSERT_FALSE(reroll);
  EXPECT_EQ(roll_error_text(reroll.error()), "invalid modifier at position 4: `r` cannot be used on a dice pool");
}

struct PoolCase {
  std::string_view formula;
  std::vector<std::int64_t> faces;
  std::string_view records;
  double total;
};

TEST(RollResults, AppliesPoolModifiersToEntryTotals) {
  // An entry is judged by its total: `3d6` showing 6, 3 and 2 counts as 11. Parity is tested
  // without rounding, so 2.5 satisfies `odd` and fails `even`. Unlike dice, pools take a
  // fractional `min`.
  const PoolCase cases[] = {
      {"{1d20, 1d20}kh1", {7, 7}, "~7d 7", 7},
      {"{1d20, 1d20}kl1", {7, 7}, "7 ~7d", 7},
      {"{1d20, 1d20}k", {14, 7}, "14 ~7d", 14},
      {"{2.5, 3}odd", {}, "2.5s=1 3s=1", 2},
      {"{2.5, 4, -3}even", {}, "2.5=0 4s=1 -3=0", 1},
      {"{1.5, 7}min2.5", {}, "2.5 7", 9.5},
      {"{3d6, 10}cs>=10", {6, 3, 2}, "11s=1 10s=1", 2},
      {"{1, 5}cf<2", {}, "1f 5=0", 1},
      {"{1, 5}sf<2", {}, "1f=-1 5", 4},
      {"{1, 5}df=5", {}, "1 5f=-1", 0},
      {"{4, 5}ms>=10", {}, "4 5", -1},
      {"{-0.0, 0}dl1", {}, "~0d 0", 0},  // -0 sorts below +0
  };
  for (const auto& c : cases) {
    auto rng = faces_rng(c.faces);
    auto term = testing::roll_formula(c.formula, rng);
    ASSERT_TRUE(term) << c.formula << ": " << term.error();
    const auto& pool = std::get<PoolTerm>(term->kind);
    EXPECT_EQ(describe_records(pool.results), c.records) << c.formula;
    EXPECT_EQ(pool.total, c.total) << c.formula;
  }
  // Flags of -0 vs +0 aside, which record was dropped is visible through the sign.
  auto rng = faces_rng({});
  auto term = testing::roll_formula("{-0.0, 0}dl1", rng);
  ASSERT_TRUE(term);
  // The two zeros compare equal and print alike, so the sign bit is what identifies the entry.
  EXPECT_TRUE(std::signbit(std::get<PoolTerm>(term->kind).results[0].value));
  EXPECT_FALSE(std::get<PoolTerm>(term->kind).results[0].active);
}

// Runs the check alone, without rolling. The formula must be a single dice or pool expression,
// because the modifier pointer is dereferenced and other node types yield null.
std::string check_text(std::string_view formula, const RollData& context) {
  auto parsed = parse_formula(formula);
  if (!parsed) return "parse: " + roll_error_text(parsed.error());
  const auto* modifiers = std::visit(
      [](const auto& node) -> const std::vector<Modifier>* {
        if constexpr (requires { node.modifiers; }) {
          return &node.modifiers;
        } else {
          return nullptr;
        }
      },
      parsed->expr.kind);
  bool for_dice = std::holds_alternative<Expr::Dice>(parsed->expr.kind);
  auto resolved = check_modifiers(*modifiers, context, for_dice);
  if (!resolved) return roll_error_text(resolved.error());
  return "ok " + modifiers_text(*resolved);
}

TEST(CheckModifiers, ResolvesTargetsAndValidatesThem) {
  // A string that reads as a number, such as "2.5", is usable as a target. "1d6" is not: a
  // modifier needs a plain number, so a formula there is refused just like an object.
  RollData data{json::Value::object({{"three", 3.0}, {"half", "2.5"}, {"f", "1d6"}, {"o", json::Value::object()}}),
                       false};
  RollData zero{json::Value(), true};
  RollData none{};
  struct Case {
    std::string_view formula;
    const RollData* context;
    std::string_view text;
  };
  // The same value can be valid in one place and not in another: `@half` is a fine `min` for a
  // pool, but dice need an integer. Accepted modifiers come out in canonical form with their
  // targets filled in, so `k3d` becomes `kh3dl`.
  const Case cases[] = {
      {"4d6kh@three", &data, "ok kh3"},
      {"4d6k3d", &none, "ok kh3dl"},
      {"4d6cs>=@three", &data, "ok cs>=3"},
      {"{1,2}min@half", &data, "ok min2.5"},
      {"{1,2}min1.5", &none, "ok min1.5"},
      {"4d6min@half", &data, "invalid modifier at position 3: `min` value must be an integer for dice"},
      {"1d6min1.5", &none, "invalid modifier at position 3: `min` value must be an integer for dice"},
      {"1d6max-0.5", &none, "invalid modifier at position 3: `max` value must be an integer for dice"},
      {"4d6kh1.5", &none, "invalid modifier at position 3: `kh` amount must be a non-negative integer"},
      {"4d6dh-1", &none, "invalid modifier at position 3: `dh` amount must be a non-negative integer"},
      {"{1,2}kl@half", &data, "invalid modifier at position 5: `kl` amount must be a non-negative integer"},
      {"4d6kh@missing", &none, "missing roll data `@missing` at position 3"},
      {"4d6kh@missing", &zero, "ok kh0"},
      {"4d6r@f", &data, "roll data `@f` at position 3 is not a usable number or formula"},
      {"4d6r@o", &data, "roll data `@o` at position 3 is not a usable number or formula"},
      {"1d6rr@x", &none, "missing roll data `@x` at position 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_text(c.formula, *c.context), c.text) << c.formula;
}

TEST(CheckModifiers, AModifierErrorConsumesNoWords) {
  ScriptedRng rng({});
  auto term = testing::roll_formula("4d6kh@x", rng);
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error(), "missing roll data `@x` at position 3");
  // Reporting the error before the four d6 are rolled leaves the generator where it was, so a
  // refused roll does not disturb later ones.
  EXPECT_EQ(rng.next, 0u);
}

TEST(ModifierTarget, DefaultsFollowTheDieKind) {
  struct Case {
    ModifierKind kind;
    std::optional<DieKind> die;
    Comparison comparison;
    double value;
  };
  // `r` and `rr` default to the lowest face, `x`, `xo` and `cs` to the highest, and `cf`, `df` and
  // `sf` to the lowest with `le`. Every case passes 8 faces, yet the Fudge and coin results ignore
  // it.
  const Case cases[] = {
      {ModifierKind::r, DieKind::standard, Comparison::eq, 1},   {ModifierKind::rr, DieKind::fate, Comparison::eq, -1},
      {ModifierKind::x, DieKind::standard, Comparison::eq, 8},   {ModifierKind::xo, DieKind::coin, Comparison::eq, 1},
      {ModifierKind::cs, DieKind::fate, Comparison::ge, 1},      {ModifierKind::cf, DieKind::standard, Comparison::le, 1},
      {ModifierKind::df, DieKind::coin, Comparison::le, 0},      {ModifierKind::sf, DieKind::fate, Comparison::le, -1},
  };
  for (const auto& c : cases) {
    auto target = modifier_target(ResolvedModifier{c.kind, std::nullopt, std::nullopt, 0}, c.die, 8);
    ASSERT_TRUE(target) << canonical_name(c.kind);
    EXPECT_EQ(target->comparison, c.comparison) << canonical_name(c.kind);
    EXPECT_EQ(target->value, c.value) << canonical_name(c.kind);
  }
  // A target without a comparison keeps the default comparison of its kind, here `le` for `sf`.
  auto written = modifier_target(ResolvedModifier{ModifierKind::sf, std::nullopt, 3.0, 0}, DieKind::standard, 8);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->comparison, Comparison::le);
  EXPECT_EQ(written->value, 3);
  for (ModifierKind kind : {ModifierKind::cs, ModifierKind::cf, ModifierKind::df, ModifierKind::sf, ModifierKind::ms}) {
    // A pool has no lowest or highest face to fall back on, so these kinds need a written target.
    auto pool = modifier_target(ResolvedModifier{kind, std::nullopt, std::nullopt, 9}, std::nullopt, 0);
    ASSERT_FALSE(pool);
    EXPECT_EQ(roll_error_text(pool.error()),
              fmt::format("invalid modifier at position 9: `{}` requires a target here", canonical_name(kind)));
  }
}

TEST(Evaluate, NumbersAndTotalsThatAreNotFiniteRefuseTheRoll) {
  const std::string beyond(309, '9');  // reads as infinity
  const std::string large(200, '9');   // 1e200: finite, its square is not
  const std::string near_max = "17976931348623157" + std::string(292, '0');
  // The position names the innermost place where finiteness was lost. A literal that is too large
  // fails before the minus or `abs` around it is applied, an overflowing operation is reported at
  // its operator, and a pool sum at its opening brace. In `large * large` the operator follows 200
  // digits and a space, hence 201.
  const std::pair<std::string, std::string> cases[] = {
      {beyond, "result at position 0 is not a finite number"},
      {"-" + beyond, "result at position 1 is not a finite number"},
      {"1 + " + beyond, "result at position 4 is not a finite number"},
      {large + " * " + large, "result at position 201 is not a finite number"},
      {near_max + " + " + near_max, "result at position 310 is not a finite number"},
      {"-" + near_max + " - " + near_max, "result at position 311 is not a finite number"},
      {"(" + large + " * " + large + ") - 1", "result at position 202 is not a finite number"},
      {"{" + near_max + ", " + near_max + "}", "result at position 0 is not a finite number"},
      {"abs(" + beyond + ")", "result at position 4 is not a finite number"},
      {"sqrt(-1)", "result at position 0 is not a finite number"},
  };
  for (const auto& [formula, error] : cases) {
    testing::ScriptedRng rng({});
    auto term = testing::roll_formula(formula, rng);
    ASSERT_FALSE(term) << formula;
    EXPECT_EQ(term.error(), error) << formula.substr(0, 40);
  }
  testing::ScriptedRng rng({});
  // A large result is fine as long as it is finite: 2e200 fits a double.
  EXPECT_TRUE(testing::roll_formula(large + " * 2", rng));
}

}  // namespace
}  // namespace kestu::dice
