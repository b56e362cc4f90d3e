// The combat tool: one action on the combat of a scene (start, add, remove, initiative, next,
// previous, defeated, end), each written as the key user's own batch.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/core/random_ids.hpp"
#include "server/accounts/auth.hpp"
#include "server/live/pile.hpp"
#include "server/live/rolls.hpp"
#include "server/mcp/table_shared.hpp"
#include "server/mcp/tool_bodies.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"
#include "server/world/combat.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

constexpr std::string_view action_required_text = "action is required";
constexpr std::string_view has_combat_text = "this scene already has a combat";
constexpr std::string_view no_combat_text = "this scene has no combat: start one";
constexpr std::string_view unknown_action_text = "unknown action {}";
constexpr std::string_view no_token_text = "no token {}";
constexpr std::string_view not_in_combat_text = "token {} isn't in the combat";
constexpr std::string_view give_tokens_text = "give tokens";
constexpr std::string_view no_one_fighting_text = "no one is fighting";
constexpr std::string_view not_your_combatant_text = "you do not own this combatant";
// The braces take the combatant's name, and the result becomes the flavor of its roll.
constexpr std::string_view initiative_flavor = "{} rolls for Initiative!";
constexpr std::string_view default_initiative_formula = "1d20";
constexpr std::string_view someone = "someone";

// The format is chosen at run time, which fmt accepts only through fmt::runtime, so the given text
// must have no placeholder beyond the one that value fills.
std::unexpected<ApiError> fail_with(std::string_view format, std::string_view value) {
  return tool_refusal(fmt::format(fmt::runtime(format), value));
}

// What the tool keeps of the scene's combat before it writes anything.
struct CombatCopy {
  // Held by value, so the id, version and data stay as they were when the call began, even after a
  // batch has changed or deleted the document in the world.
  Document doc;
};

// A missing or non-array tokens member gives an empty list, which the actions read differently:
// "remove" refuses it, while "initiative" takes it as everyone still to be rolled. Entries that
// are not text are skipped.
std::vector<std::string> token_ids(const json::Value& args) {
  std::vector<std::string> ids;
  const json::Value* tokens = member(args, "tokens");
  if (!tokens || !tokens->is_array()) return ids;
  for (const json::Value& token : *tokens) {
    if (token.is_string()) ids.push_back(token.get<std::string>());
  }
  return ids;
}

// Returns the first match, or null when the scene has no combat. The pointer leads into the
// world's documents, so tool_combat copies the document before any action writes.
const Document* combat_of_scene(const LiveWorld& world, std::string_view scene_id) {
  for (const auto& [id, doc] : world.docs) {
    if (doc.kind == DocKind::combat && doc.data.is_object() && member_text_is(doc.data, "scene", scene_id)) return &doc;
  }
  return nullptr;
}

const Document* combatant_of_token(const LiveWorld& world, std::string_view combat_id, std::string_view token_id) {
  for (const Document* combatant : combatants_of(world, combat_id)) {
    if (member_text_is(combatant->data, "token", token_id)) return combatant;
  }
  return nullptr;
}

// A default level of owner counts too, since it makes everybody an owner without a single entry in
// the user list.
bool has_owner(const Ownership& ownership) {
  if (ownership.default_level == AccessLevel::owner) return true;
  for (const auto& [user, level] : ownership.users) {
    if (level == AccessLevel::owner) return true;
  }
  return false;
}

// Whether someone plays the token: it, or the actor it is linked to, has an owner.
bool token_seen(const LiveWorld& world, const Document& token) {
  if (has_owner(token.ownership)) return true;
  // An actor's owner counts only for a linked token. A token that merely names an actor, without
  // link set to true, is judged by its own ownership.
  if (!member_is_true(token.data, "link")) return false;
  auto actor_id = member_text(token.data, "actor");
  const Document* actor = actor_id ? find_doc(world, *actor_id) : nullptr;
  return actor && has_owner(actor->ownership);
}

