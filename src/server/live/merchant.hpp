#pragma once
// A merchant's side of a transfer: what an item is worth, what the merchant pays for it (less
// when its shelf is full or it has bought many of the kind lately, forgotten over world time),
// and the coins that change hands, with change given in the game system's denominations.
//
// Amounts are whole numbers in the system's smallest unit (a denomination whose value is 1).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/live/pile.hpp"
#include "server/world/ops.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

struct Inventory;
struct Currency;

using Amount = std::int64_t;
// Denomination id -> number of coins.
using Purse = std::map<std::string, Amount, std::less<>>;

inline constexpr double seconds_per_week = 604800;

// How many alike a merchant keeps on its shelf, and how many of a kind it buys in a week,
// before its prices start to fall.
struct MarketThresholds {
  double shelf = 0;
  double recent = 0;
};
MarketThresholds market_thresholds(Market market);

// Truncates toward zero, saturates at the 64-bit limits, and reads not-a-number as 0.
Amount to_amount(double value);

// The number at data.time of the world clock document (world time in seconds), else 0.
double world_time(const DocumentMap& docs);

// The item's price in the smallest unit, rounded to the nearest whole amount; 0 when the
// system prices nothing.
Amount item_value(const Inventory& inventory, const Document& item);
// The first of the system's categories that takes the item, else the item's type.
std::string item_category(const Inventory& inventory, const Document& item);
// 1 for "yes" (and for a merchant with no interests at all), 0.5 for "some"; none when the
// merchant does not trade in the category.
std::optional<double> merchant_interest(const PileSettings& settings, std::string_view category);
// What is left of the category's recorded purchases at world time `now`.
double recent_purchases(const PileSettings& settings, std::string_view category, double now);
// How many items like `item` the merchant holds; an unlimited one counts as a full shelf.
double shelf_count(const DocumentMap& docs, const ChildrenIndex& children, const Document& merchant,
                   const PileSettings& settings, const Document& item, const Inventory& inventory);
// What the merchant pays for `quantity` units worth `value` each; none when not interested.
std::optional<Amount> sale_price(const PileSettings& settings, Amount value, double quantity, std::string_view category,
                                 double shelf, double now);
// What a character pays the merchant for `quantity` units worth `value` each.
Amount buying_price(const PileSettings& settings, Amount value, double quantity);

// One entry for every denomination: the actor's coins of it, truncated, or 0.
Purse read_purse(const Currency& currency, const Document& actor);
// The fewest change-giving coins worth `amount`, largest first.
Purse coins_for_amount(const Currency& currency, Amount amount);
Purse add_coins(Purse purse, const Purse& coins);
// The purse's worth in the smallest unit.
Amount purse_worth(const Currency& currency, const Purse& purse);
// Pays with the smallest coins first; the overpayment comes back as change. None when the
// purse is worth less than `amount`.
std::optional<Purse> pay_from_purse(const Currency& currency, Purse purse, Amount amount);
// "7 gp, 5 sp" in the system's order of denominations; "nothing" for 0.
std::string coins_text(const Currency& currency, Amount amount);

// Merges `patch` into `target`: objects member by member, anything else replaced.
void merge_json(json::Value& target, const json::Value& patch);

// The purse written back whole at the currency path, each count an integer.
UpdateOp purse_update_op(const Currency& currency, const Document& actor, const Purse& purse);

// The item's move, as the transfer has already checked and planned it.
struct ItemMove {
  const Document& item;
  double quantity = 0;
  std::string part;  // "Arrow ×20"
};

// Prices the move between `character` and the merchant, appends the purse and merchant
// updates to `ops`, and answers the chat line, or the merchant's refusal.
std::expected<std::string, std::string> merchant_exchange(const DocumentMap& docs, const ChildrenIndex& children,
                                                          const Inventory& inventory, const Document& merchant,
                                                          const PileSettings& settings, const Document& character,
                                                          bool character_sells, const ItemMove& move,
                                                          std::vector<Op>& ops);

}  // namespace kestu::server
