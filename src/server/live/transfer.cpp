/*
 * Plans and applies one exchange of an item, coins or both between two actors. handle_transfer has
 * trade build the complete list of operations from a world that trade only reads, adds the chat
 * message and hands everything to apply_changes as one batch. Inside trade the two actors are
 * sorted into pile and character, the user's rights are checked, and control then splits into a
 * merchant path and a loot path that share move_item. A refusal at any step returns at once
 * through the expected value, and the operations planned so far are dropped with the local
 * outcome. The order of the checks therefore decides which text the user gets when several would
 * apply.
 */
#include "server/live/transfer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "dice/numbers.hpp"
#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/live/merchant.hpp"
#include "server/systems/systems.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {
namespace {

// The most of one stack a single transfer moves.
constexpr double most_per_transfer = 10000;
// The grid of a map that names none.
constexpr double default_grid_size = 100;

// The refusals, in the order the checks run.
constexpr std::string_view no_such_actor_text = "no such actor";
// Refused early because the steps after it rely on two distinct actors: a token is filed under the
// pile or the character, not both, and coins are written as two separate updates.
constexpr std::string_view same_actor_text = "that's the same actor";
constexpr std::string_view no_pile_text = "neither is a loot pile";
constexpr std::string_view not_your_character_text = "you can only take for (or give from) your own characters";
constexpr std::string_view merchant_coins_text = "merchants trade items, not coins";
constexpr std::string_view nothing_to_trade_text = "nothing to trade";
constexpr std::string_view no_trade_coins_text = "this game system has no coins to trade with";
constexpr std::string_view item_not_there_text = "that item isn't there";
constexpr std::string_view no_coins_text = "this game system has no coins";
constexpr std::string_view nothing_to_move_text = "nothing to move";

std::string locked_text(const Document& pile) { return fmt::format("{} is locked", doc_name(pile)); }
std::string too_far_text(const Document& pile) { return fmt::format("you're too far from {}", doc_name(pile)); }
std::string cannot_move_text(const Document& item) { return fmt::format("{} can't be moved", doc_name(item)); }
std::string not_enough_items_text(double quantity, const Document& item) {
  return fmt::format("there aren't {} of {}", dice::format_number(quantity), doc_name(item));
}
std::string not_enough_coins_text(double amount, std::string_view id) {
  return fmt::format("there aren't {} {} to move", dice::format_number(amount), id);
}
std::string no_such_coin_text(std::string_view id) { return fmt::format("no such coin: {}", id); }

// Infinity passes this test and NaN fails it, so callers must also bound the number: move_item
// does so with the cap, move_coins with what the giver holds.
bool is_whole(double number) { return std::trunc(number) == number; }

// Amounts of 0 count as not asked for, so {gp: 0} is the same as no coins. A negative amount does
// count, which lets it reach the refusal in move_coins instead of being ignored.
bool asks_for_coins(const TradeRequest& request) {
  return request.currency &&
         std::any_of(request.currency->begin(), request.currency->end(), [](const auto& coin) { return coin.second != 0; });
}

// A missing key and a value of another type both read as 0, so a width of "1" given as text counts
// as 0 and not as 1.
double number_or_zero(const json::Value& data, std::string_view key) {
  const json::Value* value = member(data, key);
  return value && value->is_number() ? value->get<double>() : 0;
}

// The children of `parent` of one kind, in byte order of their ids.
std::vector<const Document*> children_of_kind(const DocumentMap& docs, const ChildrenIndex& children,
                                              std::string_view parent, DocKind kind) {
  std::vector<const Document*> found;
  auto listed = children.find(parent);
  if (listed == children.end()) return found;
  for (const std::string& id : listed->second) {
    const Document* child = world_get(docs, id);
    // The index gives ids alone, so each is checked again against the document itself; an id
    // without a document or with another parent is skipped. The pointers lead into `docs` and hold
    // only while that map is unchanged.
    if (child && child->kind == kind && child->parent == parent) found.push_back(child);
  }
  return found;
}

// The tokens of the pile and of the character, found in one pass over the world.
struct TokensOf {
  std::vector<const Document*> pile;
  std::vector<const Document*> character;
};

TokensOf tokens_of_actors(const DocumentMap& docs, std::string_view pile_id, std::string_view character_id) {
  TokensOf tokens;
  for (const auto& [id, doc] : docs) {
    if (doc.kind != DocKind::token) continue;
    auto actor = member_text(doc.data, "actor");
    if (actor == pile_id) tokens.pile.push_back(&doc);
    else if (actor == character_id) tokens.character.push_back(&doc);
  }
  return tokens;
}

// Falls back to 100 when the token has no map, or the map's size is missing, not a number, 0 or
// negative. A result above 0 is thus guaranteed, and radii and ranges can be scaled by it.
double grid_size_of(const DocumentMap& docs, const Document& token) {
  const Document* map = token.parent ? world_get(docs, *token.parent) : nullptr;
  if (!map) return default_grid_size;
  const json::Value* size = value_at_path(map->data, "grid.size");
  if (!size || !size->is_number() || !(size->get<double>() > 0)) return default_grid_size;
  return size->get<double>();
}

struct Circle {
  double x = 0;
  double y = 0;
  double radius = 0;
};

Circle token_circle(const Document& token, double grid) {
  const json::Value& data = token.data;
  // The larger side decides, with half a cell as the floor, so a token without a size still has
  // some extent. At grid 100 a 3 by 1 token gets radius 150, and one of width and height 0 gets
  // radius 25.
  double cells = std::max({number_or_zero(data, "width"), number_or_zero(data, "height"), 0.5});
  return Circle{number_or_zero(data, "x"), number_or_zero(data, "y"), grid * cells / 2};
}

// The sides of a transfer once the pile is known.
struct Sides {
  // These are references into the world and into locals of trade, so a Sides must not outlive the
  // call that built it.
  const Document& from;
  const Document& to;
  const Document& pile;
  const PileSettings& settings;
  const Document& character;
  bool pile_gives = false;
};

// Plans the item's move: the receiving side (and copies of its effects), then the giving side.
std::expected<ItemMove, std::string> move_item(const DocumentMap& docs, const ChildrenIndex& children,
                                               const Inventory& inventory, const Sides& sides,
                                               const TradeRequest& request, const NewId& new_id,
                                               std::vector<Op>& ops) {
  // The caller must have checked that the request names an item; the optional is read here without
  // a test.
  const Document* item = world_get(docs, *request.item);
  if (!item || item->kind != DocKind::item || item->parent != sides.from.id) {
    return std::unexpected(std::string(item_not_there_text));
  }
  // An empty list of types lets everything move. With a list, an item that has no type is refused
  // as well.
  if (!inventory.items.empty() &&
      (!item->type || std::find(inventory.items.begin(), inventory.items.end(), *item->type) == inventory.items.end())) {
    return std::unexpected(cannot_move_text(*item));
  }
  const double available = item_quantity(*item, inventory);
  // Leaving out the quantity asks for the whole stack, and that number then passes the same checks
  // as a stated one.
  const double quantity = request.quantity.value_or(available);
  const auto& unlimited = sides.settings.unlimited;
  // Wares are endless only while a merchant gives them away; the same id on an item sold to a
  // merchant has no effect.
  const bool endless = sides.settings.mode == PileMode::merchant && sides.pile_gives &&
                       std::find(unlimited.begin(), unlimited.end(), item->id) != unlimited.end();
  // Written as !(quantity > 0) so that NaN is refused too. For endless wares the stack size is no
  // limit, but the cap still is: 20 torches can leave a stack of 1, while 10001 cannot.
  if (!(quantity > 0) || !is_whole(quantity) || quantity > most_per_transfer || (!endless && quantity > available)) {
    return std::unexpected(not_enough_items_text(quantity, *item));
  }

  // Joining a stack only raises its quantity, say from 7 to 9 when 2 arrive; effects of the moved
  // item are not copied then. The stack's version goes along as the base of the update.
  if (const Document* stack = find_stack(docs, children, sides.to, *item, inventory)) {
    ops.push_back(UpdateOp{stack->id, stack->version,
                           patch_at_path(inventory.quantity, json_number(item_quantity(*stack, inventory) + quantity)),
                           std::nullopt});
  } else {
    Document copy;
    copy.id = TRY(new_id());
    copy.kind = DocKind::item;
    copy.type = item->type;
    copy.parent = sides.to.id;
    copy.ownership = sides.to.ownership;
    copy.data = item->data;
    set_at_path(copy.data, inventory.quantity, json_number(quantity));
    // The container named in the copied data belongs to the giver, so the copy starts loose at the
    // receiver.
    if (inventory.container) set_at_path(copy.data, *inventory.container, nullptr);
    // The id is saved first because the copy is moved away on the next line, and its effects need
    // the id as their parent.
    const std::string copy_id = copy.id;
    ops.push_back(CreateOp{std::move(copy)});
    for (const Document* effect : children_of_kind(docs, children, item->id, DocKind::effect)) {
      Document effect_copy;
      effect_copy.id = TRY(new_id());
      effect_copy.kind = effect->kind;
      effect_copy.type = effect->type;
      effect_copy.parent = copy_id;
      effect_copy.ownership = sides.to.ownership;
      effect_copy.data = effect->data;
      ops.push_back(CreateOp{std::move(effect_copy)});
    }
  }

  if (!endless) {
    // Taking 3 of 5 leaves an update to 2; taking 5 of 5 deletes the item, so no stack of 0 stays
    // behind.
    if (available > quantity) {
      ops.push_back(UpdateOp{item->id, item->version, patch_at_path(inventory.quantity, json_number(available - quantity)),
                             std::nullopt});
    } else {
      ops.push_back(DeleteOp{item->id, item->version});
    }
  }
  std::string part = quantity == 1 ? doc_name(*item) : fmt::format("{} ×{}", doc_name(*item), dice::format_number(quantity));
  return ItemMove{*item, quantity, std::move(part)};
}

// Plans a loot pile's coin move; answers its part of the chat line, empty when no coins move.
std::expected<std::string, std::string> move_coins(const Inventory& inventory, const Sides& sides,
                                                   const TradeRequest& request, std::vector<Op>& ops) {
  if (!asks_for_coins(request)) return std::string();
  if (!inventory.currency) return std::unexpected(std::string(no_coins_text));
  const Currency& currency = *inventory.currency;
  const json::Value* giving = value_at_path(sides.from.data, currency.path);
  // A giver whose coins are missing or not an object counts as having none, so a positive amount
  // is refused further down. The receiver is treated more strictly: coins_to_write can refuse,
  // which keeps unreadable coins from being overwritten.
  json::Value giver = giving && giving->is_object() ? *giving : json::Value::object();
  json::Value taker = TRY(coins_to_write(sides.to, currency.path));

  std::string part;
  // Walking the system's denominations, not the request, puts the chat line in the system's coin
  // order. With 10 gp at hand and 5 asked, the giver is left with 5 and the receiver gains 5; both
  // changes stay in local copies until all amounts have passed.
  for (const Denomination& denomination : currency.denominations) {
    auto asked = request.currency->find(denomination.id);
    if (asked == request.currency->end() || asked->second == 0) continue;
    const double amount = asked->second;
    const double have = number_or_zero(giver, denomination.id);
    if (!(amount > 0) || !is_whole(amount) || amount > have) {
      return std::unexpected(not_enough_coins_text(amount, denomination.id));
    }
    giver[denomination.id] = json_number(have - amount);
    taker[denomination.id] = json_number(number_or_zero(taker, denomination.id) + amount);
    if (!part.empty()) part += ", ";
    part += fmt::format("{} {}", dice::format_number(amount), denomination.id);
  }
  // The loop above looks up known coins only, so unknown ids need their own pass. It also refuses
  // an unknown coin asked for with amount 0.
  for (const auto& [id, amount] : *request.currency) {
    bool known = std::any_of(currency.denominations.begin(), currency.denominations.end(),
                             [&](const Denomination& denomination) { return denomination.id == id; });
    if (!known) return std::unexpected(no_such_coin_text(id));
  }
  ops.push_back(UpdateOp{sides.from.id, sides.from.version, patch_at_path(currency.path, std::move(giver)), std::nullopt});
  ops.push_back(UpdateOp{sides.to.id, sides.to.version, patch_at_path(currency.path, std::move(taker)), std::nullopt});
  return part;
}

Document chat_message(std::string id, const SessionUser& user, std::string line) {
  Document message;
  message.id = std::move(id);
  message.kind = DocKind::chat_message;
  message.data = json::Value::object();
  message.data["author"] = user.id;
  message.data["content"] = std::move(line);
  // An empty list names nobody to whisper to, which makes the line public.
  message.data["whisper"] = json::Value::array();
  return message;
}

}  // namespace

