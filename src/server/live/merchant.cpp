/*
 * Turns an item's data into a price, the price into coins, and the trade into document updates.
 * merchant_exchange drives the rest: it reads the item's value once in the smallest unit, prices
 * the whole move by sale_price or buying_price, and settles it with the purse functions. Prices
 * are worked out in double and become whole amounts at the end, rounded in the merchant's favour,
 * while coin sums stay in integers that saturate instead of overflowing. Documents are only read
 * here; purses are changed as copies and leave as patches appended to the caller's list.
 */
#include "server/live/merchant.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "foundry/calendar.hpp"
#include "platform/try.hpp"
#include "server/systems/systems.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {
namespace {

// Rounding slack, so that 0.1 × 30 counts as the 3 it means.
constexpr double price_slack = 0.000000001;
// Lower bound for the product of both dampings, so a unit fetches at least a tenth of its undamped
// price. The shelf alone reaches it 15 units past its threshold (0.85^15 is about 0.087), recent
// purchases alone after 11 (0.8^11 is about 0.086).
constexpr double least_damping = 0.1;
constexpr double shelf_damping = 0.85;
constexpr double recent_damping = 0.8;

// A sum can only overflow when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
Amount saturating_add(Amount a, Amount b) {
  Amount sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<Amount>::max() : std::numeric_limits<Amount>::min();
}

// A difference can only overflow when the signs differ: taking away a negative b runs past the
// maximum, a positive one past the minimum.
Amount saturating_sub(Amount a, Amount b) {
  Amount difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<Amount>::max() : std::numeric_limits<Amount>::min();
}

// A zero factor cannot overflow, so past the check both factors are nonzero and equal signs mean
// the true product was positive.
Amount saturating_mul(Amount a, Amount b) {
  Amount product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? std::numeric_limits<Amount>::max() : std::numeric_limits<Amount>::min();
}

// The denominations in order of value, equal values in the system's order.
std::vector<const Denomination*> by_value(const Currency& currency, bool highest_first) {
  // The pointers lead into the currency's own list, so they hold only while that currency lives
  // and its denominations stay unchanged.
  std::vector<const Denomination*> sorted;
  sorted.reserve(currency.denominations.size());
  for (const Denomination& denomination : currency.denominations) sorted.push_back(&denomination);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Denomination* a, const Denomination* b) {
    return highest_first ? a->value > b->value : a->value < b->value;
  });
  return sorted;
}

// With an id listed twice the first entry wins. The pointer leads into the currency, as in
// by_value.
const Denomination* find_denomination(const Currency& currency, std::string_view id) {
  for (const Denomination& denomination : currency.denominations) {
    if (denomination.id == id) return &denomination;
  }
  return nullptr;
}

// A price written as text: the whole text must read as a number.
double number_from_text(std::string_view text) {
  // from_chars does not accept a leading plus, so "+5" would otherwise read as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Trailing text makes the whole price 0 rather than its leading number: "2.5 gp" gives 0, "2.5"
  // gives 2.5. Empty text and numbers out of range end here too.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return number;
}

// Two documents that both lack a type count as the same type.
bool same_type(const Document& a, const Document& b) { return a.type == b.type; }

// The merchant's refusals.
std::string not_interested_text(const Document& merchant, const Document& item) {
  return fmt::format("{} isn't interested in {}", doc_name(merchant), doc_name(item));
}
std::string wont_buy_text(const Document& merchant, const Document& item) {
  return fmt::format("{} won't buy {}", doc_name(merchant), doc_name(item));
}
// Both sums are written as coins, so a merchant with an empty purse is said to have "nothing".
std::string cannot_pay_text(const Currency& currency, const Document& merchant, Amount price, const Document& item,
                            Amount worth) {
  return fmt::format("{} can't pay {} for {}: it has {}", doc_name(merchant), coins_text(currency, price),
                     doc_name(item), coins_text(currency, worth));
}
std::string cannot_afford_text(const Currency& currency, const Document& character, const Document& item,
                               Amount price) {
  return fmt::format("{} can't afford {} ({})", doc_name(character), doc_name(item), coins_text(currency, price));
}

// The purse as the JSON object written at the currency path.
json::Value purse_json(const Purse& purse) {
  // Starts as an object so that a purse without entries is still written as one and not as null.
  json::Value coins = json::Value::object();
  for (const auto& [id, count] : purse) coins[id] = count;
  return coins;
}

}  // namespace

MarketThresholds market_thresholds(Market market) {
  switch (market) {
    case Market::village:
      return {1, 4};
    case Market::town:
      return {2, 10};
    case Market::city:
      return {4, 25};
    case Market::capital:
      return {8, 60};
  }
  // Reached only by a value outside the four enumerators, which is then treated as a town.
  return {2, 10};
}