// Builds the create ops without applying them, so callers choose the batch they go into. A token
// already in the combat is skipped, but an id that is no token refuses the whole list.
ApiResult<std::vector<Op>> new_combatants(const LiveWorld& world, const SessionUser& user, std::string_view combat_id,
                                          const std::vector<std::string>& tokens) {
  // These views point into the combatants' data, which is sound because nothing in this function
  // changes the world.
  std::vector<std::string_view> existing;
  for (const Document* combatant : combatants_of(world, combat_id)) {
    if (auto token = member_text(combatant->data, "token")) existing.push_back(*token);
  }
  std::vector<Op> ops;
  for (const std::string& token_id : tokens) {
    if (std::find(existing.begin(), existing.end(), token_id) != existing.end()) continue;
    const Document* token = find_doc(world, token_id);
    if (!token || token->kind != DocKind::token) return fail_with(no_token_text, token_id);
    Document combatant;
    combatant.id = TRY(new_random_id());
    combatant.kind = DocKind::combatant;
    combatant.parent = std::string(combat_id);
    // A GM's combatant takes over the token's ownership, so the token's player owns it as well.
    // Anyone else becomes the owner of what they add, which is what initiative_roll_list later
    // asks for before it rolls.
    if (is_gm_level(user)) {
      combatant.ownership = token->ownership;
    } else {
      combatant.ownership.users.emplace(user.id, AccessLevel::owner);
    }
    combatant.data = json::Value::object();
    combatant.data["token"] = token_id;
    combatant.data["name"] = doc_name(*token, "");
    // Null marks a combatant that has not rolled yet; initiative_missing looks for it.
    combatant.data["initiative"] = nullptr;
    combatant.data["hidden"] = member_is_true(token->data, "hidden");
    combatant.data["defeated"] = false;
    // Worked out once, from the owners at the time of adding, and stored as a plain flag.
    combatant.data["seen"] = token_seen(world, *token);
    ops.push_back(CreateOp{std::move(combatant)});
  }
  return ops;
}

ToolOutcome start_combat(LiveWorld& world, const SessionUser& user, std::string_view batch_id,
                         std::string_view scene_id, const std::vector<std::string>& tokens) {
  Document combat;
  // The id is drawn first because the combatants name it as their parent before the combat itself
  // is written.
  combat.id = TRY(new_random_id());
  combat.kind = DocKind::combat;
  combat.ownership.default_level = AccessLevel::observer;
  combat.data = json::Value{{"scene", scene_id}, {"round", 0}, {"turn", 0}, {"current", nullptr}};
  std::vector<Op> combatants = TRY(new_combatants(world, user, combat.id, tokens));
  // The count of tokens equals the count of combatants here: the combat is new, so none is
  // skipped, and an unknown token has already refused the call. The answer is built before the
  // combat is moved away.
  json::Value answer{{"combat", combat.id}, {"added", tokens.size()}};
  std::vector<Op> ops;
  // The combat goes ahead of its combatants in the batch, since they refer to it as their parent.
  ops.push_back(CreateOp{std::move(combat)});
  for (Op& op : combatants) ops.push_back(std::move(op));
  TRY(apply_tool_batch(world, user, std::string(batch_id), std::move(ops)));
  return answer;
}

ToolOutcome add_to_combat(LiveWorld& world, const SessionUser& user, std::string_view batch_id,
                          const CombatCopy& combat, const std::vector<std::string>& tokens) {
  std::vector<Op> ops = TRY(new_combatants(world, user, combat.doc.id, tokens));
  // Counts new combatants, not tokens named: three tokens with one already fighting give 2. It is
  // taken before the ops are moved, and at 0 no batch is applied.
  const std::size_t added = ops.size();
  if (added > 0) TRY(apply_tool_batch(world, user, std::string(batch_id), std::move(ops)));
  return json::Value{{"added", added}};
}

// Serves both "remove" and "defeated". The value argument matters only for the latter: left out it
// means true, and false takes the mark off again.
ToolOutcome change_combatants(LiveWorld& world, const SessionUser& user, std::string_view batch_id,
                              const CombatCopy& combat, const std::vector<std::string>& tokens, bool remove,
                              const json::Value& args) {
  const bool value = flag_arg(args, "value").value_or(true);
  std::vector<Op> ops;
  for (const std::string& token_id : tokens) {
    const Document* combatant = combatant_of_token(world, combat.doc.id, token_id);
    // Nothing has been applied yet at this point, so one token outside the combat leaves the
    // others unchanged as well.
    if (!combatant) return fail_with(not_in_combat_text, token_id);
    if (remove) {
      // The op carries the version that was read along with the id, as the update below does.
      ops.push_back(DeleteOp{combatant->id, combatant->version});
    } else {
      ops.push_back(UpdateOp{combatant->id, combatant->version, json::Value{{"defeated", value}}, std::nullopt});
    }
  }
  // Reached only when no token was named, because each named one has either added an op or ended
  // the call.
  if (ops.empty()) return tool_refusal(give_tokens_text);
  const std::size_t changed = ops.size();
  TRY(apply_tool_batch(world, user, std::string(batch_id), std::move(ops)));
  return json::Value{{"changed", changed}};
}

