/*
 * Checks the JSON of evaluated terms as exact text, so member names, their order and number
 * formatting are all pinned. Formulas are rolled with scripted faces and written through
 * `write_dice_term`; terms that such formulas would not give are built by hand. The last test ties
 * the writer to the parser: it measures the nesting of the JSON for the deepest formulas and
 * checks that the result can still be parsed inside a larger record.
 */
#include <gtest/gtest.h>

#include <limits>

#include "dice/term.hpp"
#include "dice/test_support.hpp"
#include "json/json.hpp"

namespace kestu::dice {
namespace {

using testing::faces_rng;

// It returns a value, so it cannot use ASSERT. On failure the error text is returned instead, and
// it then shows up in the caller's comparison.
std::string term_json(std::string_view formula, std::vector<std::int64_t> faces) {
  auto rng = faces_rng(faces);
  auto term = testing::roll_formula(formula, rng);
  EXPECT_TRUE(term) << formula;
  if (!term) return term.error();
  return json::write(write_dice_term(*term));
}

// Builds the expected record of one die; rerolled, success and failure are fixed to false, so it
// does not suit dice with those flags. `count` is passed as text because the double must appear as
// `3.0`. The doubled braces are how the format string writes literal ones.
std::string die(std::int64_t result, std::string_view count, bool active = true, bool discarded = false,
                bool exploded = false) {
  return fmt::format(
      R"({{"active":{},"count":{},"discarded":{},"exploded":{},"failure":false,"rerolled":false,"result":{},"success":false}})",
      active, count, discarded, exploded, result);
}

TEST(WriteDiceTerm, WritesEachVariantWithSortedMembers) {
  struct Case {
    std::string_view formula;
    std::vector<std::int64_t> faces;
    std::string json;
  };
  // A discarded entry keeps its count in the record, as with the 1.0 in `{1, 2.5}kh`, but the
  // total of 2.5 leaves it out. Groups used as a count or as faces are kept as terms, whereas
  // plain numbers and `d%` leave just the evaluated value.
  const Case cases[] = {
      {"5", {}, R"({"type":"number","value":5.0})"},
      {"2.5[x]", {}, R"({"flavor":"x","type":"number","value":2.5})"},
      {"2d6", {3, 4},
       R"({"faces":6,"kind":"standard","modifiers":"","number":2,"results":[)" + die(3, "3.0") + "," +
           die(4, "4.0") + R"(],"total":7.0,"type":"dice"})"},
      {"d%", {42},
       R"({"faces":100,"kind":"standard","modifiers":"","number":1,"results":[)" + die(42, "42.0") +
           R"(],"total":42.0,"type":"dice"})"},
      {"(1+1)d6kh1[fire]", {2, 6},
       R"({"countTerm":{"term":{"lhs":{"type":"number","value":1.0},"op":"+","rhs":{"type":"number","value":1.0},"total":2.0,"type":"binary"},"total":2.0,"type":"group"})"
       R"(,"faces":6,"flavor":"fire","kind":"standard","modifiers":"kh1","number":2,"results":[)" +
           die(2, "2.0", false, true) + "," + die(6, "6.0") + R"(],"total":6.0,"type":"dice"})"},
      {"1d(6)x", {6, 1},
       R"({"faces":6,"facesTerm":{"term":{"type":"number","value":6.0},"total":6.0,"type":"group"},"kind":"standard","modifiers":"x","number":1,"results":[)" +
           die(6, "6.0", true, false, true) + "," + die(1, "1.0") + R"(],"total":7.0,"type":"dice"})"},
      {"-2", {}, R"({"term":{"type":"number","value":2.0},"total":-2.0,"type":"negate"})"},
      {"(3)[a]", {}, R"({"flavor":"a","term":{"type":"number","value":3.0},"total":3.0,"type":"group"})"},
      {"max(1, 2)", {},
       R"({"args":[{"type":"number","value":1.0},{"type":"number","value":2.0}],"name":"max","total":2.0,"type":"function"})"},
      {"{1, 2.5}kh", {},
       R"({"modifiers":"kh","results":[{"active":false,"count":1.0,"discarded":true,"failure":false,"success":false,"value":1.0},)"
       R"({"active":true,"count":2.5,"discarded":false,"failure":false,"success":false,"value":2.5}],)"
       R"("terms":[{"type":"number","value":1.0},{"type":"number","value":2.5}],"total":2.5,"type":"pool"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(term_json(c.formula, c.faces), c.json) << c.formula;
  }
}

TEST(WriteDiceTerm, WritesDieKindsAndOptionalMembers) {
  auto fudge_rng = faces_rng({-1, 1}, DieKind::fate);
  auto fudge = testing::roll_formula("2dF", fudge_rng);
  ASSERT_TRUE(fudge);
  json::Value fudge_json = write_dice_term(*fudge);
  EXPECT_EQ(json::write(fudge_json["kind"]), R"("fate")");
  // Fudge dice and coins report 3 and 2 faces, although neither formula writes a number of faces.
  EXPECT_EQ(json::write(fudge_json["faces"]), "3");
  EXPECT_EQ(json::write(fudge_json["results"][0]["result"]), "-1");
  EXPECT_EQ(json::write(fudge_json["results"][0]["count"]), "-1.0");

  auto coin_rng = faces_rng({0}, DieKind::coin);
  auto coin = testing::roll_formula("dc", coin_rng);
  ASSERT_TRUE(coin);
  EXPECT_EQ(json::write(write_dice_term(*coin)["kind"]), R"("coin")");
  EXPECT_EQ(json::write(write_dice_term(*coin)["faces"]), "2");

  // Built directly, because these formulas are rolled without roll data and so could not produce a
  // path.
  Term from_data{Term::Number{3, "abilities.str", std::nullopt}};
  EXPECT_EQ(json::write(write_dice_term(from_data)), R"({"dataPath":"abilities.str","type":"number","value":3.0})");
  Term group{Term::Group{std::make_unique<Term>(Term{Term::Number{4, std::nullopt, std::nullopt}}), 4, "atk",
                         std::nullopt}};
  EXPECT_EQ(json::write(write_dice_term(group)),
            R"({"dataPath":"atk","term":{"type":"number","value":4.0},"total":4.0,"type":"group"})");

  // A binary or negate term never carries flavour or a path; a number never a total.
  auto rng = faces_rng({});
  auto sum = testing::roll_formula("1[a] + 2[b]", rng);
  ASSERT_TRUE(sum);
  json::Value sum_json = write_dice_term(*sum);
  EXPECT_FALSE(sum_json.contains("flavor"));
  EXPECT_FALSE(sum_json["lhs"].contains("total"));
  EXPECT_EQ(json::write(sum_json["lhs"]["flavor"]), R"("a")");

  // Totals that are not finite are written as null.
  PoolTerm pool;
  // Evaluation refuses values that are not finite, so this pool is put together by hand to see
  // what the writer does with them.
  pool.results = {PoolResult{std::numeric_limits<double>::quiet_NaN(), 1}};
  pool.total = std::numeric_limits<double>::infinity();
  json::Value pool_json = write_dice_term(Term{std::move(pool)});
  EXPECT_EQ(json::write(pool_json["total"]), "null");
  EXPECT_EQ(json::write(pool_json["results"][0]["value"]), "null");
}

TEST(WriteDiceTerm, EmptyRollsHaveEmptyResults) {
  EXPECT_EQ(term_json("0d6", {}),
            R"({"faces":6,"kind":"standard","modifiers":"","number":0,"results":[],"total":0.0,"type":"dice"})");
}

// Counts nested containers: a plain value is 0, an empty object or array is 1, and each level
// around it adds one.
std::size_t json_depth(const json::Value& value) {
  std::size_t deepest = 0;
  if (value.is_object() || value.is_array()) {
    for (const auto& child : value) deepest = std::max(deepest, json_depth(child));
    return deepest + 1;
  }
  return 0;
}

using testing::repeated;

// The parser bounds a formula by the depth of its term JSON; the deepest formulas it accepts
// must come out exactly at that bound, and still read back inside a stored roll record.
TEST(WriteDiceTerm, TheDeepestAcceptedFormulasStayWithinTheReaderLimit) {
  // A number is one level and a dice term three: the object, its results array and a die record. A
  // sum, group or negation adds one, so `1` with 95 additions reaches 96 and `1d6` needs only 93.
  // A pool or function adds two, the object and its array, so 47 of them around a number give 95
  // and one more would jump to 97. The last row nests through `countTerm`: 3 + 17 groups + 1 dice
  // term + 29 sums + 46 groups = 96.
  const std::pair<std::string, std::size_t> deepest[] = {
      {"1" + repeated("+1", 95), 96},
      {"1d6" + repeated("+1", 93), 96},
      {repeated("{", 47) + "1" + repeated("}", 47), 95},
      {repeated("max(", 47) + "1" + repeated(")", 47), 95},
      {repeated("(", 63) + "{1d6}" + repeated("+1", 28) + repeated(")", 63), 96},
      {repeated("(", 46) + repeated("(", 17) + "1d6" + repeated(")", 17) + "d6" + repeated("+1", 29) + repeated(")", 46), 96},
  };
  for (const auto& [formula, depth] : deepest) {
    ASSERT_TRUE(parse_formula(formula)) << formula;
    // Zero words make each d6 show 1, so the dice used as a count ask for one die and ten words
    // are plenty.
    testing::ScriptedRng rng(std::vector<std::uint32_t>(10, 0));
    auto term = testing::roll_formula(formula, rng);
    ASSERT_TRUE(term) << formula;
    json::Value written = write_dice_term(*term);
    EXPECT_EQ(json_depth(written), depth) << formula;
    EXPECT_LE(json_depth(written), max_term_json_depth) << formula;

    // A chat message's roll inside an ops log row of a batch of changes.
    std::string stored = R"({"changes":[{"doc":{"data":{"roll":{"term":)" + json::write(written) + "}}}}]}";
    // The wrapper adds six containers, so a term 96 levels deep is read back at a depth of 102.
    EXPECT_TRUE(json::parse(stored)) << formula;
    // Another `+1` adds exactly one level, so it must be refused only where the formula already
    // sits at the bound. The rows with 95 would still have room for it.
    if (depth == max_term_json_depth) {
      EXPECT_FALSE(parse_formula(formula + "+1")) << formula;
    }
  }
}

}  // namespace
}  // namespace kestu::dice