std::expected<const Document*, std::string> find_actor(const DocumentMap& docs, std::string_view id) {
  const Document* doc = world_get(docs, id);
  // A missing document and one of another kind get the same answer, so an item's id is no more an
  // actor than an unknown id.
  if (!doc || doc->kind != DocKind::actor) return std::unexpected(std::string(no_such_actor_text));
  return doc;
}

bool pile_in_reach(const DocumentMap& docs, const Document& pile, const Document& character, double range) {
  const TokensOf tokens = tokens_of_actors(docs, pile.id, character.id);
  for (const Document* pile_token : tokens.pile) {
    // A pile whose tokens are all hidden is out of reach, and the player is told about distance,
    // not about hiding. The character's own tokens are not tested for this.
    if (member_is_true(pile_token->data, "hidden")) continue;
    const double grid = grid_size_of(docs, *pile_token);
    const Circle p = token_circle(*pile_token, grid);
    for (const Document* character_token : tokens.character) {
      // Equal parents mean the same map, which is why the pile's grid serves for both tokens. Two
      // tokens without a parent also compare equal and are measured at the default grid.
      if (character_token->parent != pile_token->parent) continue;
      const Circle c = token_circle(*character_token, grid);
      // The gap runs from edge to edge and is negative when the circles overlap. With grid 100 and
      // two tokens of one cell, centres 201 apart leave 101, just in reach at range 1; 202 leaves
      // 102 and is not.
      const double gap = std::hypot(p.x - c.x, p.y - c.y) - p.radius - c.radius;
      // One map unit of slack: standing next to the pile is in reach at range 1.
      if (range * grid + 1 >= gap) return true;
    }
  }
  return false;
}

