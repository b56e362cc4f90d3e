/*
 * Decides whether a requested edit may happen and, if so, stages its result. Each step looks its
 * document up in the staged view, checks role, ownership and the rules of the kind, then pushes an
 * inverse operation and puts the new state into the view. Lookups go through that view, so a step
 * sees what earlier steps of the batch did. A refusal comes back as text before the step stages
 * its own document. The inverse list grows in the order of application and has to be replayed from
 * its end.
 */
#include "server/world/rules.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "server/world/combat.hpp"
#include "server/systems/systems.hpp"
#include "server/world/access.hpp"
#include "server/world/data_access.hpp"
#include "server/world/token_moves.hpp"
#include "shared/document_validation.hpp"
#include "shared/ids.hpp"
#include "shared/merge_patch.hpp"

namespace kestu::server {
namespace {

std::unexpected<StepRefusal> refuse(std::string text) { return std::unexpected(std::move(text)); }

// A null document answers false, so callers pass lookup results without checking them first.
bool has_kind(const Document* doc, DocKind kind) { return doc && doc->kind == kind; }

// Exactly one user may be listed, and it must be this one at owner level. The default level is not
// looked at here; create_step checks it for players.
bool owned_by_user_alone(const Document& doc, std::string_view user_id) {
  const auto& users = doc.ownership.users;
  return users.size() == 1 && users.begin()->first == user_id && users.begin()->second == AccessLevel::owner;
}

bool level_is_owner(const OpContext& context, const Document* doc) {
  return doc && staged_access_level(context.view, context.user, *doc) == AccessLevel::owner;
}

bool level_above_none(const OpContext& context, const Document* doc) {
  return doc && staged_access_level(context.view, context.user, *doc) > AccessLevel::none;
}

// Null stands both for having no parent and for a parent that can't be found. check_parent_kind
// tells the two apart where that matters.
const Document* staged_parent(const StagedView& view, const Document& doc) {
  return doc.parent ? staged_get(view, *doc.parent) : nullptr;
}

// Present on one side only, or present on both with unequal values.
bool member_differs(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* left = member(a, key);
  const json::Value* right = member(b, key);
  // With one side missing, the pointers are equal only if both are null. A member added with the
  // value null therefore counts as a difference.
  if (!left || !right) return left != right;
  return !json::equal(*left, *right);
}

json::Value without_member(const json::Value& data, std::string_view key) {
  json::Value copy = data;
  // Erasing by key throws on a value that is not an object, so such data is returned unchanged.
  if (copy.is_object()) copy.erase(std::string(key));
  return copy;
}

// Non-negative integers can be stored as signed or unsigned, so both forms are accepted. A number
// with a fraction part, even 3.0, is not an integer here.
bool is_non_negative_integer(const json::Value* value) {
  if (!value) return false;
  if (value->is_number_unsigned()) return true;
  return value->is_number_integer() && value->get<std::int64_t>() >= 0;
}

// Missing, negative and fractional values give 0 as well. A caller that must tell them from a real
// 0 asks is_non_negative_integer first.
std::uint64_t non_negative_integer_or_zero(const json::Value* value) {
  if (!is_non_negative_integer(value)) return 0;
  return value->is_number_unsigned() ? value->get<std::uint64_t>()
                                     : static_cast<std::uint64_t>(value->get<std::int64_t>());
}

// The general shape is checked before the game system's schema, which applies only when the
// context has a system. The first failure gives the refusal text.
StepResult validate(const OpContext& context, const Document& doc) {
  auto valid = shared::validate_document(doc.kind, doc.type, doc.data);
  if (!valid) return refuse(std::move(valid.error()));
  if (context.system) {
    auto fits = check_system_schema(*context.system, doc.kind, doc.type, doc.data);
    if (!fits) return refuse(std::move(fits.error()));
  }
  return {};
}

std::string players_cannot_create(DocKind kind) {
  return fmt::format("players cannot create {} documents", kind_name(kind));
}

// The player's own rules for each kind a player may create.
StepResult player_create_rule(OpContext& context, const Document& doc) {
  const json::Value& data = doc.data;
  const std::string& user_id = context.user.id;
  switch (doc.kind) {
    case DocKind::area: {
      const json::Value* hidden = member(data, "hidden");
      if (!owned_by_user_alone(doc, user_id)) return refuse("a new area must be owned by you alone");
      if (hidden && hidden->is_boolean() && hidden->get<bool>()) return refuse("only the GM can make hidden areas and traps");
      const json::Value* trap = member(data, "trap");
      // A trap set to null counts as no trap.
      if (trap && !trap->is_null()) return refuse("only the GM can make hidden areas and traps");
      if (!level_above_none(context, staged_parent(context.view, doc))) {
        return refuse("cannot add an area to a scene you cannot see");
      }
      return {};
    }
    case DocKind::actor: {
      const bool allowed = setting_enabled(context.docs, context.settings, "core.playerCharacters");
      if (!owned_by_user_alone(doc, user_id)) {
        // With player characters switched off, that is the reason given even when the ownership is
        // wrong too, since correcting the ownership would not help.
        return refuse(allowed ? "a new character must be owned by you alone"
                              : "the GM hasn't let players create characters in this world");
      }
      if (!allowed) return refuse("the GM hasn't let players create characters in this world");
      // Starting anywhere but in "building" would skip the approval that check_update_rules guards
      // on later edits.
      if (creation_flag(doc) != std::optional<std::string_view>("building")) {
        return refuse("a new character starts in the character builder");
      }
      return {};
    }
    case DocKind::item:
    case DocKind::effect: {
      // The new document is not staged yet, but the check climbs from its parent, so nothing can
      // be added to a character under review.
      if (auto locked = check_approval_lock(context.view, context.user.role, doc); !locked) return locked;
      // check_parent_kind accepts items and effects without a parent, so this is what keeps
      // players from making loose ones.
      if (!doc.parent) return refuse(players_cannot_create(doc.kind));
      const Document* parent = staged_get(context.view, *doc.parent);
      if (doc.kind == DocKind::item) {
        if (!has_kind(parent, DocKind::actor) || !level_is_owner(context, parent)) {
          return refuse("you can only add items to actors you own");
        }
      } else if (!(has_kind(parent, DocKind::actor) || has_kind(parent, DocKind::item)) ||
                 !level_is_owner(context, parent)) {
        return refuse("you can only add effects to actors and items you own");
      }
      return {};
    }
    case DocKind::chat_message:
      if (!member_text_is(data, "author", user_id)) return refuse(players_cannot_create(doc.kind));
      return {};
    case DocKind::combatant: {
      const Document* combat = staged_parent(context.view, doc);
      auto token_id = member_text(data, "token");
      const Document* token = token_id ? staged_get(context.view, *token_id) : nullptr;
      // Both documents must have been found before the lines below read through the pointers.
      bool own_token = has_kind(combat, DocKind::combat) && has_kind(token, DocKind::token);
      if (own_token) {
        auto combat_scene = member_text(combat->data, "scene");
        // The token must stand in the combat's own scene: a token in scene A can't join a combat
        // in scene B. A token without a parent fits only a combat that names no scene.
        own_token = token->parent ? (combat_scene && *combat_scene == *token->parent) : !combat_scene.has_value();
      }
      if (!own_token || !level_is_owner(context, token)) return refuse("you can only add your own tokens to combat");
      return {};
    }
    case DocKind::setting:
      if (!(doc.type == "hotbar" || doc.type == "dice") || !member_text_is(data, "user", user_id)) {
        return refuse(players_cannot_create(doc.kind));
      }
      return {};
    case DocKind::fog:
      if (!member_text_is(data, "user", user_id)) return refuse(players_cannot_create(doc.kind));
      if (!level_above_none(context, staged_parent(context.view, doc))) {
        return refuse("cannot record fog for a scene you cannot see");
      }
      return {};
    case DocKind::entry: {
      if (!owned_by_user_alone(doc, user_id)) return refuse("a new entry must be owned by you alone");
      const json::Value* reveal = member(data, "revealWhenSeen");
      // Once the member is present, only false passes; leaving it out is fine too.
      if (reveal && !member_is_false(data, "revealWhenSeen")) {
        return refuse("only the GM can mark an entry to be revealed when seen");
      }
      if (doc.parent) {
        const Document* parent = staged_get(context.view, *doc.parent);
        if (!has_kind(parent, DocKind::entry) || !level_is_owner(context, parent)) {
          return refuse("you can only put entries under entries you own");
        }
      }
      return {};
    }
    case DocKind::macro:
      if (!owned_by_user_alone(doc, user_id) || !member_text_is(data, "author", user_id)) {
        return refuse("a new macro must be authored and owned by you");
      }
      if (is_script_macro(doc)) return refuse("only the GM can create script macros");
      return {};
    default:
      // A kind without a case of its own is closed to players, so a newly added kind stays closed
      // until a rule is written for it.
      return refuse(players_cannot_create(doc.kind));
  }
}

// Player exemption: opening or closing a plain door of a visible wall.
bool is_door_toggle(const OpContext& context, const Document& wall, const json::Value& patch) {
  if (context.user.role != Role::player || wall.kind != DocKind::wall) return false;
  // Exactly one member is allowed, so no other change to the wall can ride along with the door
  // state.
  if (!patch.is_object() || patch.size() != 1) return false;
  const json::Value* state = member(patch, "door_state");
  // Only these two states are accepted, so a player who doesn't own the wall can't lock a door
  // this way.
  if (!state || !state->is_string() || (text_of(*state) != "open" && text_of(*state) != "closed")) return false;
  if (!member_text_is(wall.data, "door", "door")) return false;
  // The state before the patch counts: opening a locked door needs ownership of the wall, not this
  // exemption.
  if (member_text_is(wall.data, "door_state", "locked")) return false;
  return level_above_none(context, &wall);
}

// A missing flag reads as not drawn.
bool drawn_flag(const json::Value& result) { return member_is_true(result, "drawn"); }

// Player exemption: marking roll-table results drawn, nothing else.
bool is_table_draw(const OpContext& context, const Document& table, const json::Value& patch) {
  if (context.user.role != Role::player || table.kind != DocKind::roll_table) return false;
  if (!patch.is_object() || patch.size() != 1) return false;
  const json::Value* new_results = member(patch, "results");
  const json::Value* old_results = member(table.data, "results");
  if (!new_results || !new_results->is_array() || !old_results || !old_results->is_array()) return false;
  // A merge patch replaces an array whole, so the new list must match the old one entry by entry.
  // Added or dropped results end the exemption here.
  if (new_results->size() != old_results->size()) return false;
  for (std::size_t i = 0; i < old_results->size(); ++i) {
    const json::Value& before = (*old_results)[i];
    const json::Value& after = (*new_results)[i];
    if (!before.is_object() || !after.is_object()) {
      if (!json::equal(before, after)) return false;
      continue;
    }
    auto count_without_drawn = [](const json::Value& object) {
      return object.size() - (object.contains("drawn") ? 1 : 0);
    };
    // The loop below proves that each old member is still there and equal; equal counts then rule
    // out added ones. {"text","drawn"} and {"text"} both count 1, so gaining or losing the flag
    // itself is no obstacle.
    if (count_without_drawn(before) != count_without_drawn(after)) return false;
    for (const auto& [key, value] : before.items()) {
      if (key == "drawn") continue;
      const json::Value* other = member(after, key);
      if (!other || !json::equal(value, *other)) return false;
    }
    const bool was_drawn = drawn_flag(before);
    const bool is_drawn = drawn_flag(after);
    // The flag may go from false to true but not back, so resetting a table takes ownership of it.
    if (was_drawn != is_drawn && !(is_drawn && !was_drawn)) return false;
  }
  return level_above_none(context, &table);
}

// The combatant's own ownership makes the user owner (no kind rule applied).
bool ownership_gives_owner(const Document& doc, std::string_view user_id) {
  return base_level(doc.ownership, user_id) == AccessLevel::owner;
}

// There are two ways to control a combatant: its own ownership names the user as owner, or the
// user owns the token it stands for. The token is looked up as the batch has left it.
bool user_controls_combatant(const OpContext& context, const Document& combatant) {
  if (ownership_gives_owner(combatant, context.user.id)) return true;
  auto token_id = member_text(combatant.data, "token");
  if (!token_id) return false;
  const Document* token = staged_get(context.view, *token_id);
  return has_kind(token, DocKind::token) && level_is_owner(context, token);
}

bool patch_only_touches(const json::Value& patch, std::initializer_list<std::string_view> allowed) {
  // An empty patch is refused too, so it does not earn an exemption that ownership would otherwise
  // have to give.
  if (!patch.is_object() || patch.empty()) return false;
  for (const auto& [key, value] : patch.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

// Player exemption: spending one's own combatant's actions.
bool is_action_spend(const OpContext& context, const Document& combatant, const json::Value& patch) {
  if (context.user.role != Role::player || combatant.kind != DocKind::combatant) return false;
  if (!patch_only_touches(patch, {"actionsAt", "actionsUsed"})) return false;
  return user_controls_combatant(context, combatant);
}

// The combat's next turn from its combatants as the batch sees them.
std::optional<json::Value> next_turn_patch(const OpContext& context, const Document& combat) {
  std::vector<const Document*> combatants;
  if (auto it = context.children.find(combat.id); it != context.children.end()) {
    for (const std::string& child_id : it->second) {
      const Document* child = staged_get(context.view, child_id);
      // A combatant deleted earlier in the batch can still be listed as a child. Its lookup then
      // gives null and it is left out of the order.
      if (has_kind(child, DocKind::combatant)) combatants.push_back(child);
    }
  }
  return order_combatants(combat, combatants, initiative_low_first(context.system), true);
}

}  // namespace

std::uint64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which would become a huge number when
  // cast to unsigned.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// Reads flags.kestu.creation and gives none when a level is missing. The text is a view into the
// document's data, so the document must outlive it.
std::optional<std::string_view> creation_flag(const Document& doc) {
  const json::Value* flags = member(doc.data, "flags");
  const json::Value* kestu = flags ? member(*flags, "kestu") : nullptr;
  return kestu ? member_text(*kestu, "creation") : std::nullopt;
}

// Leans towards "script": a missing document type or one other than "chat" counts as script, and
// so does a chat macro whose data names another type. Only the data's type may be left out.
bool is_script_macro(const Document& doc) {
  if (doc.type != "chat") return true;
  auto data_type = member_text(doc.data, "type");
  return data_type && *data_type != "chat";
}

// One system setting with the key set to true is enough; a false one does not end the search. It
// reads the documents passed in and not a staged view.
bool setting_enabled(const DocumentMap& docs, const SortedIds& settings, std::string_view key) {
  for (const std::string& id : settings) {
    const Document* doc = world_get(docs, id);
    if (!doc || doc->type != "system") continue;
    const json::Value* values = member(doc->data, "values");
    if (values && values->is_object() && member_is_true(*values, key)) return true;
  }
  return false;
}

StepResult check_parent_kind(const StagedView& view, const Document& doc) {
  const Document* parent = doc.parent ? staged_get(view, *doc.parent) : nullptr;
  // A parent id that leads nowhere is reported by that id. A document with no parent at all gets
  // the same text as one whose parent has the wrong kind.
  auto required = [&](DocKind parent_kind) -> StepResult {
    if (doc.parent && !parent) return refuse(fmt::format("parent {} not found", *doc.parent));
    if (!has_kind(parent, parent_kind)) {
      return refuse(fmt::format("{} must belong to a {}", kind_name(doc.kind), kind_name(parent_kind)));
    }
    return {};
  };
  switch (doc.kind) {
    case DocKind::level:
    case DocKind::token:
    case DocKind::wall:
    case DocKind::light:
    case DocKind::emitter:
    case DocKind::region:
    case DocKind::area:
    case DocKind::fog:
      return required(DocKind::scene);
    case DocKind::combatant:
      return required(DocKind::combat);
    case DocKind::page:
      return required(DocKind::journal);
    case DocKind::item:
      // The parent is optional for items, but one that is named and can't be found is refused here
      // as well, since has_kind is false for null.
      if (doc.parent && !has_kind(parent, DocKind::actor)) return refuse("items can only be embedded in actors");
      return {};
    case DocKind::effect:
      if (doc.parent && !has_kind(parent, DocKind::actor) && !has_kind(parent, DocKind::item)) {
        return refuse("effects belong to actors or items");
      }
      return {};
    case DocKind::entry:
      if (doc.parent && !has_kind(parent, DocKind::entry)) return refuse("entries can only belong to entries");
      return {};
    default:
      if (doc.parent) return refuse(fmt::format("{} documents cannot have a parent", kind_name(doc.kind)));
      return {};
  }
}

// Finds the actor a document belongs to and refuses while its creation flag is "review". GM-level
// roles pass at once, and so do documents that sit under no actor.
StepResult check_approval_lock(const StagedView& view, Role role, const Document& doc) {
  if (is_gm_level(role)) return {};
  auto waits_for_approval = [](const Document& actor) { return creation_flag(actor) == std::optional<std::string_view>("review"); };
  const Document* actor = nullptr;
  if (doc.kind == DocKind::actor) {
    actor = &doc;
  } else if (doc.kind == DocKind::item || doc.kind == DocKind::effect) {
    const Document* current = &doc;
    // Three parents cover an effect on an item on an actor, which takes two. The bound also ends
    // the climb when damaged parents form a loop.
    for (int parents = 0; parents < 3 && current->parent; ++parents) {
      const Document* parent = staged_get(view, *current->parent);
      if (!parent) break;
      if (parent->kind == DocKind::actor) {
        actor = parent;
        break;
      }
      if (parent->kind != DocKind::item && parent->kind != DocKind::effect) break;
      current = parent;
    }
  }
  if (actor && waits_for_approval(*actor)) return refuse("this character is waiting for the GM's approval");
  return {};
}

StepResult create_step(OpContext& context, const CreateOp& op) {
  Document doc = op.doc;
  if (!shared::is_valid_id(doc.id)) return refuse(fmt::format("invalid id {}", doc.id));
  // The staged view is asked, so an id created earlier in the same batch is taken as well.
  if (staged_get(context.view, doc.id)) return refuse(fmt::format("{} already exists", doc.id));
  if (auto valid = validate(context, doc); !valid) return valid;
  if (auto parent_ok = check_parent_kind(context.view, doc); !parent_ok) return parent_ok;

  const bool gm = is_gm_level(context.user);
  if (context.user.role == Role::observer) return refuse("observers cannot create documents");
  if (!gm) {
    if (auto allowed = player_create_rule(context, doc); !allowed) return allowed;
  }
  if (doc.kind == DocKind::chat_message) {
    // A roll is accepted from a GM-level user or in a trusted context; otherwise a player could
    // post made-up results. The mere presence of the member is enough to refuse.
    if (!gm && !context.trusted && member(doc.data, "roll")) return refuse("dice must be rolled by the server");
    // Overwrites whatever time was sent, from GMs too.
    doc.data["created"] = now_millis();
  }
  // This covers the kinds whose own rule does not look at ownership, such as items, combatants and
  // chat messages.
  if (!gm && doc.ownership.default_level != AccessLevel::none) return refuse("only the GM can share new documents");

  // Whatever version was sent, a new document starts at 1, and the inverse names that same
  // version.
  doc.version = 1;
  context.inverse.push_back(DeleteOp{doc.id, 1});
  // The id is copied first because the document is moved away in the same call that needs it.
  std::string id = doc.id;
  staged_put(context.view, id, std::move(doc));
  return {};
}

StepResult delete_step(OpContext& context, const DeleteOp& op) {
  const Document* found = staged_get(context.view, op.id);
  if (!found) return refuse(fmt::format("{} not found", op.id));
  // A copy is needed because the staging at the end replaces the state that found points at.
  Document doc = *found;
  if (!level_is_owner(context, &doc)) return refuse(fmt::format("you do not own this {}", kind_name(doc.kind)));
  if (auto locked = check_approval_lock(context.view, context.user.role, doc); !locked) return locked;
  // Owning a clock lets a player tick it, but not remove it.
  if (doc.kind == DocKind::setting && doc.type == "partyClock" && !is_gm_level(context.user)) {
    return refuse("only the GM can remove a clock");
  }

  // Everything below it, breadth first. `listed` keeps a damaged tree whose parents loop
  // back from growing the list without end.
  std::vector<Document> doomed{doc};
  std::unordered_set<std::string> listed{doc.id};
  // The list grows inside the loop, so it is walked by index, and the parent's id is copied
  // because push_back can move the documents in memory.
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    const std::string parent_id = doomed[i].id;
    if (auto it = context.children.find(parent_id); it != context.children.end()) {
      for (const std::string& child_id : it->second) {
        if (listed.contains(child_id)) continue;
        const Document* child = nullptr;
        // The batch's own state wins over the world's: an empty entry means the child was already
        // deleted, and a filled one may have changed.
        if (auto staged = context.view.overlay.find(child_id); staged != context.view.overlay.end()) {
          if (!staged->second) continue;
          child = &*staged->second;
        } else {
          child = world_get(context.docs, child_id);
        }
        // The child index can still list a document that this batch has moved elsewhere, so the
        // parent is compared again.
        if (child && child->parent == parent_id) {
          listed.insert(child->id);
          doomed.push_back(*child);
        }
      }
    }
    // Picks up documents that the batch created under this parent or moved here, which the child
    // index may not list.
    for (const auto& [id, staged] : context.view.overlay) {
      if (staged && staged->parent == parent_id && !listed.contains(id)) {
        listed.insert(id);
        doomed.push_back(*staged);
      }
    }
  }

  if (doc.kind == DocKind::entry) {
    // Starts at 1 because the entry itself was checked above. For other kinds, owning the top
    // document is enough to delete what lies below it.
    for (std::size_t i = 1; i < doomed.size(); ++i) {
      if (!level_is_owner(context, &doomed[i])) return refuse("this entry holds entries you don't own");
    }
  }
  // Goes from the deepest to the top. Deleting a scene with a token pushes the token's create and
  // then the scene's; replayed from the end, the scene exists again before its token needs it.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
    std::string id = it->id;
    context.inverse.push_back(CreateOp{std::move(*it)});
    // An empty entry marks the document as deleted. Just dropping it from the overlay would bring
    // the world's copy back into view.
    staged_put(context.view, id, std::nullopt);
  }
  return {};
}

StepResult move_step(OpContext& context, const MoveOp& op) {
  const Document* found = staged_get(context.view, op.id);
  if (!found) return refuse(fmt::format("{} not found", op.id));
  Document doc = *found;
  if (doc.kind != DocKind::entry) return refuse(fmt::format("{} documents cannot move", kind_name(doc.kind)));
  if (!level_is_owner(context, &doc)) return refuse("you do not own this entry");
  // Without a parent the entry goes to the top level, and nothing but ownership of the entry
  // itself is asked for.
  if (op.parent) {
    const Document* parent = staged_get(context.view, *op.parent);
    if (!has_kind(parent, DocKind::entry) || !level_is_owner(context, parent)) {
      return refuse("you can only put entries under entries you own");
    }
    // Up from the new parent; a damaged chain that loops ends the walk like a missing parent.
    std::unordered_set<std::string> seen;
    std::optional<std::string> current = *op.parent;
    while (current) {
      // Moving A under its own child B walks B, then A, and stops here. Naming A as its own parent
      // is caught on the first pass.
      if (*current == doc.id) return refuse("an entry cannot go under itself");
      if (!seen.insert(*current).second) break;
      const Document* up = staged_get(context.view, *current);
      if (!up) break;
      current = up->parent;
    }
  }
  std::optional<std::string> old_parent = doc.parent;
  doc.parent = op.parent;
  if (auto parent_ok = check_parent_kind(context.view, doc); !parent_ok) return parent_ok;
  doc.version += 1;
  // The inverse carries the version the document has after the move and the parent it had before.
  context.inverse.push_back(MoveOp{doc.id, doc.version, std::move(old_parent)});
  std::string id = doc.id;
  staged_put(context.view, id, std::move(doc));
  return {};
}

// The right to end a turn goes with whoever controls the combatant that is current before the
// patch. Only the names of the patched members are checked, since update_step works out the values
// itself. A combat without a current combatant can't be advanced this way.
bool player_may_change_combat(const StagedView& view, const SessionUser& user, const Document& combat,
                              const json::Value& patch) {
  if (user.role != Role::player || combat.kind != DocKind::combat) return false;
  if (!patch_only_touches(patch, {"current", "round", "turn", "init"})) return false;
  auto current_id = member_text(combat.data, "current");
  if (!current_id) return false;
  const Document* combatant = staged_get(view, *current_id);
  if (!has_kind(combatant, DocKind::combatant)) return false;
  if (ownership_gives_owner(*combatant, user.id)) return true;
  auto token_id = member_text(combatant->data, "token");
  if (!token_id) return false;
  const Document* token = staged_get(view, *token_id);
  return has_kind(token, DocKind::token) && staged_access_level(view, user, *token) == AccessLevel::owner;
}

StepResult update_step(OpContext& context, const UpdateOp& op) {
  const Document* found = staged_get(context.view, op.id);
  if (!found) return refuse(fmt::format("{} not found", op.id));
  // Read in place: the rules below stage only other documents (areas, the system setting),
  // so what `found` points at stays as it is until this update is staged.
  const Document& old_doc = *found;
  const bool gm = is_gm_level(context.user);

  // Kept in its own variable because it decides not only whether the user may edit but also,
  // further down, which patch is applied.
  const bool ends_turn = player_may_change_combat(context.view, context.user, old_doc, op.patch);
  if (!gm) {
    // Each exemption stands in for ownership in one narrow case. The lock and the rules of the
    // kind further down still apply to an exempt user.
    const bool exempt = is_door_toggle(context, old_doc, op.patch) || ends_turn ||
                        is_table_draw(context, old_doc, op.patch) || is_action_spend(context, old_doc, op.patch);
    if (!exempt && !level_is_owner(context, &old_doc)) {
      return refuse(fmt::format("you do not own this {}", kind_name(old_doc.kind)));
    }
  }
  // An actor under review is left to check_update_rules, which still lets its owner take it back
  // to "building". The lock here would refuse that too.
  if (old_doc.kind != DocKind::actor) {
    if (auto locked = check_approval_lock(context.view, context.user.role, old_doc); !locked) return locked;
  }
  // A trap can stop a token short of where the player asked: the patch then holds the stop point.
  const json::Value* patch = &op.patch;
  // Declared outside the block because patch may point at it until the merge below.
  json::Value stopped_patch;
  if (!gm && old_doc.kind == DocKind::token) {
    auto stop = check_token_move(context, old_doc, op.patch);
    if (!stop) return refuse(std::move(stop.error()));
    // The outer layer holds a refusal, the inner one an optional stop point. Without a stop the
    // move is applied as it was sent.
    if (*stop) {
      stopped_patch = patch_with_stop_point(op.patch, **stop);
      patch = &stopped_patch;
    }
  }
  if (!gm && old_doc.kind == DocKind::wall) check_door_opening(context, old_doc, op.patch);
  if (op.ownership && !gm) return refuse("only the GM can change ownership");

  Document new_doc = old_doc;
  // For a player ending a turn the values sent are dropped and the next turn is worked out here. A
  // patch asking for round 99 still advances by one turn only. GM-level users have their patch
  // applied as sent.
  if (!op.ownership && !gm && ends_turn) {
    auto next_turn = next_turn_patch(context, old_doc);
    if (!next_turn) return refuse("no one is fighting");
    shared::apply_merge_patch(new_doc.data, *next_turn);
  } else {
    shared::apply_merge_patch(new_doc.data, *patch);
  }
  // The rules compare the data before and after the merge, not the patch, so sending a protected
  // member with its old value is allowed.
  if (auto kind_rules = check_update_rules(context.user, old_doc, new_doc); !kind_rules) return kind_rules;
  if (auto valid = validate(context, new_doc); !valid) return valid;
  if (op.ownership) new_doc.ownership = *op.ownership;
  new_doc.version = old_doc.version + 1;

  // The difference runs from the new data back to the old, so it also covers a stop point or a
  // computed turn. If hp went from 10 to 7, the inverse patch sets 10. Ownership is included only
  // when this update changed it.
  context.inverse.push_back(UpdateOp{
      new_doc.id, new_doc.version, shared::diff_merge_patch(new_doc.data, old_doc.data),
      op.ownership ? std::optional<Ownership>(old_doc.ownership) : std::nullopt});
  std::string id = new_doc.id;
  staged_put(context.view, id, std::move(new_doc));
  return {};
}

// Holds the limits that bind even the owner of a document; GM-level users are exempt. Who may edit
// at all is settled earlier, in update_step.
StepResult check_update_rules(const SessionUser& user, const Document& old_doc, const Document& new_doc) {
  if (is_gm_level(user)) return {};
  const json::Value& before = old_doc.data;
  const json::Value& after = new_doc.data;
  const bool personal_setting =
      old_doc.kind == DocKind::setting && (old_doc.type == "hotbar" || old_doc.type == "dice");
  switch (old_doc.kind) {
    case DocKind::fog:
      // Without this, the owner of a fog document could hand it to another user.
      if (member_differs(before, after, "user")) return refuse("only the GM can change whose fog this is");
      return {};
    case DocKind::area:
      if (member_differs(before, after, "hidden") || member_differs(before, after, "trap")) {
        return refuse("only the GM can hide an area or change a trap");
      }
      return {};
    case DocKind::entry:
      if (member_differs(before, after, "inheritAccess")) {
        return refuse("only the GM can change whether an entry inherits access");
      }
      if (member_differs(before, after, "revealWhenSeen")) {
        return refuse("only the GM can mark an entry to be revealed when seen");
      }
      return {};
    case DocKind::chat_message:
      // Dice results and a message's author and time come from the server, also on edits.
      if (member_differs(before, after, "roll")) return refuse("dice must be rolled by the server");
      if (member_differs(before, after, "author") || member_differs(before, after, "created")) {
        return refuse("only the GM can change who wrote a message or when");
      }
      return {};
    case DocKind::setting:
      if (personal_setting) {
        if (member_differs(before, after, "user")) return refuse("only the GM can change whose setting this is");
        return {};
      }
      if (old_doc.type == "partyClock") {
        // Both sides are compared without "filled", so a change to the name, the segments or
        // another member is refused, while ticking is not.
        if (!json::equal(without_member(before, "filled"), without_member(after, "filled"))) {
          return refuse("only the GM can change a clock other than ticking it");
        }
        const std::uint64_t segments = non_negative_integer_or_zero(member(after, "segments"));
        const json::Value* filled = member(after, "filled");
        // With 6 segments, 0 to 6 pass, while 7, -1, 2.5 or a missing value are refused. Segments
        // that are no non-negative integer count as 0, which leaves 0 as the only fill allowed.
        if (!is_non_negative_integer(filled) || non_negative_integer_or_zero(filled) > segments) {
          return refuse("a clock fills from 0 to its segments");
        }
      }
      return {};
    case DocKind::actor: {
      auto old_flag = creation_flag(old_doc);
      auto new_flag = creation_flag(new_doc);
      if (!old_flag && !new_flag) return {};
      // A character without the flag is not under creation, so taking the flag away would amount
      // to approval, and adding one is refused in the same way.
      if (!old_flag || !new_flag) return refuse("only the GM can approve a character");
      // A player may keep the flag, hand the character in, or take it back to "building". Other
      // values are refused.
      const bool allowed = *old_flag == *new_flag || (*old_flag == "building" && *new_flag == "review") ||
                           (*old_flag == "review" && *new_flag == "building");
      if (!allowed) return refuse("only the GM can approve a character");
      // While under review only the flag itself may differ. Taking a character back and editing it
      // therefore needs two updates: first the flag, then the changes.
      if (*old_flag == "review") {
        // Removes just the one member from a copy and leaves the objects around it, so that
        // nothing else in the flags escapes the comparison.
        auto without_flag = [](const json::Value& data) {
          json::Value copy = data;
          if (copy.is_object()) {
            auto flags = copy.find("flags");
            if (flags != copy.end() && flags->is_object()) {
              auto kestu = flags->find("kestu");
              if (kestu != flags->end() && kestu->is_object()) kestu->erase("creation");
            }
          }
          return copy;
        };
        if (!json::equal(without_flag(before), without_flag(after))) {
          return refuse("this character is waiting for the GM's approval");
        }
      }
      return {};
    }
    case DocKind::macro:
      if (member_differs(before, after, "author")) return refuse("only the GM can change a macro's author");
      // The result is judged, so a player can't turn a chat macro into a script, nor edit one that
      // remains a script.
      if (is_script_macro(new_doc)) return refuse("only the GM can edit script macros");
      return {};
    // The other kinds have no limits beyond the ownership and lock checks in update_step.
    default:
      return {};
  }
}

}  // namespace kestu::server
