// The place_token and update_token tools, and the grid placement they share: a cell or a
// point turned into a token's centre, snapped to where the scene's grid lets that token stand.
// All placement arithmetic is single precision, as the walls and token moves are.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/accounts/auth.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

// The refusal texts are part of what an agent sees: table_tokens_test.cpp compares each of them
// with the tool's answer word for word, so a change of wording has to be made there too.
constexpr std::string_view actor_required_text = "actor is required";
constexpr std::string_view no_such_actor_text = "no such actor";
constexpr std::string_view not_your_actor_text = "you do not own this actor";
constexpr std::string_view give_position_text = "give col and row, or x and y";
constexpr std::string_view id_required_text = "id is required";
constexpr std::string_view no_such_token_text = "no such token";
constexpr std::string_view token_has_no_scene_text = "the token has no scene";
// Also the answer when every argument given was unusable, such as a lone col or a hidden that is
// text.
constexpr std::string_view nothing_to_change_text = "nothing to change: give a position, rotation, elevation or hidden";

// A picture or model source is copied from an actor to its token when its text begins with this;
// any other source, such as "tokens/hero.png", is passed over.
constexpr std::string_view asset_prefix = "asset:";
// Written as float literals so that the hex products stay in single precision; double constants
// would widen them and could shift the last digit of a snapped centre.
constexpr float sqrt3 = 1.7320508f;
constexpr float half_sqrt3 = 0.8660254f;

// A null pointer and a value that is no number both give the fallback, so the result of member()
// can be passed in unchecked.
float float_of(const json::Value* value, float fallback) {
  return value && value->is_number() ? static_cast<float>(value->get<double>()) : fallback;
}

// Keeps "not given" apart from 0. Callers rely on that to tell a col of 0 from no col, and a step
// of 0 from no step.
std::optional<float> float_arg(const json::Value& args, std::string_view key) {
  auto number = number_arg(args, key);
  if (!number) return std::nullopt;
  return static_cast<float>(*number);
}

// Takes null as "no asset", which lets the callers chain it onto member() lookups.
bool is_asset_text(const json::Value* value) {
  return value && value->is_string() && text_of(*value).starts_with(asset_prefix);
}

// Centre of an odd-sized token on a cell's centre, of an even-sized one on a grid line.
float snap_square_axis(float centre, float s, float cells) {
  // The size is rounded to whole cells before its parity is taken: 1.4 counts as 1 and is odd, 0.4
  // counts as 0 and is even.
  const float offset = std::fmod(std::round(cells), 2.0f) != 0.0f ? 0.5f : 0.0f;
  // The offset is taken off before rounding and put back after. With cells of 100, a centre at 310
  // gives 3.1 - 0.5 = 2.6, so 3, so 350 for a size of 3; for a size of 2 it gives 3.1, so 3, so
  // 300.
  return (std::round(centre / s - offset) + offset) * s;
}

// The hex centres are two rectangular lattices offset by half a step; the nearer of the two
// nearest points wins, by the hexagon's own distance (ties keep the first lattice).
shared::Point snap_hex(float a, float b, float s) {
  // One lattice repeats every s * sqrt3 along a and every s along b. The second is the same
  // lattice moved by half of both steps, which puts its points in the gaps of the first.
  const float da = s * sqrt3;
  const float db = s;
  const float first_a = std::round(a / da) * da;
  const float first_b = std::round(b / db) * db;
  const float second_a = std::round((a - da / 2.0f) / da) * da + da / 2.0f;
  const float second_b = std::round((b - db / 2.0f) / db) * db + db / 2.0f;
  // The larger of the two terms is the distance to the hexagon's flat sides, so equal values form
  // a hexagon and not a circle. Straight-line distance would do for equal cells too, but with
  // other rounding at the borders.
  auto distance = [a, b](float pa, float pb) {
    const float across = std::fabs(b - pb);
    return std::max(across, std::fabs(a - pa) * half_sqrt3 + across * 0.5f);
  };
  // For the point 80, 50 with s = 100, the first lattice offers 0, 100 at a distance of about 94.3
  // and the second 86.6, 50 at about 5.7, so the second is taken.
  if (distance(second_a, second_b) < distance(first_a, first_b)) return {second_a, second_b};
  return {first_a, first_b};
}

float width_of(const json::Value& data) { return float_of(member(data, "width"), 1.0f); }
float height_of(const json::Value& data) { return float_of(member(data, "height"), 1.0f); }

