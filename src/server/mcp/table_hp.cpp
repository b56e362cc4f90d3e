// The change_hp tool: damage, healing or a set value on system.attributes.hp of an actor; a
// linked token changes its actor, an unlinked one its own override under `delta`.

#include <algorithm>
#include <cmath>

#include "platform/try.hpp"
#include "server/live/pile.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/world/apply.hpp"
#include "server/world/data_access.hpp"
#include "shared/merge_patch.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view target_required_text = "target is required";
constexpr std::string_view no_target_text = "no such token or actor";
constexpr std::string_view wrong_target_text = "target must be a token or actor";
constexpr std::string_view no_actor_text = "the token has no actor";
constexpr std::string_view no_hp_text = "this actor has no system.attributes.hp";
constexpr std::string_view give_amount_text = "give amount or set";

// A token's `delta` mirrors the shape of the actor's data, so the override sits at the same path
// one level down.
constexpr std::string_view hp_path = "system.attributes.hp";
constexpr std::string_view delta_hp_path = "delta.system.attributes.hp";

// Answers keep the floating form (7.0), unlike stored values. JSON has no infinity or NaN, so
// those become null.
json::Value double_json(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

// Hit points are whole numbers in most game systems, whose schemas declare them integers: a
// whole value is stored as one (8, not 8.0).
json::Value stored_hp_json(double value) { return std::isfinite(value) ? json_number(value) : json::Value(nullptr); }

// Nothing is converted: a missing member and a text such as "5" both give nullopt, and the caller
// picks the default.
std::optional<double> number_member(const json::Value& record, std::string_view key) {
  const json::Value* value = member(record, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace

ToolOutcome tool_change_hp(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                           const json::Value& args) {
  auto target_id = text_arg(args, "target");
  if (!target_id) return tool_refusal(target_required_text);
  const Document* target = find_doc(world, *target_id);
  if (!target) return tool_refusal(no_target_text);

  // Two documents are tracked: `actor` supplies the base hit points and `updated` receives the
  // patch. They differ only for an unlinked token.
  const Document* actor = target;
  const Document* updated = target;
  bool unlinked_token = false;
  if (target->kind == DocKind::token) {
    auto actor_id = member_text(target->data, "actor");
    actor = actor_id ? find_doc(world, *actor_id) : nullptr;
    // Only an actor carries the hit points a token shares or overrides: an item or entry
    // with the same members must not be changed in its place.
    if (!actor || actor->kind != DocKind::actor) return tool_refusal(no_actor_text);
    unlinked_token = !member_is_true(target->data, "link");
    updated = unlinked_token ? target : actor;
  } else if (target->kind != DocKind::actor) {
    return tool_refusal(wrong_target_text);
  }

  // The actor must have the record even if the token overrides it; a delta alone is refused.
  const json::Value* stored_hp = value_at_path(actor->data, hp_path);
  if (!stored_hp) return tool_refusal(no_hp_text);
  // Works on a copy, so merging the override leaves the actor alone. An actor at 10 of 12 with an
  // override of value 3 reads as 3 of 12.
  json::Value hp = *stored_hp;
  if (unlinked_token) {
    if (const json::Value* own = value_at_path(target->data, delta_hp_path)) shared::apply_merge_patch(hp, *own);
  }

  const double was = number_member(hp, "value").value_or(0.0);
  const std::optional<double> max = number_member(hp, "max");
  const double temp = number_member(hp, "temp").value_or(0.0);
  double now = 0.0;
  double temp_after = temp;
  // `set` wins when both are given and leaves temporary points untouched.
  if (auto set = number_arg(args, "set")) {
    now = *set;
  } else if (auto amount = number_arg(args, "amount")) {
    if (*amount < 0) {
      const double damage = -*amount;
      // Temporary points are used up first: with 10 and temp 5, an amount of -8 takes 5 from temp
      // and 3 from the value, leaving 7. A negative temp absorbs nothing.
      const double absorbed = std::min(damage, std::max(temp, 0.0));
      temp_after = temp - absorbed;
      now = was - (damage - absorbed);
    } else {
      now = was + *amount;
    }
  } else {
    return tool_refusal(give_amount_text);
  }
  now = std::max(now, 0.0);
  // A missing, zero or negative max means no cap. Otherwise a value already above it is pulled
  // down, even by an amount of 0.
  if (max && *max > 0) now = std::min(now, *max);

  json::Value changed = json::Value::object();
  changed["value"] = stored_hp_json(now);
  // Written only when it changed, so an unlinked token doesn't gain an override for temp by mere
  // healing.
  if (temp_after != temp) changed["temp"] = stored_hp_json(temp_after);
  json::Value patch = patch_at_path(unlinked_token ? delta_hp_path : hp_path, std::move(changed));

  std::vector<Op> ops;
  ops.push_back(UpdateOp{updated->id, updated->version, std::move(patch), std::nullopt});
  json::Value answer = json::Value::object();
  answer["hp"] = double_json(now);
  answer["max"] = max ? double_json(*max) : json::Value(nullptr);
  answer["name"] = doc_name(*target, "");
  answer["temp"] = double_json(temp_after);
  answer["was"] = double_json(was);
  // A refusal, such as for a user who doesn't own the actor, returns here, so the answer goes out
  // only once the change is applied.
  TRY(apply_tool_batch(world, session.user, std::string(batch_id), std::move(ops)));
  return answer;
}

}  // namespace kestu::server
