/*
 * Answers whether a token's straight move through a scene is blocked. Wall ids come from the
 * children index, their data from the staged view, and the walls that stop movement are flattened
 * into segments and put in a grid that the move is tested against. Finished grids and area id
 * lists sit in a SceneMoveCache, which stays right only if forget_scene_moves is called for
 * document changes before the next move is checked.
 */
#include "server/world/scene_walls.hpp"

#include <cmath>
#include <cstdint>

#include "shared/read_record.hpp"

namespace kestu::server {
namespace {

// The door state counts only for doors and secret doors, so a plain wall whose state says open
// still blocks.
bool stops_movement(const shared::WallData& wall) {
  if (wall.senses.move == shared::SenseRestriction::none) return false;
  const bool door = wall.door == shared::DoorType::door || wall.door == shared::DoorType::secret;
  return !(door && wall.door_state == shared::DoorState::open);
}

// Whether the batch has changed or removed a wall that belonged to the scene before it.
bool batch_touches_scene_walls(const StagedView& view, std::string_view scene_id) {
  // Only the document before the batch is looked at. A wall the batch creates or moves in from
  // elsewhere does not count, which agrees with read_wall_data, as that leaves such walls out too.
  for (const auto& [id, staged] : view.overlay) {
    const Document* before = world_get(view.base, id);
    if (before && before->kind == DocKind::wall && before->parent == scene_id) return true;
  }
  return false;
}

// The crossing test leaves out crossings within 0.0001 of a move's length from either end, so
// a token can step off a wall line it stands on. On a move of millions of units that margin
// would span hundreds of units and let a far move slip through a wall beside its start or
// end; so a long move is tested in overlapping pieces short enough that the margin stays
// about one unit, and answers as before wherever the margin was that small already.
constexpr double longest_piece = 10000.0;
// In units, added at both ends of a piece. A move of 25000 is cut into 3 pieces of about 8333: the
// first runs on to 8337 and the second starts at 8329, so a wall at the join lies outside the
// margin of at least one of them.
constexpr double piece_overlap = 4.0;

bool long_move_is_clear(const shared::WallGrid& grid, shared::Point start, shared::Point end) {
  const double dx = static_cast<double>(end.x) - start.x;
  const double dy = static_cast<double>(end.y) - start.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  if (!(length > longest_piece)) return shared::move_is_clear(grid, start, end);  // NaN included
  const auto pieces = static_cast<std::uint64_t>(std::ceil(length / longest_piece));
  const double overlap = piece_overlap / length;
  // Clamping keeps the first and last piece inside the move; otherwise the overlap would test 4
  // units behind the start and beyond the end, and hit walls the token never reaches.
  auto at = [&](double t) {
    if (t <= 0.0) return start;
    if (t >= 1.0) return end;
    return shared::Point{static_cast<float>(start.x + dx * t), static_cast<float>(start.y + dy * t)};
  };
  for (std::uint64_t k = 0; k < pieces; ++k) {
    const double from = static_cast<double>(k) / static_cast<double>(pieces) - overlap;
    const double to = static_cast<double>(k + 1) / static_cast<double>(pieces) + overlap;
    if (!shared::move_is_clear(grid, at(from), at(to))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> scene_children_of_kind(const StagedView& view, const ChildrenIndex& children,
                                                std::string_view scene_id, DocKind kind) {
  std::vector<std::string> ids;
  auto scene_children = children.find(scene_id);
  if (scene_children == children.end()) return ids;
  // The kind is read from the world before the batch, so an id may belong to a document the batch
  // has since removed; callers have to look it up in the view.
  for (const std::string& id : scene_children->second) {
    const Document* before = world_get(view.base, id);
    if (before && before->kind == kind) ids.push_back(id);
  }
  return ids;
}

// The reference points into the cache and holds until forget_scene_moves erases the scene's entry.
// An empty list is kept too, so a scene without areas is searched once.
const std::vector<std::string>& scene_area_ids(const StagedView& view, const ChildrenIndex& children,
                                               SceneMoveCache& cache, std::string_view scene_id) {
  auto kept = cache.area_ids.find(scene_id);
  if (kept == cache.area_ids.end()) {
    kept = cache.area_ids.emplace(std::string(scene_id), scene_children_of_kind(view, children, scene_id, DocKind::area))
               .first;
  }
  return kept->second;
}

std::vector<shared::WallData> read_wall_data(const StagedView& view, const ChildrenIndex& children,
                                             std::string_view scene_id) {
  std::vector<shared::WallData> walls;
  for (const std::string& id : scene_children_of_kind(view, children, scene_id, DocKind::wall)) {
    const Document* staged = staged_get(view, id);
    if (!staged) continue;
    if (auto wall = shared::read_wall_data(staged->data)) walls.push_back(std::move(*wall));
  }
  return walls;
}

shared::WallGrid build_move_wall_grid(const std::vector<shared::WallData>& walls) {
  std::vector<shared::WallSegment> segments;
  for (const shared::WallData& wall : walls) {
    if (!stops_movement(wall)) continue;
    const std::vector<shared::Point> line = shared::flatten_wall_shape(wall.shape, move_wall_tolerance);
    // Each pair of neighbouring points makes a segment, so 4 points give 3. Starting at 1 also
    // means an empty or single-point line gives none.
    for (std::size_t i = 1; i < line.size(); ++i) segments.push_back({line[i - 1], line[i], wall.dir});
  }
  return shared::build_wall_grid(std::move(segments), move_wall_cell_size);
}

bool check_move_walls(const StagedView& view, const ChildrenIndex& children, SceneMoveCache* cache,
                      std::string_view scene_id, shared::Point start, shared::Point end) {
  // A grid built here shows the batch's own walls, so it is not kept: later moves would otherwise
  // meet walls as this batch staged them.
  if (!cache || batch_touches_scene_walls(view, scene_id)) {
    return long_move_is_clear(build_move_wall_grid(read_wall_data(view, children, scene_id)), start, end);
  }
  auto kept = cache->wall_grids.find(scene_id);
  if (kept == cache->wall_grids.end()) {
    // No wall of the scene is in the overlay at this point, so the staged data read here equals
    // what the world holds and is fit to keep.
    kept = cache->wall_grids.emplace(std::string(scene_id), build_move_wall_grid(read_wall_data(view, children, scene_id)))
               .first;
  }
  return long_move_is_clear(kept->second, start, end);
}

void forget_scene_moves(SceneMoveCache& cache, const Document* before, const Document* after) {
  // Both sides matter when a wall changes parent: moving it from one scene to another drops both
  // grids. They are built again at the next check.
  for (const Document* doc : {before, after}) {
    if (!doc) continue;
    // Traps are keyed by the area's own id, so this comes before the parent test, which would skip
    // an area without a parent.
    if (doc->kind == DocKind::area) cache.traps.erase(doc->id);
    if (!doc->parent) continue;
    if (doc->kind == DocKind::wall) cache.wall_grids.erase(*doc->parent);
    if (doc->kind == DocKind::area) cache.area_ids.erase(*doc->parent);
  }
}

std::expected<shared::Grid, std::string> read_grid(const json::Value& value) {
  return shared::read_record<shared::Grid>(value);
}

shared::Grid scene_grid(const StagedView& view, std::string_view scene_id) {
  // Read from the staged view, so a grid changed by the batch counts at once.
  const Document* scene = staged_get(view, scene_id);
  if (!scene || !scene->data.is_object()) return {};
  auto grid_member = scene->data.find("grid");
  if (grid_member == scene->data.end()) return {};
  auto grid = read_grid(*grid_member);
  return grid ? std::move(*grid) : shared::Grid{};
}

bool is_unreadable_wall(const Document& doc) {
  // Uses the same reader as read_wall_data, so the walls reported are the ones skipped there.
  return doc.kind == DocKind::wall && !shared::read_wall_data(doc.data);
}

}  // namespace kestu::server