// The token data that place_token writes from the actor and its prototype.
json::Value placed_token_data(const Document& actor, const json::Value& args, shared::Point centre, float width,
                              float height) {
  static const json::Value no_prototype = json::Value::object();
  const json::Value* prototype_member = member(actor.data, "prototypeToken");
  const json::Value& prototype = prototype_member && prototype_member->is_object() ? *prototype_member : no_prototype;
  const bool character = actor.type == "character";
  const json::Value* texture = member(prototype, "texture");
  const json::Value* texture_src = texture ? member(*texture, "src") : nullptr;
  const json::Value* sight = member(prototype, "sight");

  json::Value data = json::Value::object();
  // The agent's name comes first, then the prototype's, then the actor's. An empty text counts as
  // not given, and with no name at all an empty one is written.
  if (auto name = text_arg(args, "name")) {
    data["name"] = *name;
  } else if (auto prototype_name = text_arg(prototype, "name")) {
    data["name"] = *prototype_name;
  } else {
    data["name"] = member_text(actor.data, "name").value_or(std::string_view());
  }
  data["actor"] = actor.id;
  const json::Value* link = member(prototype, "actorLink");
  // A missing or non-boolean actorLink follows the actor's type: characters are linked, others are
  // not.
  data["link"] = link && link->is_boolean() ? link->get<bool>() : character;
  const json::Value* disposition = member(prototype, "disposition");
  // An unsigned value above the int64 maximum would not survive the conversion, so it takes the
  // default like a missing one. An explicit 0 is an integer and is kept.
  if (disposition && disposition->is_number_integer() &&
      (!disposition->is_number_unsigned() ||
       disposition->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    data["disposition"] = disposition->get<std::int64_t>();
  } else {
    data["disposition"] = character ? 1 : -1;
  }
  data["width"] = float_json(width);
  data["height"] = float_json(height);
  const json::Value* enabled = sight ? member(*sight, "enabled") : nullptr;
  data["vision"] = json::Value{{"enabled", enabled && enabled->is_boolean() ? enabled->get<bool>() : character}};
  data["x"] = float_json(centre.x);
  data["y"] = float_json(centre.y);
  data["hidden"] = flag_arg(args, "hidden").value_or(false);
  // The prototype's art wins over the actor's picture. If neither is an asset, img is left out.
  if (is_asset_text(texture_src)) {
    data["img"] = *texture_src;
  } else if (const json::Value* img = member(actor.data, "img"); is_asset_text(img)) {
    data["img"] = *img;
  }
  // The frame belongs to the prototype's own art, so it is dropped when the actor's picture stands
  // in for it.
  if (member_is_true(prototype, "framed") && is_asset_text(texture_src)) data["framed"] = true;
  if (member_is_false(prototype, "show_facing")) data["show_facing"] = false;
  if (const json::Value* model = member(prototype, "model"); model && model->is_object() &&
                                                              is_asset_text(member(*model, "src"))) {
    data["model"] = *model;
  }
  return data;
}

// Rotation brought into [0, 360): the truncated remainder, raised by 360 when negative.
float normal_rotation(float degrees) {
  // fmod keeps the sign of its first operand: 450 gives 90 at once, while -450 gives -90 and needs
  // the 360 added to become 270.
  float rest = std::fmod(degrees, 360.0f);
  if (rest < 0.0f) rest += 360.0f;
  return rest;
}

}  // namespace

shared::Point snap_to_grid(shared::Point point, float grid_size, shared::GridKind kind, float width, float height) {
  // Keeps the divisions in the snapping away from zero: any size below 1 counts as 1.
  const float s = grid_size >= 1.0f ? grid_size : 1.0f;
  switch (kind) {
    case shared::GridKind::square:
      return {snap_square_axis(point.x, s, width), snap_square_axis(point.y, s, height)};
    case shared::GridKind::hex_cols:
      return snap_hex(point.x, point.y, s);
    // This layout is the other hex layout with its axes exchanged, so the point is swapped on the
    // way in and the result swapped back.
    case shared::GridKind::hex_rows: {
      shared::Point swapped = snap_hex(point.y, point.x, s);
      return {swapped.y, swapped.x};
    }
    default:
      return point;
  }
}

// Gives nothing unless one pair is complete. A whole col and row pair beats x and y, but a lone
// col does not stand in the way of a complete x and y.
std::optional<shared::Point> read_token_position(const json::Value& args, float grid_size, shared::GridKind kind,
                                                 float width, float height) {
  const float s = grid_size >= 1.0f ? grid_size : 1.0f;
  auto col = float_arg(args, "col");
  auto row = float_arg(args, "row");
  auto x = float_arg(args, "x");
  auto y = float_arg(args, "y");
  shared::Point centre;
  if (col && row) {
    // The cell named is the token's top-left one, so half the token's size leads to its centre:
    // col 2 with a width of 2 and cells of 100 gives (1 + 2) * 100 = 300.
    centre = {(width * 0.5f + *col) * s, (height * 0.5f + *row) * s};
  } else if (x && y) {
    centre = {*x, *y};
  } else {
    return std::nullopt;
  }
  return snap_to_grid(centre, grid_size, kind, width, height);
}