// A missing round, one that is not an integer, or one too large for a signed 64-bit number is
// reported as 1. So 3 stays 3, while 2.5 gives 1.
std::int64_t round_after_step(const json::Value& data) {
  const json::Value* round = member(data, "round");
  if (round && round->is_number_integer()) {
    if (!round->is_number_unsigned()) return round->get<std::int64_t>();
    // Compared while still unsigned, because converting a larger value to the signed type would
    // not keep it.
    if (round->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return round->get<std::int64_t>();
    }
  }
  return 1;
}

// The new turn is first worked out as a patch, then written against the version of the copy, and
// at last read back from the world for the answer.
ToolOutcome step_turn(LiveWorld& world, const SessionUser& user, std::string_view batch_id, const CombatCopy& combat,
                      bool forward) {
  std::vector<const Document*> combatants = combatants_of(world, combat.doc.id);
  auto patch = order_combatants(combat.doc, combatants, initiative_low_first(world.system.get()), forward);
  if (!patch) return tool_refusal(no_one_fighting_text);
  std::vector<Op> ops;
  ops.push_back(UpdateOp{combat.doc.id, combat.doc.version, std::move(*patch), std::nullopt});
  TRY(apply_tool_batch(world, user, std::string(batch_id), std::move(ops)));
  // The copy still holds the round and turn from before the step, so the stored document is read
  // again; the copy serves only if that document is gone.
  const Document* stepped = find_doc(world, combat.doc.id);
  const json::Value& data = stepped ? stepped->data : combat.doc.data;
  // Stays "someone" when there is no current combatant, when its document cannot be found, or when
  // this user has no access to it.
  std::string turn_of(someone);
  if (auto current_id = member_text(data, "current")) {
    const Document* current = find_doc(world, *current_id);
    // A combatant hidden from this user is not named.
    if (current && access_level(world.docs, user, *current) != AccessLevel::none) turn_of = doc_name(*current, "");
  }
  return json::Value{{"round", round_after_step(data)}, {"turn_of", turn_of}};
}

ToolOutcome end_combat(LiveWorld& world, const SessionUser& user, std::string_view batch_id, const CombatCopy& combat) {
  std::vector<Op> ops;
  ops.push_back(DeleteOp{combat.doc.id, combat.doc.version});
  TRY(apply_tool_batch(world, user, std::string(batch_id), std::move(ops)));
  return json::Value{{"ended", combat.doc.id}};
}

// An absent initiative and a null one are the same here, but 0 is a real result and is not rolled
// again.
bool initiative_missing(const Document& combatant) {
  const json::Value* initiative = member(combatant.data, "initiative");
  return !initiative || initiative->is_null();
}

// The ids of the combatants to roll for. Below assistant GM the roll's trusted batch would set
// any combatant's initiative, so only the user's own combatants are rolled: named ones that
// are not the user's refuse the call, the open list keeps only the user's.
ApiResult<std::vector<std::string>> initiative_roll_list(const LiveWorld& world, const SessionUser& user,
                                                        std::string_view combat_id,
                                                        const std::vector<std::string>& tokens) {
  std::vector<std::string> ids;
  const bool gm = is_gm_level(user);
  if (!tokens.empty()) {
    for (const std::string& token_id : tokens) {
      const Document* combatant = combatant_of_token(world, combat_id, token_id);
      // roll_initiative adds the named tokens before it asks for this list, so a token without a
      // combatant is not expected here; it is passed over without a refusal.
      if (!combatant) continue;
      if (!gm && access_level(world.docs, user, *combatant) != AccessLevel::owner)
        return tool_refusal(not_your_combatant_text);
      ids.push_back(combatant->id);
    }
    return ids;
  }
  // With no tokens named, only combatants without an initiative are taken, so existing results
  // stay. Tokens that are named get a new roll even if they already have one.
  for (const Document* combatant : combatants_in_order(world, combat_id)) {
    if (!initiative_missing(*combatant)) continue;
    const AccessLevel level = access_level(world.docs, user, *combatant);
    // A GM rolls for any combatant they have some access to; other users need the owner level.
    if (gm ? level == AccessLevel::none : level != AccessLevel::owner) continue;
    ids.push_back(combatant->id);
  }
  return ids;
}

// The token's own entry in formulas comes first, then the shared formula, then 1d20. With formulas
// giving "1d20+3" for one token and formula set to "1d12", that token rolls 1d20+3 and the others
// 1d12.
std::string initiative_formula(const json::Value& args, std::string_view token_id) {
  const json::Value* formulas = member(args, "formulas");
  if (const json::Value* own = formulas ? member(*formulas, token_id) : nullptr; own && own->is_string()) {
    return own->get<std::string>();
  }
  return std::string(text_arg(args, "formula").value_or(default_initiative_formula));
}