// Doubles in this file become amounts through here, because a plain cast of a value outside the
// 64-bit range is undefined behaviour.
Amount to_amount(double value) { return foundry::whole_signed(value); }

double world_time(const DocumentMap& docs) {
  const Document* clock = world_get(docs, foundry::world_clock_id);
  if (!clock) return 0;
  const json::Value* time = member(clock->data, "time");
  return time && time->is_number() ? time->get<double>() : 0;
}

// The denomination is applied before rounding, so 2.5 at a denomination worth 100 gives 250 and
// not 300.
Amount item_value(const Inventory& inventory, const Document& item) {
  if (!inventory.price || !inventory.currency) return 0;
  double value = 0;
  if (const json::Value* price = value_at_path(item.data, inventory.price->value)) {
    if (price->is_number()) value = price->get<double>();
    else if (price->is_string()) value = number_from_text(text_of(*price));
  }
  // A missing or unknown denomination leaves the number as it is, which reads it as already being
  // in the smallest unit.
  if (const json::Value* named = value_at_path(item.data, inventory.price->denomination); named && named->is_string()) {
    if (const Denomination* denomination = find_denomination(*inventory.currency, text_of(*named))) {
      value *= denomination->value;
    }
  }
  // Negative prices end as 0, so the pricing functions start from a value that is not below zero.
  return std::max<Amount>(0, to_amount(std::round(value)));
}

// A category can filter by type, by a text found at a path, or by both; a filter it leaves empty
// lets everything through. Since the first match wins, the order of the categories matters when
// they overlap.
std::string item_category(const Inventory& inventory, const Document& item) {
  for (const ItemCategory& category : inventory.categories) {
    // An item without a type fails every category that lists types.
    if (!category.types.empty() &&
        (!item.type || std::find(category.types.begin(), category.types.end(), *item.type) == category.types.end())) {
      continue;
    }
    if (category.path && !category.values.empty()) {
      const json::Value* found = value_at_path(item.data, *category.path);
      std::string_view text = found && found->is_string() ? text_of(*found) : std::string_view();
      if (std::find(category.values.begin(), category.values.end(), text) == category.values.end()) continue;
    }
    return category.id;
  }
  return item.type.value_or(std::string());
}

std::optional<double> merchant_interest(const PileSettings& settings, std::string_view category) {
  // An absent interest map accepts everything, but one that is present and empty refuses every
  // category.
  if (!settings.interest) return 1;
  auto found = settings.interest->find(category);
  if (found == settings.interest->end()) return std::nullopt;
  if (found->second == "yes") return 1;
  if (found->second == "some") return 0.5;
  // Any word other than "yes" and "some" refuses, just like a category that isn't listed.
  return std::nullopt;
}

// Forgetting is linear, at one weekly threshold per week. A town forgets 10 a week, so 10
// purchases recorded half a week ago count as 5.
double recent_purchases(const PileSettings& settings, std::string_view category, double now) {
  auto found = settings.bought.find(category);
  if (found == settings.bought.end()) return 0;
  const auto [n, t] = found->second;
  // Elapsed time is held at zero or more, so a clock set back to before the record can't raise the
  // count.
  double forgotten = std::max(0.0, now - t) / seconds_per_week * market_thresholds(settings.market).recent;
  return std::max(0.0, n - forgotten);
}

double shelf_count(const DocumentMap& docs, const ChildrenIndex& children, const Document& merchant,
                   const PileSettings& settings, const Document& item, const Inventory& inventory) {
  auto shelf = children.find(merchant.id);
  if (shelf == children.end()) return 0;
  const std::string name = doc_name(item);
  double count = 0;
  for (const std::string& id : shelf->second) {
    const Document* ware = world_get(docs, id);
    // Alike means an item of the same type and the same name; quantity, price and other data play
    // no part. An id in the index without a document is passed over.
    if (!ware || ware->kind != DocKind::item || !same_type(*ware, item) || doc_name(*ware) != name) continue;
    // An unlimited ware's own quantity is ignored. It adds exactly the market's shelf threshold,
    // so the next unit bought is the first to be damped.
    bool unlimited = std::find(settings.unlimited.begin(), settings.unlimited.end(), ware->id) != settings.unlimited.end();
    count += unlimited ? market_thresholds(settings.market).shelf : item_quantity(*ware, inventory);
  }
  return count;
}

