// The scene_state tool and the scene services the other table tools share: which scene a
// tool acts on, the scene's data, a combat's combatants in turn order.

#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/publish/published_view.hpp"
#include "server/richtext/view.hpp"
#include "server/world/access.hpp"
#include "server/world/combat.hpp"
#include "server/world/data_access.hpp"
#include "shared/read_record.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view no_such_scene_text = "no such scene";
constexpr std::string_view no_visible_scene_text = "there are no scenes you can see";
constexpr std::string_view say_which_scene_text = "say which scene: {}";

// tool_scene_state asks for these kinds in one call. Combatants belong here too: combat_view finds
// the ones the user may see in that same list, and without them its order would come out empty.
constexpr std::array<DocKind, 4> scene_view_kinds = {DocKind::token, DocKind::level, DocKind::combat,
                                                     DocKind::combatant};

// An absent member becomes null, so a view keeps the same set of keys whatever the document holds.
json::Value member_or_null(const json::Value& data, std::string_view key) {
  const json::Value* value = member(data, key);
  return value ? *value : json::Value(nullptr);
}

std::string name_or_empty(const json::Value& data) {
  return std::string(member_text(data, "name").value_or(std::string_view()));
}

float float_member_or(const json::Value& data, std::string_view key, float fallback) {
  const json::Value* value = member(data, key);
  return value && value->is_number() ? static_cast<float>(value->get<double>()) : fallback;
}

double double_member_or(const json::Value& data, std::string_view key, double fallback) {
  const json::Value* value = member(data, key);
  return value && value->is_number() ? value->get<double>() : fallback;
}

