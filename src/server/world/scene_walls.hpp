#pragma once
// The walls of a scene as a token move meets them: which wall documents belong to the scene,
// which of them stop movement, the wall grid they make, and the scene's grid for trap tests.
// Building a grid costs milliseconds on a large scene while the crossing test takes
// microseconds, so the grids built from the walls between batches are kept per scene and
// dropped when a batch changes one of that scene's walls. The ids of a scene's areas are kept
// the same way: finding them means looking at every child of the scene, tokens included. So
// is each area's trap as read from its data, which every move crossing the scene would
// otherwise read again for every area.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "server/world/document.hpp"
#include "server/world/staged.hpp"
#include "shared/area.hpp"
#include "shared/geometry.hpp"
#include "shared/grid.hpp"

namespace kestu::server {

inline constexpr float move_wall_tolerance = 1.0f;
inline constexpr float move_wall_cell_size = 200.0f;

struct TrapArea {
  std::string id;
  shared::AreaData area;
  json::Value trap;  // a copy of the trap object as read
};

// Per scene id, what token moves read of the scene as the running world holds it between
// batches: the wall grid of its walls and the ids of its areas.
struct SceneMoveCache {
  std::unordered_map<std::string, shared::WallGrid, IdHash, std::equal_to<>> wall_grids;
  std::unordered_map<std::string, std::vector<std::string>, IdHash, std::equal_to<>> area_ids;
  // Per area id, its armed trap as the running world holds it, or none.
  std::unordered_map<std::string, std::optional<TrapArea>, IdHash, std::equal_to<>> traps;
};

// The ids of the documents of this kind that were children of the scene before the batch.
std::vector<std::string> scene_children_of_kind(const StagedView& view, const ChildrenIndex& children,
                                                std::string_view scene_id, DocKind kind);

// The ids of the areas that were children of the scene before the batch, kept in the cache
// between batches.
const std::vector<std::string>& scene_area_ids(const StagedView& view, const ChildrenIndex& children,
                                               SceneMoveCache& cache, std::string_view scene_id);

// The readable walls of a scene: wall documents whose parent was the scene before the batch,
// as the batch has them now (removed ones left out); unreadable data is skipped.
std::vector<shared::WallData> read_wall_data(const StagedView& view, const ChildrenIndex& children,
                                             std::string_view scene_id);

// The grid of the walls that stop movement: not `move` none, not an open door.
shared::WallGrid build_move_wall_grid(const std::vector<shared::WallData>& walls);

// Whether the straight move from start to end crosses no wall of the scene. With a cache,
// a scene whose walls the batch has not touched uses (and fills) the kept grid.
bool check_move_walls(const StagedView& view, const ChildrenIndex& children, SceneMoveCache* cache,
                      std::string_view scene_id, shared::Point start, shared::Point end);

// Drops what a change of this document can make stale: the kept grids of the scenes a wall
// stood in, the kept area ids of the scenes an area stood in, before and after the batch, and
// the area's kept trap.
// Either side may be null.
void forget_scene_moves(SceneMoveCache& cache, const Document* before, const Document* after);

std::expected<shared::Grid, std::string> read_grid(const json::Value& value);
// The scene's grid, or the default grid when the scene, its data or its grid is missing or
// unreadable.
shared::Grid scene_grid(const StagedView& view, std::string_view scene_id);

// Whether the document is a wall whose data does not read: such a wall stops nothing, so a
// launch reports it.
bool is_unreadable_wall(const Document& doc);

}  // namespace kestu::server