// A village with an empty shelf, a sell factor of 0.5 and three units worth 100 pays 50 + 42.5 +
// 36.125 = 128.625, floored to 128. No interest gives no price at all, whereas a price that rounds
// down to nothing is 0; the caller answers the two differently.
std::optional<Amount> sale_price(const PileSettings& settings, Amount value, double quantity, std::string_view category,
                                 double shelf, double now) {
  auto interest = merchant_interest(settings, category);
  if (!interest) return std::nullopt;
  const double recent = recent_purchases(settings, category, now);
  const auto [shelf_threshold, recent_threshold] = market_thresholds(settings.market);
  const double unit_price = *interest * (static_cast<double>(value) * settings.sell);
  double sum = 0;
  // Each unit is priced as if the ones before it had already joined the shelf and the purchases.
  for (double i = 0; i < quantity; ++i) {
    // The exponents count units past each threshold and stop at 0, so room left below a threshold
    // never raises the price. The + 1 counts the unit being priced.
    double damp = std::pow(shelf_damping, std::max(0.0, i + shelf + 1 - shelf_threshold)) *
                  std::pow(recent_damping, std::max(0.0, i + recent + 1 - recent_threshold));
    sum += unit_price * std::max(damp, least_damping);
  }
  // Rounding down happens once, on the sum: two undamped units at 0.5 each pay 1, where rounding
  // each unit would pay 0.
  return std::max<Amount>(0, to_amount(std::floor(sum + price_slack)));
}

// Only the value, the quantity and the buy factor count here; shelf, interest and recent purchases
// don't change what a character pays. The slack is taken off before rounding up, or
// 33.000000000000004 would cost 34.
Amount buying_price(const PileSettings& settings, Amount value, double quantity) {
  return std::max<Amount>(0, to_amount(std::ceil(static_cast<double>(value) * quantity * settings.buy - price_slack)));
}

Purse read_purse(const Currency& currency, const Document& actor) {
  const json::Value* coins = value_at_path(actor.data, currency.path);
  Purse purse;
  for (const Denomination& denomination : currency.denominations) {
    // A missing purse, a missing coin and a count that isn't a number all read as 0, and ids the
    // currency doesn't list are left out.
    const json::Value* count = coins ? member(*coins, denomination.id) : nullptr;
    purse[denomination.id] = count && count->is_number() ? to_amount(count->get<double>()) : 0;
  }
  return purse;
}

// Takes as many as fit of each coin from the highest value down: 985 becomes 9 of 100, 8 of 10 and
// 5 of 1. The coins add up to the full amount only if a change-giving denomination of value 1
// exists. Denominations with a count of 0 get no entry.
Purse coins_for_amount(const Currency& currency, Amount amount) {
  Purse coins;
  for (const Denomination* denomination : by_value(currency, true)) {
    // A value below 1 would truncate to a unit of 0 and the division below would divide by zero.
    if (!denomination->change || denomination->value < 1) continue;
    Amount unit = to_amount(denomination->value);
    Amount count = amount / unit;
    amount %= unit;
    if (count > 0) coins[denomination->id] = saturating_add(coins[denomination->id], count);
  }
  return coins;
}

Purse add_coins(Purse purse, const Purse& coins) {
  for (const auto& [id, count] : coins) {
    // Creates the entry at 0 when the purse doesn't have that coin yet.
    Amount& entry = purse[id];
    entry = saturating_add(entry, count);
  }
  return purse;
}

// Ids the currency doesn't know add nothing, and negative counts lower the total.
Amount purse_worth(const Currency& currency, const Purse& purse) {
  Amount total = 0;
  for (const auto& [id, count] : purse) {
    const Denomination* denomination = find_denomination(currency, id);
    if (denomination) total = saturating_add(total, saturating_mul(count, to_amount(denomination->value)));
  }
  return total;
}

// Paying 25 from 3 coins of 1 and 5 of 10 uses all three small ones, leaving 22, then three tens,
// which overpays by 8. The 8 returns as coins of 1, leaving 8 and 2. Coins that are never given as
// change are still spent.
std::optional<Purse> pay_from_purse(const Currency& currency, Purse purse, Amount amount) {
  if (purse_worth(currency, purse) < amount) return std::nullopt;
  Amount remaining = amount;
  for (const Denomination* denomination : by_value(currency, false)) {
    if (remaining < 1) break;
    // At least 1, so that the division below is defined.
    Amount unit = std::max<Amount>(1, to_amount(denomination->value));
    Amount& have = purse[denomination->id];
    // As few of the first coins that cover the rest as it takes.
    Amount needed = remaining / unit + (remaining % unit != 0 ? 1 : 0);
    // A negative count is smaller than what is needed, so it is used as it stands: the entry rises
    // to 0 and the debt is added to what remains to be paid.
    Amount use = std::min(needed, have);
    have -= use;
    remaining = saturating_sub(remaining, saturating_mul(unit, use));
  }
  // Negative counts in a purse can leave a worth that the coins themselves do not cover.
  if (remaining > 0) return std::nullopt;
  // What remains is zero or negative here, and its negation is the overpayment to hand back.
  return add_coins(std::move(purse), coins_for_amount(currency, saturating_sub(0, remaining)));
}

