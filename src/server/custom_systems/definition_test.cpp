// Reading and checking a system definition: what passes, and every refusal in one table.
#include "server/custom_systems/definition.hpp"

#include <gtest/gtest.h>

namespace kestu::server {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. When a literal is
// not valid JSON the test is marked failed, with the text shown, and goes on with a default value
// instead of dereferencing an error.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// Folds both outcomes into one string so that a single table can hold accepted and refused
// definitions. No refusal text is "passed", so the two can't be confused.
std::string refusal(std::string_view text) {
  auto def = parse_system_definition(parsed(text));
  return def ? std::string("passed") : def.error().message;
}

TEST(SystemDefinition, SmallestDefinitionTakesTheDefaults) {
  // Holds the two required members and one actor type, which is the least that passes. The unknown
  // member "x" shows that extra members are skipped, and the spaces around the title show that it
  // is stored as sent.
  auto def = parse_system_definition(parsed(R"({"id":"ab","title":" Hunt ","actorTypes":{"hero":{"label":"Hero"}},"x":1})"));
  ASSERT_TRUE(def) << def.error().message;
  EXPECT_EQ(def->title, " Hunt ");
  EXPECT_EQ(def->version, "");
  // An optional member that was left out stays empty, whereas a left-out string such as version
  // becomes an empty string.
  EXPECT_FALSE(def->initiative);
  EXPECT_FALSE(def->languages);
  EXPECT_TRUE(def->item_types.empty());
  EXPECT_TRUE(def->packs.empty());
  ASSERT_EQ(def->actor_types.size(), 1u);
  EXPECT_EQ(def->actor_types.at("hero").label, "Hero");
}

TEST(SystemDefinition, ArrayFormsAndNullWhereAllowed) {
  // Gives all 11 members by position. The two nulls land on initiative and languages, which are
  // optional; the nested type, field, ruleset and pack are arrays too, and the ruleset stops after
  // its two required members.
  auto def = parse_system_definition(parsed(
      R"(["ab","T","1","me","d",null,null,{"hero":["Hero",[["hp","resource"]]]},{},[["r","R"]],[["core","Core","Item",[]]]])"));
  // ASSERT, not EXPECT, since the lines below dereference def and would have no value to read
  // after a refusal.
  ASSERT_TRUE(def) << def.error().message;
  EXPECT_EQ(def->actor_types.at("hero").fields.at(0).kind, "resource");
  EXPECT_EQ(def->rulesets.at(0).label, "R");
  EXPECT_EQ(def->packs.at(0).label, "Core");
  auto low = parse_system_definition(
      parsed(R"({"id":"ab","title":"T","initiative":{"order":"low"},"languages":"","actorTypes":{"a":{"label":""}}})"));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->initiative->order, "low");
  // An optional equals a text only when it holds one, so this also proves that languages was set.
  EXPECT_EQ(low->languages, "");
}

