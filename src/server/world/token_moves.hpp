#pragma once
// The table's physical rules inside a non-GM's update: the GM's pause, walls and traps on a
// token move, and the traps tied to a door that is opened. GM-level users are never subject
// to them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "server/world/document.hpp"
#include "server/world/rules.hpp"
#include "shared/wall.hpp"

namespace kestu::server {

// Token coordinates a non-GM may move to; beyond them (or not finite once held as a 32-bit
// float) no scene reaches, and the move is refused before any wall is tested.
inline constexpr float max_move_coordinate = 10'000'000.0f;

// The refusal of a move while the GM has paused the game; it lasts only as long as the pause.
inline constexpr std::string_view game_paused_text = "the GM has paused the game";

// The move rules for an update of a token by a non-GM: a refusal, or where the token stops
// when a trap stops it before the end of the move (the caller rewrites the patch's x and y).
std::expected<std::optional<shared::Point>, StepRefusal> check_token_move(OpContext& context, const Document& token,
                                                                      const json::Value& patch);

// The patch with the token's position set to the stop point (null for a non-finite coordinate).
json::Value patch_with_stop_point(json::Value patch, shared::Point stop);

// The door rule for an update of a wall by a non-GM: opening a door sets off its traps.
void check_door_opening(OpContext& context, const Document& wall, const json::Value& patch);

}  // namespace kestu::server
