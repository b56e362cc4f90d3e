#pragma once
// Combat turn order: combatants sorted by initiative, grouped into shared turns, and the
// combat's next or previous turn as a merge patch of its data.

#include <optional>
#include <span>

#include "json/json.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

// The patch {turn, round, current, init} for the next (advance) or previous turn, or none
// when no one is fighting (no combatants, or all defeated). `low_first` when the game
// system orders initiative from lowest to highest.
std::optional<json::Value> order_combatants(const Document& combat, std::span<const Document* const> combatants,
                                            bool low_first, bool advance);

// What a user who may only see a blank entry in the turn order gets of a combatant.
json::Value blank_combatant_data(const Document& combatant);

}  // namespace kestu::server