// Saturating at the integer range; not-a-number gives 0.
std::int64_t whole_cell(float value) {
  if (std::isnan(value)) return 0;
  // The limit is 2^63 as a float. The largest 64-bit integer, 2^63 - 1, has no exact float, so the
  // test is >= and what lies below fits the cast. Casting a float outside the integer range, or
  // not-a-number, is undefined behaviour, hence the checks before it.
  if (value >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string_view disposition_word(const json::Value& data) {
  const json::Value* value = member(data, "disposition");
  if (!value || !value->is_number_integer()) return "neutral";
  // Read as unsigned to keep large values from wrapping: turned into a signed 64-bit integer,
  // 18446744073709551614 would become -2 and read as secret.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 1 ? "friendly" : "neutral";
  switch (value->get<std::int64_t>()) {
    case -2: return "secret";
    case -1: return "hostile";
    case 1: return "friendly";
    default: return "neutral";
  }
}

std::string_view grid_kind_name(shared::GridKind kind) {
  for (const auto& [value, name] : json::Enum<shared::GridKind>::names) {
    if (value == kind) return name;
  }
  return "square";
}

// A round stored as 2.0 is not a JSON integer and so does not count as started.
bool round_started(const json::Value& data) {
  const json::Value* round = member(data, "round");
  if (!round || !round->is_number_integer()) return false;
  if (round->is_number_unsigned()) return round->get<std::uint64_t>() > 0;
  return round->get<std::int64_t>() > 0;
}

// x and y are the token's centre in scene units, width and height its size in cells. Both
// coordinates are divided by cell, so it must not be zero; tool_scene_state passes the result of
// cell_size, which is at least 1.
json::Value token_view(const LiveWorld& world, const SessionUser& user, const Document& token, float cell) {
  const json::Value& data = token.data;
  const float x = float_member_or(data, "x", 0.0f);
  const float y = float_member_or(data, "y", 0.0f);
  const float w = float_member_or(data, "width", 1.0f);
  const float h = float_member_or(data, "height", 1.0f);
  // Dividing by the cell and taking off half the size gives the top-left cell. With cell 100, a 1
  // by 1 token at 150, 250 is in column 1.5 - 0.5 = 1 and row 2.5 - 0.5 = 2. Halves round away
  // from zero, so a token without x gives -0.5 and lands in column -1.
  const float column = std::round(x / cell - w / 2.0f);
  const float row = std::round(y / cell - h / 2.0f);
  const json::Value* elevation = member(data, "elevation");
  const json::Value* rotation = member(data, "rotation");
  // The token passed in is a copy from the list of visible documents, so ownership is asked of the
  // stored document. One that is not found counts as not the user's.
  const Document* stored = find_doc(world, token.id);
  json::Value view = json::Value::object();
  view["actor"] = member_or_null(data, "actor");
  view["cell"] = json::Value::array({whole_cell(column), whole_cell(row)});
  view["disposition"] = disposition_word(data);
  view["elevation"] = elevation ? *elevation : json::Value(0);
  view["hidden"] = member_is_true(data, "hidden");
  view["id"] = token.id;
  view["level"] = member_or_null(data, "level");
  view["linked"] = member_or_null(data, "link");
  view["name"] = name_or_empty(data);
  view["rotation"] = rotation ? *rotation : json::Value(0);
  view["size"] = json::Value::array({double_member_or(data, "width", 1.0), double_member_or(data, "height", 1.0)});
  view["x"] = member_or_null(data, "x");
  view["y"] = member_or_null(data, "y");
  view["yours"] = stored && access_level(world.docs, user, *stored) == AccessLevel::owner;
  return view;
}

json::Value level_view(const Document& level) {
  json::Value view = json::Value::object();
  view["bottom"] = member_or_null(level.data, "bottom");
  view["id"] = level.id;
  view["name"] = name_or_empty(level.data);
  return view;
}

json::Value order_entry_view(const Document& combatant) {
  json::Value view = json::Value::object();
  view["defeated"] = member_or_null(combatant.data, "defeated");
  view["initiative"] = member_or_null(combatant.data, "initiative");
  view["name"] = name_or_empty(combatant.data);
  view["token"] = member_or_null(combatant.data, "token");
  return view;
}

json::Value turn_view(const LiveWorld& world, const SessionUser& user, const Document& combatant) {
  const Document* stored = find_doc(world, combatant.id);
  json::Value view = json::Value::object();
  view["name"] = name_or_empty(combatant.data);
  view["token"] = member_or_null(combatant.data, "token");
  view["yours"] = stored && access_level(world.docs, user, *stored) == AccessLevel::owner;
  return view;
}

// Joins two sources: the turn order comes from the world's stored combatants, the entries from the
// user's visible copies. A combatant missing from visible is left out of the order without a mark.
json::Value combat_view(const LiveWorld& world, const SessionUser& user, const Document& combat,
                        const std::vector<Document>& visible) {
  // The keys are views of the ids inside visible and the values point at its elements, so visible
  // must stay unchanged while the map is used. It may hold combatants of other combats too; the
  // loop over combatants_in_order narrows them to this one.
  std::unordered_map<std::string_view, const Document*> visible_combatants;
  for (const Document& doc : visible) {
    if (doc.kind == DocKind::combatant) visible_combatants.emplace(doc.id, &doc);
  }
  json::Value order = json::Value::array();
  for (const Document* combatant : combatants_in_order(world, combat.id)) {
    auto seen = visible_combatants.find(combatant->id);
    if (seen != visible_combatants.end()) order.push_back(order_entry_view(*seen->second));
  }
  // Stays null when current is missing, is not text, or names a combatant the user cannot see.
  json::Value turn_of(nullptr);
  if (auto current = member_text(combat.data, "current")) {
    auto seen = visible_combatants.find(*current);
    if (seen != visible_combatants.end()) turn_of = turn_view(world, user, *seen->second);
  }
  json::Value view = json::Value::object();
  view["order"] = std::move(order);
  view["round"] = member_or_null(combat.data, "round");
  view["started"] = round_started(combat.data);
  view["turn_of"] = std::move(turn_of);
  return view;
}

}  // namespace

// Empty text counts as absent, so a scene argument of "" makes pick_scene act as if no scene was
// named. The result is a view, not a copy, so args must outlive it.
std::optional<std::string_view> text_arg(const json::Value& args, std::string_view key) {
  auto text = member_text(args, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<double> number_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> flag_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// JSON has no form for infinity or not-a-number, hence null. Widening to double shows the value
// the float really holds: 0.1 comes out as 0.10000000149011612.
json::Value float_json(float value) {
  return std::isfinite(value) ? json::Value(static_cast<double>(value)) : json::Value(nullptr);
}

ApiResult<const Document*> pick_scene(const LiveWorld& world, const SessionUser& user, const json::Value& args) {
  if (auto id = text_arg(args, "scene")) {
    const Document* scene = find_doc(world, *id);
    // A missing id, a document of another kind and a scene the user has no access to get the same
    // refusal, so the answer does not reveal that a hidden scene exists.
    if (!scene || scene->kind != DocKind::scene || access_level(world.docs, user, *scene) == AccessLevel::none) {
      return tool_refusal(no_such_scene_text);
    }
    return scene;
  }
  std::vector<const Document*> visible;
  for (const auto& [id, doc] : world.docs) {
    if (doc.kind == DocKind::scene && access_level(world.docs, user, doc) != AccessLevel::none) {
      visible.push_back(&doc);
    }
  }
  if (visible.size() == 1) return visible.front();
  if (visible.empty()) return tool_refusal(no_visible_scene_text);
  std::string list;
  for (const Document* scene : visible) {
    // A scene without a name still adds its id in brackets, so list is empty only before the first
    // entry.
    if (!list.empty()) list += ", ";
    list += fmt::format("{} ({})", name_or_empty(scene->data), scene->id);
  }
  return tool_refusal(fmt::format(fmt::runtime(say_which_scene_text), list));
}

shared::SceneData read_scene_data(const Document& scene) {
  auto read = shared::read_record<shared::SceneData>(scene.data);
  return read ? std::move(*read) : shared::SceneData{};
}

// The comparison is false for not-a-number, which therefore takes the fallback. The result is a
// divisor for cells, columns and rows, so zero must not get through.
float cell_size(const shared::Grid& grid) { return grid.size >= 1.0f ? grid.size : 1.0f; }

std::vector<const Document*> combatants_of(const LiveWorld& world, std::string_view combat_id) {
  std::vector<const Document*> combatants;
  // A combat may have children of other kinds, so they are filtered here.
  for (const Document* child : children_of(world, combat_id)) {
    if (child->kind == DocKind::combatant) combatants.push_back(child);
  }
  return combatants;
}

std::vector<const Document*> combatants_in_order(const LiveWorld& world, std::string_view combat_id) {
  std::vector<const Document*> combatants = combatants_of(world, combat_id);
  // The game system decides whether low or high initiative goes first, so the order can change
  // with the system while the combatants stay the same.
  sort_in_turn_order(combatants, initiative_low_first(world.system.get()));
  return combatants;
}

ToolOutcome tool_scene_state(LiveWorld& world, const AiSession& session, const json::Value& args) {
  const SessionUser& user = session.user;
  const Document& scene = *TRY(pick_scene(world, user, args));
  const shared::SceneData data = read_scene_data(scene);
  const float cell = cell_size(data.grid);

  // The combat pointer and the map in combat_view point into this list, so it has to live,
  // unchanged, until the answer is built.
  const std::vector<Document> visible =
      visible_documents_for(world.docs, world.links, user, scene_view_kinds, world_languages(world));

  json::Value tokens = json::Value::array();
  json::Value levels = json::Value::array();
  const Document* combat = nullptr;
  // The list is not limited to one scene, so tokens and levels are kept only if their parent is
  // this scene.
  for (const Document& doc : visible) {
    const bool on_scene = doc.parent == scene.id;
    if (doc.kind == DocKind::token && on_scene) {
      tokens.push_back(token_view(world, user, doc, cell));
    } else if (doc.kind == DocKind::level && on_scene) {
      levels.push_back(level_view(doc));
    } else if (doc.kind == DocKind::combat && !combat && member_text_is(doc.data, "scene", scene.id)) {
      // A combat is tied to its scene by the scene id in its data, not by its parent. The first
      // match is kept and later ones are ignored.
      combat = &doc;
    }
  }

  json::Value grid = json::Value::object();
  grid["cell"] = float_json(cell);
  // Rounded up, so a cut-off last column counts: 4050 / 100 = 40.5 gives 41.
  grid["columns"] = float_json(std::ceil(data.width / cell));
  grid["distance"] = float_json(data.grid.distance);
  grid["kind"] = grid_kind_name(data.grid.kind);
  grid["rows"] = float_json(std::ceil(data.height / cell));
  grid["units"] = data.grid.units;

  json::Value scene_view = json::Value::object();
  scene_view["id"] = scene.id;
  scene_view["name"] = data.name;
  scene_view["size"] = json::Value::array({float_json(data.width), float_json(data.height)});

  json::Value answer = json::Value::object();
  answer["combat"] = combat ? combat_view(world, user, *combat, visible) : json::Value(nullptr);
  answer["grid"] = std::move(grid);
  answer["levels"] = std::move(levels);
  answer["scene"] = std::move(scene_view);
  answer["tokens"] = std::move(tokens);
  return answer;
}

}  // namespace kestu::server
