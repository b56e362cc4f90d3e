/*
 * Gathers the armed traps of a scene, narrows them to those a move or a door concerns, and writes
 * what they do back as staged document changes. A move turns the remaining traps into entries for
 * the shared geometry, which picks the first one met; that one is then either set off or marked as
 * spotted. A door skips the geometry and sets off every trap tied to it, naming the user's nearest
 * token as the opener. Both paths end in stage_changed, which raises the version and decides
 * whether an undo update is recorded. The collected traps are handed around as pointers, so the
 * SceneTraps value that holds or refers to them has to outlive their use.
 */
#include "server/world/trap_areas.hpp"

#include <algorithm>

#include "server/world/data_access.hpp"
#include "server/world/rules.hpp"
#include "server/world/scene_walls.hpp"
#include "shared/merge_patch.hpp"
#include "shared/read_record.hpp"
#include "shared/traps.hpp"

namespace kestu::server {
namespace {

// Stands in for a trap's `range` when that member is missing or is not a number.
constexpr float default_spot_range = 2.0f;

// None for a missing member and for one of another type, so that a caller can tell "not given"
// from a real 0 and pick its own fallback.
std::optional<float> number_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<float>();
}

// `token` is written as an explicit null when no token is known, as when a door is opened by a
// user who owns no token in the scene.
json::Value trap_event(std::string_view kind, std::optional<std::string_view> token_id, std::string_view user_id) {
  json::Value event = json::Value::object();
  event["at"] = static_cast<std::int64_t>(now_millis());
  event["kind"] = std::string(kind);
  event["token"] = token_id ? json::Value(std::string(*token_id)) : json::Value(nullptr);
  event["user"] = std::string(user_id);
  return event;
}

// Stages a changed copy of a document with its version raised. A sprung or spotted trap and
// the pause are the table's doing, not the user's, and no step of the user's history: a
// player could not take back an area or a setting they do not own, and the GM resuming the
// game must not make the move itself impossible to undo. Only a document the batch already
// changed in the user's name gets the update that undoes this change too.
void stage_changed(StagedView& view, std::vector<Op>& inverse, const Document& old_doc, Document changed) {
  // Counted from the staged document the caller read, not from the stored one: a document the
  // batch already holds at version 8 goes to 9.
  changed.version = old_doc.version + 1;
  // A document the trap rule staged first is in the overlay and in outside_history alike. So when
  // two traps on one door both pause the game, the second change to the setting still leaves no
  // undo update.
  const bool changed_by_user = view.overlay.contains(changed.id) && !view.outside_history.contains(changed.id);
  if (changed_by_user)
    inverse.push_back(UpdateOp{changed.id, changed.version, shared::diff_merge_patch(changed.data, old_doc.data),
                               std::nullopt});
  else
    view.outside_history.insert(changed.id);
  // The id is copied because `changed` is moved in the same call. old_doc is usually the staged
  // document itself, so everything needed from it has been read before this point.
  std::string id = changed.id;
  staged_put(view, id, std::move(changed));
}

// Adds to whatever the list already holds and keeps first-seen order; users listed with a level
// other than owner are passed over.
void append_owners(std::vector<std::string>& users, const Ownership& ownership) {
  for (const auto& [user, level] : ownership.users) {
    if (level == AccessLevel::owner && std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  }
}

bool holds_text(const json::Value& array, std::string_view text) {
  return std::any_of(array.begin(), array.end(), [&](const json::Value& v) { return v.is_string() && text_of(v) == text; });
}

// Spotters are added to those the trap already lists: `spotted_by` of u1 with spotters u1 and u2
// becomes u1, u2. A `spotted_by` that is missing or not an array starts as an empty list.
void mark_spotted(StagedView& view, std::vector<Op>& inverse, std::string_view area_id, const Document& token,
                  std::string_view user_id) {
  const std::vector<std::string> spotters = token_spotters(view, token, user_id);
  const Document* area = staged_get(view, area_id);
  if (!area || !member(area->data, "trap") || !member(area->data, "trap")->is_object()) return;
  // The change is made on a copy, because stage_changed still needs the staged document unaltered
  // for the new version and the undo patch.
  Document changed = *area;
  json::Value& trap = changed.data["trap"];
  json::Value spotted = json::Value::array();
  if (auto it = trap.find("spotted_by"); it != trap.end() && it->is_array()) spotted = *it;
  for (const std::string& id : spotters) {
    if (!holds_text(spotted, id)) spotted.push_back(id);
  }
  trap["spotted_by"] = std::move(spotted);
  trap["event"] = trap_event("spot", token.id, user_id);
  stage_changed(view, inverse, *area, std::move(changed));
}

// None for a missing document, a `trap` that is not an object, a trap whose `armed` is false, and
// data that cannot be read as an area.
std::optional<TrapArea> read_trap(const Document* doc) {
  if (!doc) return std::nullopt;
  const json::Value* trap = member(doc->data, "trap");
  if (!trap || !trap->is_object() || member_is_false(*trap, "armed")) return std::nullopt;
  auto area = shared::read_record<shared::AreaData>(doc->data);
  if (!area) return std::nullopt;
  return TrapArea{doc->id, std::move(*area), *trap};
}

// The area's trap as the running world holds it, read once and kept until a batch changes
// the area.
const std::optional<TrapArea>& kept_trap(const StagedView& view, SceneMoveCache& cache, const std::string& area_id) {
  // Reads view.base and not the overlay, so nothing of an unfinished batch gets into the cache;
  // the caller has to check the overlay first. A none is kept too, which spares reading a trapless
  // area again on the next move.
  auto kept = cache.traps.find(area_id);
  if (kept == cache.traps.end()) kept = cache.traps.emplace(area_id, read_trap(world_get(view.base, area_id))).first;
  return kept->second;
}

}  // namespace

std::optional<TrapArea> read_area_data(const StagedView& view, std::string_view area_id) {
  return read_trap(staged_get(view, area_id));
}

SceneTraps collect_scene_traps(const StagedView& view, const ChildrenIndex& children, SceneMoveCache* cache,
                               std::string_view scene_id) {
  // area_ids below is a reference, so the list built without a cache needs a local that lives as
  // long as the loop.
  std::vector<std::string> uncached;
  if (!cache) uncached = scene_children_of_kind(view, children, scene_id, DocKind::area);
  const std::vector<std::string>& area_ids = cache ? scene_area_ids(view, children, *cache, scene_id) : uncached;
  SceneTraps found;
  // Reserved whole, so that pointing at what is read here stays valid while the list grows.
  found.read_here.reserve(area_ids.size());
  found.traps.reserve(area_ids.size());
  for (const std::string& id : area_ids) {
    // An area this batch has changed or removed is read as the batch has it.
    if (cache && !view.overlay.contains(id)) {
      if (const auto& trap = kept_trap(view, *cache, id)) found.traps.push_back(&*trap);
    } else if (auto trap = read_area_data(view, id)) {
      found.traps.push_back(&found.read_here.emplace_back(std::move(*trap)));
    }
  }
  // Returning elides or moves the vectors, which leaves the elements of read_here at their
  // addresses, so the pointers in `traps` still hold for the caller. A copy of the struct would
  // point into the original.
  return found;
}

std::optional<shared::Point> check_move_traps(StagedView& view, const ChildrenIndex& children,
                                              SceneMoveCache* cache, std::vector<Op>& inverse,
                                              const MovingToken& mover, std::string_view scene_id, shared::Point start,
                                              shared::Point end, std::string_view user_id) {
  SceneTraps scene = collect_scene_traps(view, children, cache, scene_id);
  std::vector<const TrapArea*>& traps = scene.traps;
  // Drops traps that do not react to entering and those on another level. Levels are compared only
  // when both are known: a trap or a mover without one is not ruled out by it.
  std::erase_if(traps, [&](const TrapArea* trap) {
    if (member_is_false(trap->trap, "enter")) return true;
    return trap->area.level && mover.level && *trap->area.level != *mover.level;
  });
  if (traps.empty()) return std::nullopt;

  const shared::Grid grid = scene_grid(view, scene_id);
  std::vector<shared::TrapEntry> checks;
  checks.reserve(traps.size());
  // One check is added per trap in the same order, because the index in the hit is used on `traps`
  // afterwards. Skipping a trap in this loop would set off the wrong one.
  for (const TrapArea* kept : traps) {
    const TrapArea& trap = *kept;
    shared::TrapEntry check{trap.area};
    // `passives` is keyed by token id; a token without a numeric entry goes into the check with no
    // passive score.
    if (const json::Value* passives = member(trap.trap, "passives")) check.passive = number_member(*passives, mover.token.id);
    check.detect = number_member(trap.trap, "detect");
    check.range = number_member(trap.trap, "range").value_or(default_spot_range);
    const json::Value* spotted_by = member(trap.trap, "spotted_by");
    // Judged for the moving user alone, although mark_spotted also records the token's and the
    // actor's owners.
    check.spotted = spotted_by && spotted_by->is_array() && holds_text(*spotted_by, user_id);
    checks.push_back(check);
  }
  auto hit = shared::find_triggered_traps(start, end, mover.width, mover.height, grid, checks);
  if (!hit) return std::nullopt;

  const std::string& trap_id = traps[hit->index]->id;
  if (hit->kind == shared::TrapEvent::triggered) {
    apply_trap_triggers(view, inverse, trap_id, mover.token.id, user_id);
  } else {
    mark_spotted(view, inverse, trap_id, mover.token, user_id);
  }
  return hit->point;
}

void trigger_door_traps(StagedView& view, const ChildrenIndex& children, SceneMoveCache* cache,
                        std::vector<Op>& inverse, const Document& wall, std::string_view user_id) {
  if (!wall.parent) return;
  SceneTraps scene = collect_scene_traps(view, children, cache, *wall.parent);
  std::vector<const TrapArea*>& traps = scene.traps;
  // The `enter` flag and the level are not consulted here, so a trap that ignores tokens walking
  // in can still be tied to a door.
  std::erase_if(traps, [&](const TrapArea* trap) { return !member_text_is(trap->trap, "door", wall.id); });
  if (traps.empty()) return;

  const shared::Point door{shape_center(wall, 0).value_or(0.0f), shape_center(wall, 1).value_or(0.0f)};
  std::optional<std::string> opener;
  float nearest = 0.0f;
  for (const std::string& token_id : scene_children_of_kind(view, children, *wall.parent, DocKind::token)) {
    const Document* staged = staged_get(view, token_id);
    if (!staged) continue;
    const Document& token = *staged;
    // Not asked with user_id: that user would then head the list and every token in the scene
    // would pass as theirs.
    const std::vector<std::string> owners = token_spotters(view, token, "");
    if (std::find(owners.begin(), owners.end(), user_id) == owners.end()) continue;
    const float dx = number_member(token.data, "x").value_or(0.0f) - door.x;
    const float dy = number_member(token.data, "y").value_or(0.0f) - door.y;
    // The squared distance is enough to rank tokens: offsets of 3 and 4 give 25. On a tie the
    // token found first stays.
    const float distance = dx * dx + dy * dy;
    if (!opener || distance < nearest) {
      opener = token.id;
      nearest = distance;
    }
  }
  for (const TrapArea* trap : traps) {
    apply_trap_triggers(view, inverse, trap->id, opener ? std::optional<std::string_view>(*opener) : std::nullopt,
                        user_id);
  }
}

void apply_trap_triggers(StagedView& view, std::vector<Op>& inverse, std::string_view trap_id,
                         std::optional<std::string_view> token_id, std::string_view user_id) {
  json::Value event = trap_event("trigger", token_id, user_id);
  // Looked up afresh in the view, so that changes staged earlier in the batch are built upon
  // instead of overwritten.
  const Document* area = staged_get(view, trap_id);
  if (area && member(area->data, "trap") && member(area->data, "trap")->is_object()) {
    Document changed = *area;
    changed.data["hidden"] = false;
    changed.data["trap"]["event"] = std::move(event);
    stage_changed(view, inverse, *area, std::move(changed));
  }

  // The setting is found in the world as it was before the batch, but its content is then taken
  // from the view, which keeps the batch's own edits to it. Without such a setting the area stays
  // revealed and only the pause is left out.
  auto system_setting = std::find_if(view.base.begin(), view.base.end(), [](const auto& entry) {
    return entry.second.kind == DocKind::setting && entry.second.type == "system";
  });
  if (system_setting == view.base.end()) return;
  const Document* setting = staged_get(view, system_setting->first);
  if (!setting) return;
  // A data that is neither an object nor null has no place for the pause; it is left alone.
  if (!setting->data.is_object() && !setting->data.is_null()) return;
  Document changed = *setting;
  json::Value& values = changed.data["values"];
  if (!values.is_object()) values = json::Value::object();
  values["core.paused"] = true;
  stage_changed(view, inverse, *setting, std::move(changed));
}

std::vector<std::string> token_spotters(const StagedView& view, const Document& token, std::string_view user_id) {
  std::vector<std::string> users{std::string(user_id)};
  append_owners(users, token.ownership);
  // For user u1, a token owned by u2 and an actor owned by u2 and u3, the result is u1, u2, u3. An
  // actor id that leads to no document adds nobody.
  if (auto actor_id = member_text(token.data, "actor")) {
    if (const Document* actor = staged_get(view, *actor_id)) append_owners(users, actor->ownership);
  }
  return users;
}

std::optional<float> shape_center(const Document& doc, std::size_t axis) {
  const json::Value* shape = member(doc.data, "shape");
  if (!shape) return std::nullopt;
  const json::Value* a = member(*shape, "a");
  const json::Value* b = member(*shape, "b");
  // The size test keeps the axis within the point's array. For a at [1, 2] and b at [4, 2], axis 0
  // gives 2.5.
  auto coordinate = [axis](const json::Value* point) -> std::optional<double> {
    if (!point || !point->is_array() || point->size() <= axis || !(*point)[axis].is_number()) return std::nullopt;
    return (*point)[axis].get<double>();
  };
  auto from = coordinate(a);
  auto to = coordinate(b);
  if (!from || !to) return std::nullopt;
  return static_cast<float>((*from + *to) / 2.0);
}

}  // namespace kestu::server