const Document* find_stack(const DocumentMap& docs, const ChildrenIndex& children, const Document& to,
                           const Document& item, const Inventory& inventory) {
  const std::string name = doc_name(item);
  // The first match wins and is returned even if its effects differ from the moved item's. Without
  // a container path in the inventory, held items are not tested for being loose.
  for (const Document* held : children_of_kind(docs, children, to.id, DocKind::item)) {
    if (held->type != item.type || doc_name(*held) != name) continue;
    if (inventory.container) {
      const json::Value* container = value_at_path(held->data, *inventory.container);
      if (container && !container->is_null()) continue;
    }
    return held;
  }
  return nullptr;
}

std::expected<TradeOutcome, std::string> trade(const DocumentMap& docs, const ChildrenIndex& children,
                                               const Inventory& inventory, const SessionUser& user,
                                               const TradeRequest& request, const NewId& new_id) {
  const Document& from = *TRY(find_actor(docs, request.from));
  const Document& to = *TRY(find_actor(docs, request.to));
  if (from.id == to.id) return std::unexpected(std::string(same_actor_text));
  const std::optional<PileSettings> from_pile = read_pile(from);
  const std::optional<PileSettings> to_pile = read_pile(to);
  if (!from_pile && !to_pile) return std::unexpected(std::string(no_pile_text));
  // When both are piles, the giving one is the pile.
  const bool pile_gives = from_pile.has_value();
  // The settings are bound by reference to one of the two optionals, which live until trade
  // returns. `to_pile` is read only when the giver is no pile, and the check above then guarantees
  // that it has a value.
  const Sides sides{from, to, pile_gives ? from : to, pile_gives ? *from_pile : *to_pile, pile_gives ? to : from,
                    pile_gives};

  // A GM skips ownership, lock and distance together. For others ownership comes first, so someone
  // who does not own the character learns neither about the lock nor about the distance.
  if (!is_gm_level(user)) {
    if (access_level(docs, user, sides.character) != AccessLevel::owner) {
      return std::unexpected(std::string(not_your_character_text));
    }
    if (sides.settings.locked) return std::unexpected(locked_text(sides.pile));
    if (!pile_in_reach(docs, sides.pile, sides.character, sides.settings.range)) {
      return std::unexpected(too_far_text(sides.pile));
    }
  }

  TradeOutcome outcome;
  if (sides.settings.mode == PileMode::merchant) {
    if (asks_for_coins(request)) return std::unexpected(std::string(merchant_coins_text));
    if (!request.item) return std::unexpected(std::string(nothing_to_trade_text));
    if (!inventory.currency) return std::unexpected(std::string(no_trade_coins_text));
    // The goods are planned before the payment because merchant_exchange needs the move, with its
    // item and quantity, as input. Its operations follow those of the item in the same list.
    ItemMove move = TRY(move_item(docs, children, inventory, sides, request, new_id, outcome.ops));
    outcome.chat_line = TRY(merchant_exchange(docs, children, inventory, sides.pile, sides.settings, sides.character,
                                              !pile_gives, move, outcome.ops));
    return outcome;
  }

  std::vector<std::string> parts;
  // The item goes first, so its operations and its words precede those of the coins. If the coins
  // are then refused, the planned item move is lost with them and nothing half-done is applied.
  if (request.item) parts.push_back(TRY(move_item(docs, children, inventory, sides, request, new_id, outcome.ops)).part);
  if (std::string coins = TRY(move_coins(inventory, sides, request, outcome.ops)); !coins.empty()) {
    parts.push_back(std::move(coins));
  }
  if (parts.empty()) return std::unexpected(std::string(nothing_to_move_text));
  const std::string moved = fmt::format("{}", fmt::join(parts, " and "));
  outcome.chat_line = pile_gives
                          ? fmt::format("**{}** took {} from **{}**.", doc_name(sides.character), moved, doc_name(sides.pile))
                          : fmt::format("**{}** left {} in **{}**.", doc_name(sides.character), moved, doc_name(sides.pile));
  return outcome;
}

