/*
 * Turns the loosely typed JSON of actors and items into checked settings and amounts, and turns
 * new values back into JSON for writing. Reading a pile refuses only a wrong document kind, a
 * `pile` that is no object, or an unknown mode; after that a bad member falls back or is skipped
 * by itself. Path reading and path writing share one splitter, so both take a dotted path apart in
 * the same way, and the coin and stack size readers go through the path reader. Nothing is kept
 * between calls.
 */
#include "server/live/pile.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "server/systems/systems.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {
namespace {

// A factor or distance of the pile: a finite number of at least 0, else the default.
double setting_number(const json::Value& pile, std::string_view key, double fallback) {
  const json::Value* value = member(pile, key);
  // Text is not converted: a factor stored as "2" gives the fallback, not 2.
  if (!value || !value->is_number()) return fallback;
  double number = value->get<double>();
  // Zero is kept as a real setting, while -1 or an infinite number gives the fallback.
  return std::isfinite(number) && number >= 0 ? number : fallback;
}

Market read_market(const json::Value& pile) {
  auto text = member_text(pile, "market");
  if (text == "village") return Market::village;
  if (text == "city") return Market::city;
  if (text == "capital") return Market::capital;
  return Market::town;
}

// Calls `step` with each key of a dotted path in turn; `last` is true for the final key.
template <class Step>
void for_each_key(std::string_view path, Step step) {
  // The keys are views into the caller's text: "system.quantity" gives "system" with false, then
  // "quantity" with true. A path without a dot is a single key, which is also the last.
  for (;;) {
    std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      step(path, true);
      return;
    }
    step(path.substr(0, dot), false);
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<PileSettings> read_pile(const Document& doc) {
  if (doc.kind != DocKind::actor) return std::nullopt;
  const json::Value* pile = member(doc.data, "pile");
  if (!pile || !pile->is_object()) return std::nullopt;
  PileSettings settings;
  // The match is exact, so "Loot" makes the actor no pile at all.
  auto mode = member_text(*pile, "mode");
  if (mode == "loot") settings.mode = PileMode::loot;
  else if (mode == "merchant") settings.mode = PileMode::merchant;
  else return std::nullopt;

  settings.locked = member_is_true(*pile, "locked");
  settings.range = setting_number(*pile, "range", 1);
  settings.buy = setting_number(*pile, "buy", 1);
  settings.sell = setting_number(*pile, "sell", 0.5);
  if (const json::Value* unlimited = member(*pile, "unlimited"); unlimited && unlimited->is_array()) {
    for (const json::Value& id : *unlimited) {
      if (id.is_string()) settings.unlimited.push_back(id.get<std::string>());
    }
  }
  settings.bottomless = member_is_true(*pile, "bottomless");
  if (const json::Value* interest = member(*pile, "interest"); interest && interest->is_object()) {
    // Created before the loop, so an object without one usable level gives an empty map, which
    // stays distinct from having no interest set.
    auto& categories = settings.interest.emplace();
    for (const auto& [category, level] : interest->items()) {
      if (level.is_string()) categories.emplace(category, level.get<std::string>());
    }
  }
  settings.market = read_market(*pile);
  if (const json::Value* bought = member(*pile, "bought"); bought && bought->is_object()) {
    for (const auto& [category, record] : bought->items()) {
      const json::Value* n = member(record, "n");
      // The count is required but the time is not: {"n":2,"t":"x"} is kept with time 0, while
      // {"n":"3","t":1} is dropped.
      if (!n || !n->is_number()) continue;
      const json::Value* t = member(record, "t");
      settings.bought.emplace(category, CategoryPurchases{n->get<double>(), t && t->is_number() ? t->get<double>() : 0});
    }
  }
  return settings;
}

std::string doc_name(const Document& doc) { return doc_name(doc, "Unnamed"); }

std::string doc_name(const Document& doc, std::string_view fallback) {
  return std::string(member_text(doc.data, "name").value_or(fallback));
}

const json::Value* value_at_path(const json::Value& data, std::string_view path) {
  const json::Value* at = &data;
  for_each_key(path, [&](std::string_view key, bool) {
    // The splitter can't be stopped early, so after a missing key `at` stays null through the
    // remaining steps.
    if (at) at = member(*at, key);
  });
  return at;
}

json::Value patch_at_path(std::string_view path, json::Value value) {
  json::Value patch = json::Value::object();
  set_at_path(patch, path, std::move(value));
  return patch;
}

void set_at_path(json::Value& data, std::string_view path, json::Value value) {
  json::Value* at = &data;
  for_each_key(path, [&](std::string_view key, bool last) {
    // Also turns the null that the line below creates for a new key into an object on the next
    // step. Writing 5 at system.flat.deeper changes flat from 1 to {"deeper":5}, and its old value
    // is lost.
    if (!at->is_object()) *at = json::Value::object();
    json::Value& next = (*at)[std::string(key)];
    // Moving is fine inside the loop because `last` is true once per path.
    if (last) next = std::move(value);
    at = &next;
  });
}

std::expected<json::Value, std::string> coins_to_write(const Document& actor, std::string_view path) {
  const json::Value* coins = value_at_path(actor.data, path);
  if (!coins || coins->is_null()) return json::Value::object();
  if (!coins->is_object()) return std::unexpected(fmt::format("the coins of {} can't be read", doc_name(actor)));
  return *coins;
}

double item_quantity(const Document& item, const Inventory& inventory) {
  const json::Value* quantity = value_at_path(item.data, inventory.quantity);
  // Only the type is checked: a fraction, a zero or a negative number comes back as stored.
  return quantity && quantity->is_number() ? quantity->get<double>() : 1;
}

json::Value json_number(double value) {
  // 2^63 is exact as a double; every whole double below it in magnitude fits.
  constexpr double limit = 9223372036854775808.0;
  // The range is tested before the cast, because casting a double that doesn't fit is undefined
  // behaviour. Infinity equals its own truncation and is stopped by the limits; not-a-number fails
  // the equality. Both stay floating-point, as 2.5 does, while 3.0 becomes 3.
  if (std::trunc(value) == value && value > -limit && value < limit) {
    return json::Value(static_cast<std::int64_t>(value));
  }
  return json::Value(value);
}

}  // namespace kestu::server
