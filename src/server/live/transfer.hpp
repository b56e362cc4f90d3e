#pragma once
// The client message `transfer`: one item (or part of a stack) and, for loot piles, coins,
// moved between two actors of which at least one is a loot pile or merchant. The checks here
// stand in for the op engine's permission rules: a player may not edit a pile's items or a
// merchant's coins, so the whole exchange is applied in the player's name with GM rights.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/live/pile.hpp"
#include "server/world/client_msg.hpp"
#include "server/world/live_world.hpp"
#include "server/world/ops.hpp"
#include "server/world/session_user.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

struct Inventory;

// The operations of one exchange, in the order they are applied, and its chat line.
struct TradeOutcome {
  std::vector<Op> ops;
  std::string chat_line;
};

// Makes the id of each document the exchange creates.
using NewId = std::function<std::expected<std::string, std::string>()>;

// The handler of `transfer`: the exchange and a public chat line reporting it, applied as
// one batch of the user with the role gm that leaves the undo histories alone. Answers the
// batch's sequence number, or the refusal that goes back to the client as `rejected`.
std::expected<std::uint64_t, std::string> handle_transfer(LiveWorld& world, const SessionUser& user,
                                                          std::optional<std::string> batch,
                                                          const TradeRequest& request);

// Every check and the whole exchange; reads the world and changes nothing.
std::expected<TradeOutcome, std::string> trade(const DocumentMap& docs, const ChildrenIndex& children,
                                               const Inventory& inventory, const SessionUser& user,
                                               const TradeRequest& request, const NewId& new_id);

// The actor with that id, or "no such actor".
std::expected<const Document*, std::string> find_actor(const DocumentMap& docs, std::string_view id);

// Whether a visible token of the pile stands within `range` grid cells of a token of the
// character on the same map.
bool pile_in_reach(const DocumentMap& docs, const Document& pile, const Document& character, double range);

// A loose stack at `to` that the moved item joins: same type, same name, in no container.
const Document* find_stack(const DocumentMap& docs, const ChildrenIndex& children, const Document& to,
                           const Document& item, const Inventory& inventory);

}  // namespace kestu::server