// Missing combatants are added first so that they can be rolled for in the same call. The adding
// and each roll are separate batches, so a roll that fails ends the call with the earlier ones
// already applied.
ToolOutcome roll_initiative(LiveWorld& world, const SessionUser& user, std::string_view batch_id,
                            std::string_view key_name, const CombatCopy& combat, const std::vector<std::string>& tokens,
                            const json::Value& args) {
  std::vector<Op> added = TRY(new_combatants(world, user, combat.doc.id, tokens));
  // Suffixes keep the batch ids of one call apart: a batch "b" with two rolls uses "b:add", "b:0"
  // and "b:1".
  if (!added.empty()) TRY(apply_tool_batch(world, user, fmt::format("{}:add", batch_id), std::move(added)));
  const std::vector<std::string> roll_list = TRY(initiative_roll_list(world, user, combat.doc.id, tokens));
  const RollMode mode = TRY(parse_roll_mode(args));

  json::Value rolled = json::Value::array();
  for (std::size_t i = 0; i < roll_list.size(); ++i) {
    const std::string& combatant_id = roll_list[i];
    // Looked up anew on each pass, because the rolls before it have written to the world.
    const Document* combatant = find_doc(world, combatant_id);
    if (!combatant) continue;
    // Copied into a string of its own, since the answer needs it after roll_dice has changed the
    // world, when a view into the combatant's data might no longer hold.
    const std::string token_id(member_text(combatant->data, "token").value_or(std::string_view()));
    RollRequest request;
    request.formula = initiative_formula(args, token_id);
    request.mode = mode;
    // A hidden combatant's public roll would show its name and token to every player.
    if (request.mode == RollMode::public_ && member_is_true(combatant->data, "hidden")) request.mode = RollMode::gm;
    request.flavor = fmt::format(fmt::runtime(initiative_flavor), doc_name(*combatant, ""));
    // A combatant whose token is gone is still rolled for, just without a speaker.
    if (const Document* token = find_doc(world, token_id)) request.speaker = token_speaker(*token);
    request.combatant = combatant_id;
    request.via = std::string(key_name);
    auto roll = roll_dice(world, user, fmt::format("{}:{}", batch_id, i), std::move(request));
    if (!roll) return tool_refusal(roll.error());

    // The answer takes the initiative from the stored combatant after the roll, not from the
    // roll's message. If it cannot be found, the item has a null initiative and an empty name.
    const Document* after = find_doc(world, combatant_id);
    const json::Value* initiative = after ? member(after->data, "initiative") : nullptr;
    json::Value item = json::Value::object();
    item["initiative"] = initiative ? *initiative : json::Value(nullptr);
    item["name"] = after ? doc_name(*after, "") : std::string();
    item["token"] = token_id;
    rolled.push_back(std::move(item));
  }
  return json::Value{{"rolled", std::move(rolled)}};
}

}  // namespace

// The scene and its combat are settled before the action is looked at. Only "start" works without
// a combat, so on a scene that has none any other word, even an unknown one, gets the refusal to
// start one first.
ToolOutcome tool_combat(LiveWorld& world, const AiSession& session, std::string_view batch_id,
                        std::string_view key_name, const json::Value& args) {
  const SessionUser& user = session.user;
  auto action = text_arg(args, "action");
  if (!action) return tool_refusal(action_required_text);
  const std::string scene_id = TRY(pick_scene(world, user, args))->id;
  const std::vector<std::string> tokens = token_ids(args);
  const Document* found = combat_of_scene(world, scene_id);
  std::optional<CombatCopy> combat;
  // The copy is taken before any action runs, because the found pointer leads into documents that
  // the actions change or delete.
  if (found) combat = CombatCopy{*found};

  if (*action == "start") {
    if (combat) return tool_refusal(has_combat_text);
    return start_combat(world, user, batch_id, scene_id, tokens);
  }
  if (!combat) return tool_refusal(no_combat_text);
  if (*action == "add") return add_to_combat(world, user, batch_id, *combat, tokens);
  if (*action == "remove") return change_combatants(world, user, batch_id, *combat, tokens, true, args);
  if (*action == "defeated") return change_combatants(world, user, batch_id, *combat, tokens, false, args);
  if (*action == "next") return step_turn(world, user, batch_id, *combat, true);
  if (*action == "previous") return step_turn(world, user, batch_id, *combat, false);
  if (*action == "end") return end_combat(world, user, batch_id, *combat);
  if (*action == "initiative") return roll_initiative(world, user, batch_id, key_name, *combat, tokens, args);
  return fail_with(unknown_action_text, *action);
}

}  // namespace kestu::server
