/*
 * Tests patching and diffing separately against tables of JSON text, then together by applying a
 * computed patch to its starting value. The tables compare written text, which fixes number forms
 * and member order as well as content.
 */
#include "shared/merge_patch.hpp"
#include "testing/json_text.hpp"

#include <gtest/gtest.h>

namespace kestu::shared {
namespace {

using test_support::parse;

TEST(MergePatch, ApplyTable) {
  struct Case { std::string_view target, patch, result; };
  // In the second row `a` does not exist yet, and the null inside its patch must still vanish
  // rather than be stored. An empty object as a patch changes nothing in an existing object, but
  // turns 7 into `{}`.
  const Case cases[] = {
      {R"({"a":5})", R"({"a":{"b":null,"c":1}})", R"({"a":{"c":1}})"},
      {R"({})", R"({"a":{"b":null,"c":1}})", R"({"a":{"c":1}})"},
      {R"({})", R"({"a":null})", R"({})"},
      {R"([1,2])", R"({"a":null})", R"({})"},
      {R"({})", R"({"a":{"x":null}})", R"({"a":{}})"},
      {R"({"a":1})", R"([1])", R"([1])"},
      {R"({"a":1})", R"(null)", R"(null)"},
      {R"({"a":1})", R"("x")", R"("x")"},
      {R"({"list":[1,2],"keep":true})", R"({"list":[3]})", R"({"keep":true,"list":[3]})"},
      {R"({"a":{"b":1}})", R"({"a":{}})", R"({"a":{"b":1}})"},
      {R"(7)", R"({})", R"({})"},
      {R"({"a":1})", R"({"a":1.0})", R"({"a":1.0})"},
  };
  for (const auto& c : cases) {
    json::Value target = parse(c.target);
    apply_merge_patch(target, parse(c.patch));
    EXPECT_EQ(json::write(target), c.result) << c.target << " + " << c.patch;
  }
}

TEST(MergePatch, DiffTable) {
  struct Case { std::string_view from, to, diff; };
  // 1 and 1.0 count as different, so the change is kept in the patch. Equal arrays or numbers at
  // the top level come back whole, while equal objects give `{}`. The row ending in `{"a":null}`
  // yields a patch that would remove `a`, not set it to null.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"c":3})", R"({"b":null,"c":3})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1}})", R"({"a":{"y":null}})"},
      {R"({"a":1})", R"({"a":1.0})", R"({"a":1.0})"},
      {R"({"a":[1,2]})", R"({"a":[1,3]})", R"({"a":[1,3]})"},
      {R"([1])", R"([1])", R"([1])"},
      {R"(5)", R"(5)", R"(5)"},
      {R"({"a":1})", R"(7)", R"(7)"},
      {R"(7)", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({})", R"({})", R"({})"},
      {R"({"a":{"b":1}})", R"({"a":{"b":1}})", R"({})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::write(diff_merge_patch(parse(c.from), parse(c.to))), c.diff) << c.from << " -> " << c.to;
}

TEST(MergePatch, DiffAppliedToFromGivesTo) {
  // No target here holds a null member, since such a pair could not survive the round trip.
  const std::string_view pairs[][2] = {
      {R"({"x":1,"y":{"z":[1,2],"w":"a"},"v":true})", R"({"x":2.5,"y":{"z":[1],"q":{}},"u":"new"})"},
      {R"({"deep":{"a":{"b":{"c":1}}}})", R"({"deep":{"a":{"b":{"d":2}}}})"},
  };
  for (const auto& [from_text, to_text] : pairs) {
    json::Value from = parse(from_text), to = parse(to_text);
    // The patch works in place, so it is applied to a copy and `from` stays intact for the diff.
    json::Value copy = from;
    apply_merge_patch(copy, diff_merge_patch(from, to));
    EXPECT_TRUE(json::equal(copy, to)) << json::write(copy);
  }
}

}  // namespace
}  // namespace kestu::shared