TEST(SystemDefinition, RefusalsNameWhatIsWrong) {
  // Spliced in as the last member of an object, so it has no trailing comma and the text before it
  // must end with one. It gives a row a valid actor type, leaving the row's own mistake as the
  // only one.
  const std::string actor = R"("actorTypes":{"hero":{"label":"Hero"}})";
  // One over the limit of 40; substr(1) then gives the longest id that passes, so both sides of
  // the limit are tested.
  const std::string id41(41, 'a');
  // 1 + 64 = 65 characters, one over the limit for keys; substr(1) drops the "k" and leaves 64,
  // which passes.
  const std::string key65 = "k" + std::string(64, 'x');
  const std::string name41(41, 'p');
  struct Case {
    std::string definition;
    std::string message;  // "passed" for a definition that is accepted
  };
  // The rows follow the order of the checks: first the reader's own messages, then id, title,
  // types and packs. Several rows hold two mistakes on purpose to fix which one is reported: "1a"
  // wins over "2b" by key order, and over the item type "3" because actor types are checked first.
  // The array rows fix the length rules: ["ab","T"] gets past the reader and fails only for want
  // of an actor type, while a twelfth element is refused. Texts are compared whole, so rewording a
  // message in definition.cpp or in the JSON reader means changing rows here.
  const Case cases[] = {
      {R"("ab")", "not a Divide Zoravuz system: invalid type: string \"ab\", expected struct Def"},
      {"null", "not a Divide Zoravuz system: invalid type: unit value, expected struct Def"},
      {"[]", "not a Divide Zoravuz system: invalid length 0, expected struct Def with 11 elements"},
      {R"(["ab","T"])", "the system needs at least one actor type"},
      {R"(["ab","T","","","",null,null,{"a":{"label":"A"}},{},[],[],1])",
       "not a Divide Zoravuz system: invalid length 12, expected fewer elements in array"},
      {R"({"id":"ab"})", "not a Divide Zoravuz system: missing field `title`"},
      {R"({"id":"ab","title":"T","version":null,)" + actor + "}", "not a Divide Zoravuz system: invalid type: unit value, expected a string"},
      {R"({"id":"ab","title":"T","initiative":"low",)" + actor + "}",
       "not a Divide Zoravuz system: invalid type: string \"low\", expected struct Initiative"},
      {R"({"id":"ab","title":"T","languages":3,)" + actor + "}",
       "not a Divide Zoravuz system: invalid type: integer `3`, expected a string"},
      {R"({"id":"ab","title":"T","actorTypes":{"a":{}}})", "not a Divide Zoravuz system: missing field `label`"},
      {R"({"id":"ab","title":"T","actorTypes":{"a":[]}})",
       "not a Divide Zoravuz system: invalid length 0, expected struct Type with 2 elements"},
      {R"({"id":"ab","title":"T","actorTypes":{"a":{"label":"A","fields":[{"key":"k"}]}}})",
       "not a Divide Zoravuz system: missing field `kind`"},
      {R"({"id":"ab","title":"T","actorTypes":{"a":{"label":"A","fields":[[]]}}})",
       "not a Divide Zoravuz system: invalid length 0, expected struct Field with 2 elements"},
      {R"({"id":"ab","title":"T","rulesets":[["r"]],)" + actor + "}",
       "not a Divide Zoravuz system: invalid length 1, expected struct RulesetDef with 5 elements"},
      {R"({"id":"ab","title":"T","packs":[["p"]],)" + actor + "}",
       "not a Divide Zoravuz system: invalid length 1, expected struct PackDef with 4 elements"},
      {R"({"id":"ab","title":"T","packs":[{"name":"p","label":"P","docs":[{"id":"x","kind":"actor"}]}],)" + actor + "}",
       "not a Divide Zoravuz system: missing field `data`"},
      {R"({"id":"a","title":"T",)" + actor + "}",
       "\"a\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"},
      {R"({"id":"..","title":"T",)" + actor + "}",
       "\"..\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"},
      {R"({"id":"a/b","title":"T",)" + actor + "}",
       "\"a/b\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"},
      {R"({"id":"","title":"T",)" + actor + "}",
       "\"\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"},
      {R"({"id":"1a","title":"T",)" + actor + "}",
       "\"1a\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"},
      {R"({"id":"aB","title":"T",)" + actor + "}",
       "\"aB\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"},
      {R"({"id":")" + id41 + R"(","title":"T",)" + actor + "}",
       "\"" + id41 + "\" can't be a system id: use 2 to 40 lower-case letters, digits and dashes, starting with a letter"},
      {R"({"id":")" + id41.substr(1) + R"(","title":"T",)" + actor + "}", "passed"},
      {R"({"id":"a-","title":"T",)" + actor + "}", "passed"},
      {R"({"id":"ab","title":" \t\n",)" + actor + "}", "the system needs a name"},
      {R"({"id":"ab","title":"T","itemTypes":{"i":{"label":"I"}}})", "the system needs at least one actor type"},
      {R"({"id":"ab","title":"T","actorTypes":{}})", "the system needs at least one actor type"},
      {R"({"id":"ab","title":"T","actorTypes":{"1a":{"label":"A"},"2b":{"label":"B"}},"itemTypes":{"3":{"label":"I"}}})",
       "\"1a\" can't be an actor type's key"},
      {R"({"id":"ab","title":"T","itemTypes":{"9":{"label":"I"}},)" + actor + "}", "\"9\" can't be an item type's key"},
      {R"({"id":"ab","title":"T","actorTypes":{"":{"label":"A"}}})", "\"\" can't be an actor type's key"},
      {R"({"id":"ab","title":"T","actorTypes":{")" + key65 + R"(":{"label":"A"}}})",
       "\"" + key65 + "\" can't be an actor type's key"},
      {R"({"id":"ab","title":"T","actorTypes":{")" + key65.substr(1) + R"(":{"label":"A"},"_":{"label":"B"},"Q":{"label":"C"}}})",
       "passed"},
      {R"({"id":"ab","title":"T","actorTypes":{"a":{"label":"Hero","fields":[{"key":"hp","kind":"x"},{"key":"h p","kind":"x"}]}}})",
       "Hero: \"h p\" can't be a field's key"},
      {R"({"id":"ab","title":"T","actorTypes":{"a":{"label":"Hero","fields":[{"key":"hp","kind":"x"},{"key":"HP","kind":"x"},{"key":"hp","kind":"y"}]}}})",
       "Hero: two fields have the key \"hp\""},
      {R"({"id":"ab","title":"T","actorTypes":{"a":{"label":"A","fields":[{"key":"hp","kind":"x"}]}},"itemTypes":{"i":{"label":"I","fields":[{"key":"hp","kind":"x"}]}}})",
       "passed"},
      {R"({"id":"ab","title":"T","packs":[{"name":"Gear","label":"G"}],)" + actor + "}",
       "\"Gear\" can't be a pack's name: use lower-case letters, digits and dashes"},
      {R"({"id":"ab","title":"T","packs":[{"name":")" + name41 + R"(","label":"G"}],)" + actor + "}",
       "\"" + name41 + "\" can't be a pack's name: use lower-case letters, digits and dashes"},
      {R"({"id":"ab","title":"T","packs":[{"name":"-","label":"G"},{"name":"1x","label":"H"}],)" + actor + "}", "passed"},
      {R"({"id":"ab","title":"T","packs":[{"name":"gear","label":"G"},{"name":"gear","label":"H"}],)" + actor + "}",
       "two packs are named \"gear\""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed definition tells which
  // row failed, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.definition), c.message) << c.definition;
}

}  // namespace
}  // namespace kestu::server
