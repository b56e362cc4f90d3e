/*
 * Pins down the pricing, coin and JSON helpers with small tables whose results can be worked out
 * by hand. Most of them share one currency of five coins and one inventory built on it, so amounts
 * are in copper throughout. Default pile settings stand for a town that pays half the value, buys
 * every category and sells at full value, and tests change single fields of them to isolate one
 * rule. Only the shelf count needs a world with documents in it; the other tests pass their data
 * in directly.
 */
#include "server/live/merchant.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "foundry/calendar.hpp"
#include "server/systems/systems.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::parse_json;

// Platinum, gold, electrum (never given as change), silver and copper.
Currency five_coins() {
  // The number is the coin's worth in copper and the flag tells whether it is given as change. The
  // list runs from high to low, so paying, which starts with the smallest coin, has to sort it
  // first.
  return Currency{"system.currency",
                  {{"pp", "Platinum", 1000, true},
                   {"gp", "Gold", 100, true},
                   {"ep", "Electrum", 50, false},
                   {"sp", "Silver", 10, true},
                   {"cp", "Copper", 1, true}}};
}

Inventory priced_inventory() {
  Inventory inventory;
  inventory.quantity = "system.quantity";
  inventory.currency = five_coins();
  inventory.price = Price{"system.price.value", "system.price.denomination"};
  // Weapons are recognised by type alone. Armor and gear share the type equipment and differ only
  // in the text at system.type.value, so both filters get exercised.
  inventory.categories = {
      {"weapons", "Weapons", {"weapon"}, std::nullopt, {}},
      {"armor", "Armor", {"equipment"}, "system.type.value", {"light", "heavy"}},
      {"gear", "Gear", {"equipment"}, "system.type.value", {"gear"}},
  };
  return inventory;
}

// Fills in all five coins because comparing maps counts zero entries too, and purses that were
// read or paid from keep theirs. Results of coins_for_amount have no zero entries and are compared
// with a plain Purse instead.
Purse purse(std::initializer_list<std::pair<const std::string, Amount>> counts) {
  Purse all{{"pp", 0}, {"gp", 0}, {"ep", 0}, {"sp", 0}, {"cp", 0}};
  for (const auto& [id, count] : counts) all[id] = count;
  return all;
}

// 1234 splits into 1000 + 2 × 100 + 3 × 10 + 4. The row for 2000 shows that coins with a count of
// 0 are not written.
TEST(CoinsText, WritesTheFewestChangeCoinsInTheSystemsOrder) {
  const Currency currency = five_coins();
  const struct {
    Amount amount;
    std::string_view text;
  } cases[] = {
      {0, "nothing"},
      {750, "7 gp, 5 sp"},
      {1, "1 cp"},
      {1234, "1 pp, 2 gp, 3 sp, 4 cp"},
      {50, "5 sp"},  // electrum gives no change
      {2000, "2 pp"},
  };
  for (const auto& c : cases) EXPECT_EQ(coins_text(currency, c.amount), c.text) << c.amount;
}

TEST(CoinsForAmount, SkipsDenominationsThatGiveNoChangeOrAreWorthLessThanOne) {
  Currency currency = five_coins();
  // Worth half a copper, it would become a unit of 0 if it weren't skipped, and the division would
  // fail.
  currency.denominations.push_back({"dust", "Dust", 0.5, true});
  EXPECT_EQ(coins_for_amount(currency, 985), (Purse{{"gp", 9}, {"sp", 8}, {"cp", 5}}));
  EXPECT_TRUE(coins_for_amount(currency, 0).empty());
}

