/*
 * Decides what happens to a token patch in a fixed order: pause, coordinate range, walls, then
 * traps. The first rule that objects ends the check with a refusal, while a trap shortens the move
 * by returning a stop point to be written into the patch. Opening a door takes a separate path
 * straight to its traps. Walls and traps are read through the batch's staged view, so earlier
 * operations count.
 */
#include "server/world/token_moves.hpp"

#include <cmath>

#include <fmt/format.h>

#include "server/world/data_access.hpp"
#include "server/world/scene_walls.hpp"
#include "server/world/trap_areas.hpp"

namespace kestu::server {
namespace {

std::optional<float> number_of(const json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<float>();
}

float number_or(const json::Value& data, std::string_view key, float fallback) {
  return number_of(member(data, key)).value_or(fallback);
}

bool within_reach(const json::Value* value) {
  auto number = number_of(value);
  return !number || std::fabs(*number) <= max_move_coordinate;  // false for a non-finite number too
}

json::Value coordinate_value(float coordinate) {
  return std::isfinite(coordinate) ? json::Value(coordinate) : json::Value(nullptr);
}

}  // namespace

std::expected<std::optional<shared::Point>, StepRefusal> check_token_move(OpContext& context, const Document& token,
                                                                      const json::Value& patch) {
  if (!patch.is_object() || patch.empty()) return std::nullopt;
  const json::Value* new_x = member(patch, "x");
  const json::Value* new_y = member(patch, "y");
  if (!new_x && !new_y) return std::nullopt;
  // Comes after the test for x and y, so a rename still works while paused, and before the range
  // test, so a paused game gives its own refusal first.
  if (setting_enabled(context.docs, context.settings, "core.paused")) return std::unexpected(StepRefusal(game_paused_text));
  if (!within_reach(new_x) || !within_reach(new_y)) {
    return std::unexpected(
        StepRefusal(fmt::format("a token's x and y must lie between -{0} and {0}", static_cast<std::int64_t>(max_move_coordinate))));
  }
  // A token outside a scene has no walls or traps to meet, but the pause and the range have
  // already applied to it.
  if (!token.parent) return std::nullopt;

  const shared::Point start{number_or(token.data, "x", 0.0f), number_or(token.data, "y", 0.0f)};
  // A missing or null coordinate keeps its old value: {"x":60} from (50,10) ends at (60,10).
  const shared::Point end{number_of(new_x).value_or(start.x), number_of(new_y).value_or(start.y)};
  if (!check_move_walls(context.view, context.children, context.scene_moves, *token.parent, start, end)) {
    return std::unexpected(StepRefusal("blocked by a wall"));
  }

  // With no numeric coordinate the end equals the start, so there is no path for a trap to lie on.
  if (!number_of(new_x) && !number_of(new_y)) return std::nullopt;
  auto level = member_text(token.data, "level");
  const MovingToken mover{token, number_or(token.data, "width", 1.0f), number_or(token.data, "height", 1.0f),
                          level ? std::optional<std::string>(*level) : std::nullopt};
  return check_move_traps(context.view, context.children, context.scene_moves, context.inverse, mover, *token.parent, start, end,
                          context.user.id);
}

json::Value patch_with_stop_point(json::Value patch, shared::Point stop) {
  patch["x"] = coordinate_value(stop.x);
  patch["y"] = coordinate_value(stop.y);
  return patch;
}

void check_door_opening(OpContext& context, const Document& wall, const json::Value& patch) {
  if (!wall.parent || !member_text_is(patch, "door_state", "open")) return;
  trigger_door_traps(context.view, context.children, context.scene_moves, context.inverse, wall, context.user.id);
}

}  // namespace kestu::server