std::string coins_text(const Currency& currency, Amount amount) {
  if (amount == 0) return "nothing";
  Purse coins = coins_for_amount(currency, amount);
  std::string text;
  // The coins were chosen by value but are written in the currency's own order, which need not be
  // sorted.
  for (const Denomination& denomination : currency.denominations) {
    auto found = coins.find(denomination.id);
    if (found == coins.end() || found->second < 1) continue;
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {}", found->second, denomination.id);
    // An id listed twice is written once.
    coins.erase(found);
  }
  return text;
}

// A null in the patch is stored as a value and doesn't delete the member. Members that only the
// target has are kept.
void merge_json(json::Value& target, const json::Value& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  for (const auto& [key, value] : patch.items()) {
    auto found = target.find(key);
    if (found == target.end()) target[key] = value;
    else merge_json(*found, value);
  }
}

// The purse must come from this same actor document, because the update carries that document's
// version.
UpdateOp purse_update_op(const Currency& currency, const Document& actor, const Purse& purse) {
  return UpdateOp{actor.id, actor.version, patch_at_path(currency.path, purse_json(purse)), std::nullopt};
}

// The inventory must have a currency, which is read without a check. Use ops only on success: when
// the character sells, its purse update is appended before the merchant is known to be able to
// pay.
std::expected<std::string, std::string> merchant_exchange(const DocumentMap& docs, const ChildrenIndex& children,
                                                          const Inventory& inventory, const Document& merchant,
                                                          const PileSettings& settings, const Document& character,
                                                          bool character_sells, const ItemMove& move,
                                                          std::vector<Op>& ops) {
  const Currency& currency = *inventory.currency;
  const Amount value = item_value(inventory, move.item);

  if (character_sells) {
    const std::string category = item_category(inventory, move.item);
    const double now = world_time(docs);
    const double shelf = shelf_count(docs, children, merchant, settings, move.item, inventory);
    auto price = sale_price(settings, value, move.quantity, category, shelf, now);
    if (!price) return std::unexpected(not_interested_text(merchant, move.item));
    if (*price <= 0) return std::unexpected(wont_buy_text(merchant, move.item));
    TRY(coins_to_write(character, currency.path));
    ops.push_back(purse_update_op(currency, character,
                                  add_coins(read_purse(currency, character), coins_for_amount(currency, *price))));

    // The record holds what is left of earlier purchases plus this one, dated now, so one pair of
    // numbers is enough. A town that bought 10 half a week ago and now takes 3 stores 8.
    json::Value record = json::Value::object();
    record["n"] = json_number(recent_purchases(settings, category, now) + move.quantity);
    record["t"] = json_number(now);
    json::Value patch = json::Value::object();
    patch["pile"]["bought"][category] = std::move(record);
    // A bottomless merchant's purse is neither checked nor changed when it buys, but the purchase
    // is still recorded.
    if (!settings.bottomless) {
      const Purse purse = read_purse(currency, merchant);
      auto paid = pay_from_purse(currency, purse, *price);
      if (!paid) {
        return std::unexpected(cannot_pay_text(currency, merchant, *price, move.item, purse_worth(currency, purse)));
      }
      TRY(coins_to_write(merchant, currency.path));
      // Purse and purchase record are joined into one patch, so the merchant gets a single update
      // against the version that was read.
      merge_json(patch, patch_at_path(currency.path, purse_json(*paid)));
    }
    ops.push_back(UpdateOp{merchant.id, merchant.version, std::move(patch), std::nullopt});
    return fmt::format("**{}** sold {} to **{}** for {}.", doc_name(character), move.part, doc_name(merchant),
                       coins_text(currency, *price));
  }

  // The merchant's purchase record stays untouched when it sells, and a price of 0 is accepted.
  const Amount price = buying_price(settings, value, move.quantity);
  auto paid = pay_from_purse(currency, read_purse(currency, character), price);
  if (!paid) return std::unexpected(cannot_afford_text(currency, character, move.item, price));
  // Both purses are checked before either update is appended.
  TRY(coins_to_write(character, currency.path));
  TRY(coins_to_write(merchant, currency.path));
  ops.push_back(purse_update_op(currency, character, *paid));
  // A bottomless merchant takes the coins too.
  ops.push_back(purse_update_op(currency, merchant,
                                add_coins(read_purse(currency, merchant), coins_for_amount(currency, price))));
  return fmt::format("**{}** bought {} from **{}** for {}.", doc_name(character), move.part, doc_name(merchant),
                     coins_text(currency, price));
}

}  // namespace kestu::server
