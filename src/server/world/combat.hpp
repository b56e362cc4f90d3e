#pragma once
// Combat turn order: combatants sorted by initiative, grouped into shared turns, and the
// combat's next or previous turn as a merge patch of its data.

#include <optional>
#include <span>
#include <vector>

#include "json/json.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct GameSystem;

// Whether the game system's manifest puts the lowest initiative first ("initiativeOrder"
// "low"); any other value, or no system, puts the highest first.
bool initiative_low_first(const GameSystem* system);

// The combatants sorted as turn order sorts them (initiative, then name, then id), keeping
// defeated ones and ignoring groups.
void sort_in_turn_order(std::vector<const Document*>& combatants, bool low_first);

// The patch {turn, round, current, init} for the next (advance) or previous turn, or none
// when no one is fighting (no combatants, or all defeated). `low_first` when the game
// system orders initiative from lowest to highest.
std::optional<json::Value> order_combatants(const Document& combat, std::span<const Document* const> combatants,
                                            bool low_first, bool advance);

}  // namespace kestu::server
