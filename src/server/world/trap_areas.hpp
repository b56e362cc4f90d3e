#pragma once
// Trap areas on a scene: an area whose data carries a `trap` object. A non-GM's token move
// stops where it first enters a trap (which goes off: the area is revealed, the event kept and
// the game paused) or comes within spotting range of one its passive score detects (which is
// marked spotted by the users behind the token). Opening a door sets off the traps tied to it.
// Every change is staged into the batch of the move or the door, stored and sent with it or
// not at all. It is the table's doing and no part of the user's undo history: undoing the
// move or the door takes back the user's own change, and the trap stays sprung or spotted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/world/document.hpp"
#include "server/world/ops.hpp"
#include "server/world/scene_walls.hpp"
#include "server/world/staged.hpp"
#include "shared/area.hpp"
#include "shared/wall.hpp"

namespace kestu::server {

// The armed trap of an area document as the batch has it, or none.
std::optional<TrapArea> read_area_data(const StagedView& view, std::string_view area_id);

// The traps among the areas that were children of the scene before the batch, as the batch
// has them: those of areas the batch has changed are read into `read_here`, the others point
// into the cache when there is one (the cache's entries stay put while the batch runs).
struct SceneTraps {
  std::vector<TrapArea> read_here;
  std::vector<const TrapArea*> traps;
};

// With a cache, the scene's area ids and the traps of the areas the batch has not touched
// come from (and fill) it.
SceneTraps collect_scene_traps(const StagedView& view, const ChildrenIndex& children, SceneMoveCache* cache,
                               std::string_view scene_id);

// What a token is handed to the trap rule with: its size in grid cells and its level.
struct MovingToken {
  const Document& token;  // as it stood before the update
  float width = 1.0f;
  float height = 1.0f;
  std::optional<std::string> level;
};

// The trap rule of a token move: stages what the first trap met does and answers where the
// token stops, or none when the move goes on to its end.
std::optional<shared::Point> check_move_traps(StagedView& view, const ChildrenIndex& children,
                                              SceneMoveCache* cache, std::vector<Op>& inverse, const MovingToken& mover,
                                              std::string_view scene_id, shared::Point start, shared::Point end,
                                              std::string_view user_id);

// The door rule: sets off every trap tied to this wall (as it stood before the update).
void trigger_door_traps(StagedView& view, const ChildrenIndex& children, SceneMoveCache* cache, std::vector<Op>& inverse,
                        const Document& wall, std::string_view user_id);

// Sets one trap off: reveals its area, records the event and pauses the game.
void apply_trap_triggers(StagedView& view, std::vector<Op>& inverse, std::string_view trap_id,
                         std::optional<std::string_view> token_id, std::string_view user_id);

// The user, then the explicit owners of the token and then of its actor, each once.
std::vector<std::string> token_spotters(const StagedView& view, const Document& token, std::string_view user_id);

// The midpoint of the data's shape a and b on one axis (0 x, 1 y), when both are numbers.
std::optional<float> shape_center(const Document& doc, std::size_t axis);

}  // namespace kestu::server
