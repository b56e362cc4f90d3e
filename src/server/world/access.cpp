/*
 * Judges what a user may do with one document by a switch on its kind, starting from the level its
 * ownership gives. Kinds that depend on a parent or a linked actor recurse into that document with
 * the same rules. The two public entry points differ only in the lookup they hand to the
 * calculator, so running and staged worlds are judged alike.
 */
#include "server/world/access.hpp"

#include <algorithm>
#include <vector>

#include "server/world/data_access.hpp"

namespace kestu::server {
namespace {

// Both helpers compare enumerators by their order, so AccessLevel must stay declared from none up
// to owner.
AccessLevel higher(AccessLevel a, AccessLevel b) { return std::max(a, b); }
AccessLevel lower(AccessLevel a, AccessLevel b) { return std::min(a, b); }

bool is_users_id(const json::Value& data, std::string_view key, std::string_view user_id) {
  return member_text_is(data, key, user_id);
}

// Walks related documents through `lookup`. `chain` holds the ids being judged on the way
// up, so a damaged parent chain that loops back counts as a missing parent instead of
// recursing without end.
template <class Lookup>
struct LevelCalculator {
  Lookup lookup;
  const SessionUser& user;
  // The ids are views into the documents being judged, so these must stay in place until the walk
  // ends.
  std::vector<std::string_view> chain;

  // Null covers both an id that is not found and one already on the chain. If A and B are each
  // other's parent, judging A reaches B, and B then finds its own parent A on the chain and treats
  // it as missing.
  const Document* related(std::string_view id) {
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) return nullptr;
    return lookup(id);
  }

  const Document* parent_of(const Document& doc) {
    return doc.parent ? related(*doc.parent) : nullptr;
  }

  // The parent's level, or none when it is missing.
  std::optional<AccessLevel> parent_level(const Document& doc) {
    const Document* parent = parent_of(doc);
    if (!parent) return std::nullopt;
    chain.push_back(doc.id);
    AccessLevel level = level_of(*parent);
    // Popping keeps the chain to the current path only, so a document met under the parent can
    // still be looked up afterwards, for instance through a token's actor.
    chain.pop_back();
    return level;
  }

  bool parent_visible(const Document& doc) {
    auto level = parent_level(doc);
    return level && *level > AccessLevel::none;
  }

