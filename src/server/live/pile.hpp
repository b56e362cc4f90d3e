#pragma once
// Loot piles and merchants are ordinary actors marked by an object `pile` in their data; their
// wares are items whose parent is the pile. What the transfer reads of those documents: the
// pile's settings, names, stack sizes and places in data named by the game system's dotted
// paths (such as system.quantity).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct Inventory;

enum class PileMode : std::uint8_t { loot, merchant };
enum class Market : std::uint8_t { village, town, city, capital };

// How many of one category a merchant had bought as of world time `t`.
struct CategoryPurchases {
  double n = 0;
  double t = 0;
};

// Read leniently: a member of the wrong type takes its default and never refuses.
struct PileSettings {
  PileMode mode = PileMode::loot;
  bool locked = false;
  double range = 1;   // grid cells between the edges of the pile's and the character's tokens
  double buy = 1;     // price factor when the merchant sells
  double sell = 0.5;  // price factor when the merchant buys
  std::vector<std::string> unlimited;  // item ids the merchant sells without running out
  bool bottomless = false;             // buys without paying from its own coins
  std::optional<std::map<std::string, std::string, std::less<>>> interest;  // category id -> "yes", "some", …
  Market market = Market::town;
  std::map<std::string, CategoryPurchases, std::less<>> bought;
};

// The settings of an actor whose pile.mode is "loot" or "merchant"; none for anything else.
std::optional<PileSettings> read_pile(const Document& doc);

// data.name when it is a text, else "Unnamed".
std::string doc_name(const Document& doc);
// data.name when it is a text, else `fallback`.
std::string doc_name(const Document& doc, std::string_view fallback);

// The value at a dotted path of nested object members; null when a key is missing or a step
// on the way is not an object.
const json::Value* value_at_path(const json::Value& data, std::string_view path);
// A patch object whose nested keys follow the path and hold `value` at the end.
json::Value patch_at_path(std::string_view path, json::Value value);
// Writes `value` at the path, creating missing steps and replacing steps that are not objects.
void set_at_path(json::Value& data, std::string_view path, json::Value value);

// A copy of the actor's coin object at the currency path: empty when missing or null. Any
// other value there is refused with a message, so that a coin move never overwrites it.
std::expected<json::Value, std::string> coins_to_write(const Document& actor, std::string_view path);

// An item's stack size: the number at the inventory's quantity path, else 1.
double item_quantity(const Document& item, const Inventory& inventory);

// A computed amount as JSON: whole values within the 64-bit range as integers (the game
// systems' schemas ask for integer counts), anything else as a floating-point number.
json::Value json_number(double value);

}  // namespace kestu::server
