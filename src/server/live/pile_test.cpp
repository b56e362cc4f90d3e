/*
 * Checks the pile reader and the JSON helpers beside it on small documents written inline, without
 * a running world. The pile tests go through one helper that wraps a fragment into an actor, first
 * for what counts as a pile, then for how bad members are replaced. The remaining tests pin the
 * edges of names, dotted paths, stack sizes, number types and coins.
 */
#include "server/live/pile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/systems/systems.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::parse_json;

// The text is spliced in as raw JSON, so a case can pass something other than an object. The
// doubled braces are fmt's escape for single ones: {"mode":"loot"} becomes
// {"pile":{"mode":"loot"}}.
std::optional<PileSettings> pile_of(std::string_view pile_json, DocKind kind = DocKind::actor) {
  return read_pile(doc("pile", kind, fmt::format(R"({{"pile":{}}})", pile_json)));
}

TEST(ReadPile, OnlyActorsWithALootOrMerchantMode) {
  EXPECT_EQ(pile_of(R"({"mode":"loot"})")->mode, PileMode::loot);
  EXPECT_EQ(pile_of(R"({"mode":"merchant"})")->mode, PileMode::merchant);
  // The refusals in turn: a mode in the wrong case, no mode, a pile that is a text, a document
  // that is an item, and an actor without a pile.
  EXPECT_FALSE(pile_of(R"({"mode":"Loot"})"));
  EXPECT_FALSE(pile_of(R"({})"));
  EXPECT_FALSE(pile_of(R"("loot")"));
  EXPECT_FALSE(pile_of(R"({"mode":"loot"})", DocKind::item));
  EXPECT_FALSE(read_pile(doc("pile", DocKind::actor, R"({"name":"Aria"})")));
}

TEST(ReadPile, DefaultsAndLenientMembers) {
  // `kind` is a member the reader doesn't look at, and it changes nothing.
  auto defaults = pile_of(R"({"mode":"merchant","kind":"smith"})");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->locked);
  EXPECT_EQ(defaults->range, 1);
  EXPECT_EQ(defaults->buy, 1);
  EXPECT_EQ(defaults->sell, 0.5);
  EXPECT_TRUE(defaults->unlimited.empty());
  EXPECT_FALSE(defaults->bottomless);
  EXPECT_FALSE(defaults->interest);
  EXPECT_EQ(defaults->market, Market::town);
  EXPECT_TRUE(defaults->bought.empty());

  // Nearly every member has a wrong type or a value out of range, yet the pile is still read. The
  // text "yes" for `locked` and the number 1 for `bottomless` both count as false, since only a
  // JSON true is accepted.
  auto wrong_types = pile_of(R"({"mode":"merchant","locked":"yes","range":-1,"buy":"2","sell":null,
      "unlimited":["AAAAAAAAAAAAAAAA",3,null],"bottomless":1,"interest":{"weapons":"yes","armor":2},
      "market":"metropolis","bought":{"weapons":{"n":3},"armor":{"n":"3","t":1},"gear":[1],"food":{"n":2,"t":"x"}}})");
  ASSERT_TRUE(wrong_types);
  EXPECT_FALSE(wrong_types->locked);
  EXPECT_EQ(wrong_types->range, 1);
  EXPECT_EQ(wrong_types->buy, 1);
  EXPECT_EQ(wrong_types->sell, 0.5);
  // The 3 and the null are dropped one by one and the text id beside them is kept.
  EXPECT_EQ(wrong_types->unlimited, std::vector<std::string>{"AAAAAAAAAAAAAAAA"});
  EXPECT_FALSE(wrong_types->bottomless);
  ASSERT_TRUE(wrong_types->interest);
  // Only weapons is left, because the level of armor is a number.
  EXPECT_EQ(wrong_types->interest->size(), 1u);
  EXPECT_EQ(wrong_types->interest->at("weapons"), "yes");
  EXPECT_EQ(wrong_types->market, Market::town);
  // Weapons and food remain: armor has its count as text, and gear is an array, which has no
  // member n. The size is asserted before the lookups below, as at() throws for an absent key.
  ASSERT_EQ(wrong_types->bought.size(), 2u);
  EXPECT_EQ(wrong_types->bought.at("weapons").n, 3);
  EXPECT_EQ(wrong_types->bought.at("weapons").t, 0);
  EXPECT_EQ(wrong_types->bought.at("food").t, 0);

  // Zero is a valid range and a valid factor, so it must not be taken for a missing value. The
  // interest here is a text, not an object, and so reads as none set.
  auto set = pile_of(R"({"mode":"loot","locked":true,"range":0,"buy":1.5,"sell":0,"bottomless":true,"market":"capital",
      "interest":"all"})");
  EXPECT_TRUE(set->locked);
  EXPECT_EQ(set->range, 0);
  EXPECT_EQ(set->buy, 1.5);
  EXPECT_EQ(set->sell, 0);
  EXPECT_TRUE(set->bottomless);
  EXPECT_EQ(set->market, Market::capital);
  EXPECT_FALSE(set->interest);
}