  AccessLevel level_of(const Document& doc) {
    // This comes before the rules by kind, so hidden, blind and foreign documents are all owned by
    // a GM-level user.
    if (is_gm_level(user)) return AccessLevel::owner;
    const AccessLevel base = base_level(doc.ownership, user.id);
    const json::Value& data = doc.data;
    switch (doc.kind) {
      case DocKind::scene:
      case DocKind::actor:
      case DocKind::journal:
      case DocKind::roll_table:
      case DocKind::macro:
      case DocKind::folder:
        return base;
      case DocKind::emitter:
        // Unlike a hidden token or area, a hidden emitter is withheld even from a user whose base
        // level is owner.
        if (member_is_true(data, "hidden")) return AccessLevel::none;
        [[fallthrough]];
      case DocKind::level:
      case DocKind::wall:
      case DocKind::light:
      case DocKind::region:
        // The parent decides first: under a parent at none, even an owner gets none. Under a
        // visible one, a base of none rises to observer and owner stays owner.
        return parent_visible(doc) ? higher(base, AccessLevel::observer) : AccessLevel::none;
      case DocKind::token: {
        if (!parent_visible(doc)) return AccessLevel::none;
        AccessLevel level = base;
        if (auto actor_id = linked_actor_id(doc)) {
          const Document* actor = related(*actor_id);
          // A link to a document of another kind is ignored and the token keeps its base level.
          if (actor && actor->kind == DocKind::actor) {
            chain.push_back(doc.id);
            level = higher(level, level_of(*actor));
            chain.pop_back();
          }
        }
        // This test must follow the merge with the actor's level: a hidden token with base none
        // but an owned actor counts as owned and stays visible.
        if (member_is_true(data, "hidden") && level != AccessLevel::owner) return AccessLevel::none;
        return higher(level, AccessLevel::observer);
      }
      case DocKind::area: {
        if (!parent_visible(doc)) return AccessLevel::none;
        // A hidden area is shown to its owner or to a user listed in the trap's spotted_by, and
        // being listed gives observer, not ownership.
        bool shown = !member_is_true(data, "hidden") || base == AccessLevel::owner;
        if (!shown) {
          const json::Value* trap = member(data, "trap");
          const json::Value* spotted = trap ? member(*trap, "spotted_by") : nullptr;
          if (spotted && spotted->is_array()) {
            for (const auto& element : *spotted) {
              if (element.is_string() && text_of(element) == user.id) shown = true;
            }
          }
        }
        return shown ? higher(base, AccessLevel::observer) : AccessLevel::none;
      }
      case DocKind::item:
      case DocKind::effect:
      case DocKind::page: {
        auto parent = parent_level(doc);
        // A missing parent leaves the base level here, where a wall or token would drop to none.
        return parent ? higher(base, *parent) : base;
      }
      case DocKind::chat_message: {
        // Blind is tested before the author, so authors cannot see their own blind messages.
        if (member_is_true(data, "blind")) return AccessLevel::none;
        if (is_users_id(data, "author", user.id)) return AccessLevel::owner;
        const json::Value* whisper = member(data, "whisper");
        // An empty whisper list means a public message. Otherwise only the listed users and the
        // author see it, whatever the ownership says.
        if (whisper && whisper->is_array() && !whisper->empty()) {
          for (const auto& element : *whisper) {
            if (element.is_string() && text_of(element) == user.id) return AccessLevel::observer;
          }
          return AccessLevel::none;
        }
        return AccessLevel::observer;
      }
      case DocKind::combat:
        return higher(base, AccessLevel::observer);
      case DocKind::combatant: {
        if (!data.is_object()) return higher(base, AccessLevel::observer);
        const bool hidden = member_is_true(data, "hidden");
        bool shown;
        // Only an explicit false counts as unseen; a combatant without the member is judged by
        // hidden alone.
        if (member_is_false(data, "seen")) {
          const Document* combat = parent_of(doc);
          // An unseen combatant is shown to others only when it is not hidden and its combat is
          // found with unseen set to "blank".
          shown = base == AccessLevel::owner ||
                  (!hidden && combat && member_text_is(combat->data, "unseen", "blank"));
        } else {
          shown = base == AccessLevel::owner || !hidden;
        }
        return shown ? higher(base, AccessLevel::observer) : AccessLevel::none;
      }
      case DocKind::setting: {
        const std::string_view type = doc.type ? std::string_view(*doc.type) : std::string_view();
        const bool has_type = doc.type.has_value();
        if (has_type && type == "hotbar") return is_users_id(data, "user", user.id) ? AccessLevel::owner : AccessLevel::none;
        if (has_type && type == "dice") return is_users_id(data, "user", user.id) ? AccessLevel::owner : AccessLevel::observer;
        if (has_type && type == "entityType") return AccessLevel::observer;
        if (has_type && (type == "partyClock" || type == "foundry")) return base;
        // The cap turns owner into observer but leaves none at none, whereas the types not named
        // here are raised to at least observer.
        if (has_type && type == "compendium") return lower(base, AccessLevel::observer);
        return higher(base, AccessLevel::observer);
      }
      case DocKind::fog:
        return is_users_id(data, "user", user.id) ? AccessLevel::owner : AccessLevel::none;
      case DocKind::entry: {
        if (doc.parent && member_is_true(data, "inheritAccess")) {
          auto parent = parent_level(doc);
          return parent ? higher(base, *parent) : base;
        }
        return base;
      }
      case DocKind::playlist: {
        // Capped first, then raised: an owner gets observer, and a user with none gets limited
        // while playback has members.
        AccessLevel level = lower(base, AccessLevel::observer);
        const json::Value* playback = member(data, "playback");
        if (playback && playback->is_object() && !playback->empty()) level = higher(level, AccessLevel::limited);
        return level;
      }
    }
    return base;
  }
};

template <class Lookup>
AccessLevel compute(Lookup lookup, const SessionUser& user, const Document& doc) {
  LevelCalculator<Lookup> calculator{std::move(lookup), user, {}};
  // Putting the starting id on the chain makes any link back to it count as missing. The document
  // itself is never looked up, so it need not be in the world yet.
  calculator.chain.push_back(doc.id);
  return calculator.level_of(doc);
}

}  // namespace

std::optional<std::string_view> linked_actor_id(const Document& doc) {
  if (doc.kind != DocKind::token || !member_is_true(doc.data, "link")) return std::nullopt;
  return member_text(doc.data, "actor");
}

AccessLevel base_level(const Ownership& ownership, std::string_view user_id) {
  auto it = ownership.users.find(user_id);
  AccessLevel own = it == ownership.users.end() ? ownership.default_level : it->second;
  // With a default of observer, an own entry of none still gives observer.
  return std::max(own, ownership.default_level);
}

AccessLevel access_level(const DocumentMap& docs, const SessionUser& user, const Document& doc) {
  return compute([&docs](std::string_view id) { return world_get(docs, id); }, user, doc);
}

AccessLevel staged_access_level(const StagedView& view, const SessionUser& user, const Document& doc) {
  return compute([&view](std::string_view id) { return staged_get(view, id); }, user, doc);
}

}  // namespace kestu::server