std::expected<std::uint64_t, std::string> handle_transfer(LiveWorld& world, const SessionUser& user,
                                                          std::optional<std::string> batch,
                                                          const TradeRequest& request) {
  // Stands in when the world has no game system; being static, it can be referred to for as long
  // as needed.
  static const Inventory no_inventory;
  const Inventory& inventory = world.system ? world.system->manifest.inventory : no_inventory;
  NewId new_id = []() -> std::expected<std::string, std::string> {
    auto id = new_random_id();
    if (!id) {
      // The asker hears the text alone: the fault is logged here, once, as the first failure
      // ends the exchange.
      log_failure(id.error(), "an item transfer");
      return std::unexpected(std::move(id).error().message);
    }
    return std::move(*id);
  };
  TradeOutcome outcome = TRY(trade(world.docs, world.children, inventory, user, request, new_id));
  // Made only after the exchange has been accepted, so a refused one uses up no id for its
  // message.
  std::string message_id = TRY(new_id());
  outcome.ops.push_back(CreateOp{chat_message(std::move(message_id), user, std::move(outcome.chat_line))});
  // The checks above stand in for the permission rules: applied with GM rights, trusted.
  const SessionUser acting{user.id, user.name, Role::gm};
  // `acting` keeps the user's id and name, so the batch is still recorded as theirs; only the role
  // differs.
  return apply_changes(world, acting, std::move(batch), std::move(outcome.ops), Origin::transfer, true);
}

}  // namespace kestu::server