// Checks run in the order actor, rights, scene, position, and the first failure is the answer. The
// world is not changed before the batch at the end, so an early return leaves nothing behind.
ToolOutcome tool_place_token(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                             const json::Value& args) {
  const SessionUser& user = session.user;
  auto actor_id = text_arg(args, "actor");
  if (!actor_id) return tool_refusal(actor_required_text);
  const Document* actor = find_doc(world, *actor_id);
  if (!actor || actor->kind != DocKind::actor) return tool_refusal(no_such_actor_text);
  // Below assistant GM only one's own actors are placed; an actor the user cannot see reads
  // as missing, so its id is not confirmed.
  if (!is_gm_level(user)) {
    AccessLevel level = access_level(world.docs, user, *actor);
    if (level == AccessLevel::none) return tool_refusal(no_such_actor_text);
    if (level != AccessLevel::owner) return tool_refusal(not_your_actor_text);
  }
  const Document& scene = *TRY(pick_scene(world, user, args));
  const shared::Grid grid = read_scene_data(scene).grid;

  const json::Value* prototype = member(actor->data, "prototypeToken");
  const float width = prototype ? width_of(*prototype) : 1.0f;
  const float height = prototype ? height_of(*prototype) : 1.0f;
  auto centre = read_token_position(args, grid.size, grid.kind, width, height);
  if (!centre) return tool_refusal(give_position_text);

  Document token;
  token.id = TRY(new_random_id());
  token.kind = DocKind::token;
  token.parent = scene.id;
  // Whoever owns the actor gets the same rights over its new token.
  token.ownership = actor->ownership;
  token.data = placed_token_data(*actor, args, *centre, width, height);

  // Filled before the token is moved into the op below; after that its id and data can no longer
  // be read from here.
  json::Value answer = json::Value::object();
  answer["token"] = token.id;
  answer["x"] = token.data["x"];
  answer["y"] = token.data["y"];
  std::vector<Op> ops;
  ops.push_back(CreateOp{std::move(token)});
  TRY(apply_tool_batch(world, user, std::string(batch_id), std::move(ops)));
  return answer;
}

// Rights are not checked in this body: a user who does not own the token is refused by
// apply_tool_batch, and that refusal is passed on.
ToolOutcome tool_update_token(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                              const json::Value& args) {
  auto token_id = text_arg(args, "id");
  if (!token_id) return tool_refusal(id_required_text);
  const Document* token = find_doc(world, *token_id);
  if (!token || token->kind != DocKind::token) return tool_refusal(no_such_token_text);
  const Document* scene = token->parent ? find_doc(world, *token->parent) : nullptr;
  if (!scene) return tool_refusal(token_has_no_scene_text);
  const shared::Grid grid = read_scene_data(*scene).grid;
  const float s = cell_size(grid);
  const float width = width_of(token->data);
  const float height = height_of(token->data);

  json::Value patch = json::Value::object();
  auto dcol = float_arg(args, "dcol");
  auto drow = float_arg(args, "drow");
  std::optional<shared::Point> centre;
  // A single step is enough to ignore col, row, x and y altogether. The missing step, and a
  // coordinate the token does not hold, count as 0.
  if (dcol || drow) {
    const float x = float_of(member(token->data, "x"), 0.0f);
    const float y = float_of(member(token->data, "y"), 0.0f);
    centre = snap_to_grid({dcol.value_or(0.0f) * s + x, drow.value_or(0.0f) * s + y}, grid.size, grid.kind, width,
                          height);
  } else {
    // An incomplete pair is no error here, unlike in place_token: with col 3 and rotation 90, just
    // the rotation changes.
    centre = read_token_position(args, grid.size, grid.kind, width, height);
  }
  if (centre) {
    patch["x"] = float_json(centre->x);
    patch["y"] = float_json(centre->y);
  }
  if (auto rotation = float_arg(args, "rotation")) patch["rotation"] = float_json(normal_rotation(*rotation));
  if (auto elevation = float_arg(args, "elevation")) patch["elevation"] = float_json(*elevation);
  if (auto hidden = flag_arg(args, "hidden")) patch["hidden"] = *hidden;
  if (patch.empty()) return tool_refusal(nothing_to_change_text);

  std::vector<Op> ops;
  // The patch is not moved, as it becomes the answer below.
  ops.push_back(UpdateOp{token->id, token->version, patch, std::nullopt});
  TRY(apply_tool_batch(world, session.user, std::string(batch_id), std::move(ops)));
  // Added after the batch, so that the id shows in the answer without being written into the
  // token's data.
  patch["token"] = std::string(*token_id);
  return patch;
}

}  // namespace kestu::server