TEST(DocName, IsTheTextNameOrUnnamed) {
  EXPECT_EQ(doc_name(doc("a", DocKind::item, R"({"name":"Rope"})")), "Rope");
  // A name of another type is not turned into text: 7 does not become "7".
  EXPECT_EQ(doc_name(doc("a", DocKind::item, R"({"name":7})")), "Unnamed");
  EXPECT_EQ(doc_name(doc("a", DocKind::item)), "Unnamed");
}

TEST(DottedPaths, ReadPatchAndWrite) {
  const json::Value data = parse_json(R"({"system":{"quantity":3,"flat":1},"a.b":2})");
  ASSERT_TRUE(value_at_path(data, "system.quantity"));
  EXPECT_EQ(*value_at_path(data, "system.quantity"), 3);
  EXPECT_FALSE(value_at_path(data, "system.missing"));
  // The value of flat is the number 1, so there is nothing to step into.
  EXPECT_FALSE(value_at_path(data, "system.flat.deeper"));
  // A path splits at every dot: a key that holds a dot is out of its reach.
  EXPECT_FALSE(value_at_path(data, "a.b"));

  EXPECT_EQ(patch_at_path("system.quantity", 3), parse_json(R"({"system":{"quantity":3}})"));
  // A path of one key makes no nesting, and a null value is written as a null member instead of
  // being left out.
  EXPECT_EQ(patch_at_path("quantity", nullptr), parse_json(R"({"quantity":null})"));

  // Writing below flat replaces its 1 with an object, its sibling keep survives, and new is
  // created along with branch.
  json::Value written = parse_json(R"({"system":{"flat":1,"keep":true}})");
  set_at_path(written, "system.flat.deeper", 5);
  set_at_path(written, "new.branch", "x");
  EXPECT_EQ(written, parse_json(R"({"system":{"flat":{"deeper":5},"keep":true},"new":{"branch":"x"}})"));
}

TEST(ItemQuantity, IsTheNumberAtThePathElseOne) {
  Inventory inventory;
  inventory.quantity = "system.quantity";
  // Fractions are not rounded.
  EXPECT_EQ(item_quantity(doc("a", DocKind::item, R"({"system":{"quantity":2.5}})"), inventory), 2.5);
  EXPECT_EQ(item_quantity(doc("a", DocKind::item, R"({"system":{"quantity":"4"}})"), inventory), 1);
  // This quantity sits at the top level, where the path system.quantity doesn't lead.
  EXPECT_EQ(item_quantity(doc("a", DocKind::item, R"({"quantity":4})"), inventory), 1);
}

TEST(JsonNumber, WholeValuesAreIntegers) {
  EXPECT_TRUE(json_number(3.0).is_number_integer());
  EXPECT_EQ(json_number(3.0), 3);
  // Negative zero is whole as well and becomes the integer 0.
  EXPECT_TRUE(json_number(-0.0).is_number_integer());
  EXPECT_TRUE(json_number(2.5).is_number_float());
  // A whole value, but above 2^63 (about 9.22e18), so it can't be held as a signed 64-bit integer.
  EXPECT_TRUE(json_number(1e19).is_number_float());
}

TEST(CoinsToWrite, RefusesAValueThatIsNoCoinObject) {
  EXPECT_EQ(*coins_to_write(doc("a", DocKind::actor, R"({"c":{"gp":1}})"), "c"), parse_json(R"({"gp":1})"));
  // Null and missing both give an empty object that coins can be added to; the text below is
  // refused instead.
  EXPECT_EQ(*coins_to_write(doc("a", DocKind::actor, R"({"c":null})"), "c"), json::Value::object());
  EXPECT_EQ(*coins_to_write(doc("a", DocKind::actor, R"({})"), "c"), json::Value::object());
  auto refused = coins_to_write(doc("a", DocKind::actor, R"({"name":"Aria","c":"12 gp"})"), "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the coins of Aria can't be read");
}

}  // namespace
}  // namespace kestu::server