// In the first row only platinum is there to spend, so 1000 is paid for 15 and 985 comes back in
// gold, silver and copper. The electrum row overpays by 40, which returns as 4 silver.
TEST(PayFromPurse, SmallCoinsFirstAndChangeBack) {
  const Currency currency = five_coins();
  const struct {
    std::string_view name;
    Purse before;
    Amount amount;
    // The whole purse afterwards, change included; no value means that payment was refused.
    std::optional<Purse> after;
  } cases[] = {
      {"one platinum pays 15", purse({{"pp", 1}}), 15, purse({{"gp", 9}, {"sp", 8}, {"cp", 5}})},
      {"one gold pays 5", purse({{"gp", 1}}), 5, purse({{"sp", 9}, {"cp", 5}})},
      {"copper then silver", purse({{"cp", 3}, {"sp", 5}}), 25, purse({{"cp", 8}, {"sp", 2}})},
      {"electrum is spent, change in silver", purse({{"ep", 1}}), 10, purse({{"sp", 4}})},
      {"an equal worth pays", purse({{"gp", 1}}), 100, purse({})},
      {"one short", purse({{"gp", 1}}), 101, std::nullopt},
      {"nothing costs nothing", purse({{"gp", 2}}), 0, purse({{"gp", 2}})},
      {"an empty purse pays nothing more", purse({}), 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pay_from_purse(currency, c.before, c.amount), c.after) << c.name;
}

// The purse is worth 100 - 5 = 95. Clearing the negative copper raises the bill from 50 to 55, the
// gold piece overpays by 45, and 4 silver and 5 copper come back, so exactly 50 has left the
// purse.
TEST(PayFromPurse, KeepsTheWorthWhenACountIsNegative) {
  const Currency currency = five_coins();
  auto paid = pay_from_purse(currency, purse({{"cp", -5}, {"gp", 1}}), 50);
  ASSERT_TRUE(paid);
  EXPECT_EQ(purse_worth(currency, *paid), 45);
}

// The sale price and recent purchase tests rest on these numbers, the town's 2 and 10 above all.
TEST(MarketThresholds, GrowWithTheMarket) {
  EXPECT_EQ(market_thresholds(Market::village).shelf, 1);
  EXPECT_EQ(market_thresholds(Market::village).recent, 4);
  EXPECT_EQ(market_thresholds(Market::town).shelf, 2);
  EXPECT_EQ(market_thresholds(Market::town).recent, 10);
  EXPECT_EQ(market_thresholds(Market::city).shelf, 4);
  EXPECT_EQ(market_thresholds(Market::city).recent, 25);
  EXPECT_EQ(market_thresholds(Market::capital).shelf, 8);
  EXPECT_EQ(market_thresholds(Market::capital).recent, 60);
}

TEST(RecentPurchases, AreForgottenOverAWeekOfWorldTime) {
  PileSettings town;
  town.bought["weapons"] = CategoryPurchases{10, 1000};
  EXPECT_DOUBLE_EQ(recent_purchases(town, "weapons", 1000), 10);
  // 302400 seconds are half a week, in which a town forgets half of its 10.
  EXPECT_DOUBLE_EQ(recent_purchases(town, "weapons", 1000 + 302400), 5);
  EXPECT_DOUBLE_EQ(recent_purchases(town, "weapons", 1000 + 604800), 0);
  EXPECT_DOUBLE_EQ(recent_purchases(town, "weapons", 1000 + 2 * 604800), 0);
  EXPECT_DOUBLE_EQ(recent_purchases(town, "weapons", 0), 10);  // a clock set back forgets nothing
  EXPECT_DOUBLE_EQ(recent_purchases(town, "armor", 1000), 0);
  PileSettings capital = town;
  capital.market = Market::capital;
  // A tenth of a week at the capital's 60 forgets 6 of the 10. The same record fades faster in a
  // larger market.
  EXPECT_DOUBLE_EQ(recent_purchases(capital, "weapons", 1000 + 60480), 4);
}

// World time is 0 in every row, so recorded purchases count in full and only the shelf, the
// record, the interest and the sell factor change the price.
TEST(SalePrice, FallsWithTheShelfAndRecentPurchases) {
  PileSettings town;  // sell 0.5
  PileSettings choosy = town;
  choosy.interest = std::map<std::string, std::string, std::less<>>{{"weapons", "some"}, {"armor", "yes"}, {"gear", "no"}};
  PileSettings flooded = town;
  // Exactly at the town's threshold, so the very next unit is the first to be damped.
  flooded.bought["weapons"] = CategoryPurchases{10, 0};
  PileSettings stingy = town;
  stingy.sell = 0;
  const struct {
    std::string_view name;
    // A reference, so the settings above must outlive the table.
    const PileSettings& settings;
    Amount value;
    double quantity;
    std::string_view category;
    double shelf;
    // No value means the merchant refuses the category; 0 means it would trade but the price comes
    // to nothing.
    std::optional<Amount> price;
  } cases[] = {
      {"two at full price, the third at 0.85", town, 100, 3, "weapons", 0, 142},  // 50 + 50 + 42.5
      {"two alike on the shelf", town, 100, 2, "weapons", 2, 78},                 // 42.5 + 36.125
      {"ten bought lately", flooded, 100, 1, "weapons", 0, 40},                     // 50 × 0.8
      {"damping stops at a tenth", town, 100, 1, "weapons", 1000, 5},
      {"some interest halves", choosy, 100, 1, "weapons", 0, 25},
      {"yes is full", choosy, 100, 1, "armor", 0, 50},
      {"no is no price", choosy, 100, 1, "gear", 0, std::nullopt},
      {"a missing category is no price", choosy, 100, 1, "potions", 0, std::nullopt},
      {"a sell factor of 0", stingy, 100, 1, "weapons", 0, 0},
      {"below one unit", town, 1, 1, "weapons", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sale_price(c.settings, c.value, c.quantity, c.category, c.shelf, 0), c.price) << c.name;
  }
}

// 1.1 guards the slack taken off before rounding up. 1.25 shows that a real fraction still costs a
// whole unit more.
TEST(BuyingPrice, RoundsUpPastFloatingPointNoise) {
  PileSettings settings;
  EXPECT_EQ(buying_price(settings, 100, 3), 300);
  settings.buy = 1.1;
  EXPECT_EQ(buying_price(settings, 10, 3), 33);  // 33.000000000000004 in floating point
  settings.buy = 1.25;
  EXPECT_EQ(buying_price(settings, 1, 1), 2);
  settings.buy = 0;
  EXPECT_EQ(buying_price(settings, 100, 3), 0);
}

// Text must be a number from start to end, so "cheap" is worth 0. With no denomination, or the
// unknown "zz", the 7 stays 7, and a negative price or a list ends as 0.
TEST(ItemValue, ReadsThePriceInItsDenomination) {
  const Inventory inventory = priced_inventory();
  const struct {
    std::string_view data;
    Amount value;
  } cases[] = {
      {R"({"system":{"price":{"value":15,"denomination":"gp"}}})", 1500},
      {R"({"system":{"price":{"value":"2.5","denomination":"gp"}}})", 250},
      {R"({"system":{"price":{"value":"cheap","denomination":"gp"}}})", 0},
      {R"({"system":{"price":{"value":1.5,"denomination":"cp"}}})", 2},  // halves away from zero
      {R"({"system":{"price":{"value":7}}})", 7},
      {R"({"system":{"price":{"value":7,"denomination":"zz"}}})", 7},
      {R"({"system":{"price":{"value":-3,"denomination":"gp"}}})", 0},
      {R"({"system":{"price":{"value":[1]}}})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(item_value(inventory, doc("sword", DocKind::item, c.data)), c.value) << c.data;

  // The item still carries its price of 15 gold, but without a price path in the inventory it is
  // not looked up.
  Inventory unpriced = inventory;
  unpriced.price.reset();
  EXPECT_EQ(item_value(unpriced, doc("sword", DocKind::item, cases[0].data)), 0);
}

// The value 3 is not text, so it matches neither equipment category and the item falls back to its
// type. An item with no type ends with an empty category.
TEST(ItemCategory, FirstMatchingCategoryElseTheType) {
  const Inventory inventory = priced_inventory();
  auto item = [](std::optional<std::string> type, std::string_view data) {
    Document d = doc("thing", DocKind::item, data);
    d.type = std::move(type);
    return d;
  };
  EXPECT_EQ(item_category(inventory, item("weapon", "{}")), "weapons");
  EXPECT_EQ(item_category(inventory, item("equipment", R"({"system":{"type":{"value":"heavy"}}})")), "armor");
  EXPECT_EQ(item_category(inventory, item("equipment", R"({"system":{"type":{"value":"gear"}}})")), "gear");
  EXPECT_EQ(item_category(inventory, item("equipment", R"({"system":{"type":{"value":3}}})")), "equipment");
  EXPECT_EQ(item_category(inventory, item("consumable", "{}")), "consumable");
  EXPECT_EQ(item_category(inventory, item(std::nullopt, "{}")), "");
}

TEST(ShelfCount, CountsAlikeItemsAndAFullShelfForUnlimitedOnes) {
  const Inventory inventory = priced_inventory();
  Document merchant = doc("merchant", DocKind::actor, R"({"name":"Vendor","pile":{"mode":"merchant"}})");
  auto ware = [](std::string_view stem, std::string_view type, std::string_view data) {
    Document d = doc(stem, DocKind::item, data, "merchant");
    d.type = std::string(type);
    return d;
  };
  // Only the first three are alike: the sword differs in name and the last dagger in type, and
  // their quantities of 9 would show at once in the total.
  testing::WorldFixture fixture({merchant, ware("a", "weapon", R"({"name":"Dagger","system":{"quantity":3}})"),
                                 ware("b", "weapon", R"({"name":"Dagger"})"),
                                 ware("c", "weapon", R"({"name":"Dagger","system":{"quantity":4}})"),
                                 ware("d", "weapon", R"({"name":"Sword","system":{"quantity":9}})"),
                                 ware("e", "equipment", R"({"name":"Dagger","system":{"quantity":9}})")});
  PileSettings settings = *read_pile(merchant);
  // Unlimited wares are listed by document id. The third dagger's quantity of 4 must then be
  // ignored in favour of the shelf threshold.
  settings.unlimited = {testing::id16("c")};
  const Document traded = ware("x", "weapon", R"({"name":"Dagger"})");
  // 3 + 1 (no quantity) + the town's shelf of 2 for the unlimited one.
  EXPECT_DOUBLE_EQ(shelf_count(fixture.world.docs, fixture.world.children, merchant, settings, traded, inventory), 6);
}

// The mode and the older purchase record survive because only objects on the patch's path are
// entered. The number at x gives way to an object, and the null inside it is kept as a value.
TEST(MergeJson, MergesObjectsAndReplacesEverythingElse) {
  json::Value target = parse_json(R"({"pile":{"mode":"merchant","bought":{"a":{"n":1,"t":0}}},"x":1})");
  merge_json(target, parse_json(R"({"pile":{"bought":{"b":{"n":2,"t":5}}},"x":{"y":null}})"));
  EXPECT_EQ(target, parse_json(R"({"pile":{"mode":"merchant","bought":{"a":{"n":1,"t":0},"b":{"n":2,"t":5}}},"x":{"y":null}})"));
}

// Not-a-number and values far outside 64 bits have no defined result in a plain cast, so these
// rows hold the conversion to fixed answers.
TEST(ToAmount, TruncatesAndSaturates) {
  EXPECT_EQ(to_amount(2.9), 2);
  EXPECT_EQ(to_amount(-2.9), -2);
  EXPECT_EQ(to_amount(std::nan("")), 0);
  EXPECT_EQ(to_amount(1e300), std::numeric_limits<Amount>::max());
  EXPECT_EQ(to_amount(-1e300), std::numeric_limits<Amount>::min());
}

// 12.7 loses its fraction, the text "3" counts as 0 although it looks like a number, and the
// unknown coin is dropped. An actor without any currency data still gets all five entries.
TEST(ReadPurse, HasEveryDenominationAndIgnoresTheRest) {
  const Currency currency = five_coins();
  Document actor = doc("aria", DocKind::actor, R"({"system":{"currency":{"gp":12.7,"sp":"3","zz":4}}})");
  EXPECT_EQ(read_purse(currency, actor), purse({{"gp", 12}}));
  EXPECT_EQ(read_purse(currency, doc("bare", DocKind::actor)), purse({}));
}

// The clock is found by its fixed id, so the document must be stored under exactly that key;
// without it the time is 0.
TEST(WorldTime, IsTheClocksTimeOrZero) {
  Document clock;
  clock.id = std::string(foundry::world_clock_id);
  clock.kind = DocKind::setting;
  clock.data = parse_json(R"({"time":86400})");
  DocumentMap docs;
  EXPECT_EQ(world_time(docs), 0);
  docs.emplace(clock.id, clock);
  EXPECT_EQ(world_time(docs), 86400);
}

}  // namespace
}  // namespace kestu::server
