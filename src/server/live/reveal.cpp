/*
 * Gives a player observer access to marked entries whose tokens their client reports as seen. Each
 * reported token is checked against the player's own access and resolved to an entry; the grants
 * are collected first and then applied as one batch under a built-in GM user. The GMs are told
 * only after that batch has succeeded. Pointers into the world's documents are used only while
 * collecting, before the batch changes anything.
 */
#include "server/live/reveal.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/core/named_logger.hpp"
#include "server/session/session_table.hpp"
#include "server/world/access.hpp"
#include "server/world/apply.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {

namespace {

// Ids beyond the first 500 of a report are ignored; the report as a whole is not refused.
constexpr std::size_t max_seen_tokens = 500;
constexpr std::string_view revealed_notice = "{} saw {}: revealed to them";
constexpr std::string_view untitled_entry = "Untitled";

// Has the GM role because the change is made on the player's behalf, not with the player's rights.
const SessionUser& reveal_user() {
  static const SessionUser user{"reveal-when-seen", "Reveal when seen", Role::gm};
  return user;
}

// The entry about each actor, the one with the smallest id; made in one pass over the world
// when a token without its own link first asks, so a report of many tokens never scans the
// world once per token.
using EntriesByActor = std::optional<std::unordered_map<std::string_view, const Document*>>;

const Document* entry_about_actor(const LiveWorld& world, EntriesByActor& entries, std::string_view actor_id) {
  // An empty optional means not built yet, while a built map may hold no entries. The keys are
  // views into the documents' data and the values point at the documents, so the map must not be
  // used after the world changes.
  if (!entries) {
    entries.emplace();
    for (const auto& [id, doc] : world.docs) {
      if (doc.kind != DocKind::entry) continue;
      auto about = member_text(doc.data, "actor");
      if (!about) continue;
      auto [at, added] = entries->try_emplace(*about, &doc);
      // Makes the choice independent of the order in which the documents are visited.
      if (!added && doc.id < at->second->id) at->second = &doc;
    }
  }
  auto found = entries->find(actor_id);
  return found == entries->end() ? nullptr : found->second;
}

// The entry a token stands for: its own link, else the entry about its actor.
const Document* token_entry(const LiveWorld& world, const Document& token, EntriesByActor& entries_by_actor) {
  // A link to a missing document, or to one that is no entry, falls through to the actor below.
  if (auto entry_id = member_text(token.data, "entry")) {
    const Document* entry = find_doc(world, *entry_id);
    if (entry && entry->kind == DocKind::entry) return entry;
  }
  auto actor_id = member_text(token.data, "actor");
  if (!actor_id) return nullptr;
  return entry_about_actor(world, entries_by_actor, *actor_id);
}

}  // namespace

void reveal_when_seen(LiveWorld& world, std::uint64_t session_id, const std::vector<std::string>& token_ids) {
  if (!world.sessions) return;
  auto session = world.sessions->sessions.find(session_id);
  if (session == world.sessions->sessions.end()) return;
  // A copy, as the name is still needed after the batch has been applied.
  const SessionUser player = session->second.user;
  if (player.role != Role::player) return;

  std::vector<Op> ops;
  std::vector<std::string> names;
  std::unordered_set<std::string> handled;
  EntriesByActor entries_by_actor;
  const std::size_t looked_at = std::min(token_ids.size(), max_seen_tokens);
  for (std::size_t i = 0; i < looked_at; ++i) {
    const Document* token = find_doc(world, token_ids[i]);
    if (!token || token->kind != DocKind::token || !token->data.is_object()) continue;
    // The ids come from the client, so a token the player has no access to counts for nothing.
    if (access_level(world.docs, player, *token) == AccessLevel::none) continue;
    const Document* entry = token_entry(world, *token, entries_by_actor);
    // Several tokens can stand for one entry. Noting its id before the checks below means it is
    // judged once per report and gets at most one update in the batch.
    if (!entry || !handled.insert(entry->id).second) continue;
    if (!member_is_true(entry->data, "revealWhenSeen")) continue;
    // An entry the player can already see is skipped, so a repeated report makes neither a new
    // change nor a second notice.
    if (access_level(world.docs, player, *entry) != AccessLevel::none) continue;
    auto name = member_text(entry->data, "name");
    names.emplace_back(name && !name->empty() ? *name : untitled_entry);
    // Starts from the entry's present ownership, so the default level and the other users' levels
    // go along unchanged. The empty object in the update carries no change to the data.
    Ownership ownership = entry->ownership;
    ownership.users[player.id] = AccessLevel::observer;
    ops.push_back(UpdateOp{entry->id, entry->version, json::Value::object(), std::move(ownership)});
  }
  if (ops.empty()) return;

  auto applied = apply_changes(world, reveal_user(), std::nullopt, std::move(ops), Origin::seen, true);
  // A failure is only logged, and returning here keeps the GMs from hearing of access that was not
  // given.
  if (!applied) {
    named_logger("kestu_server::world")->warn("reveal when seen failed: {} user={}", applied.error(), player.name);
    return;
  }
  notice_gms(world, fmt::format(fmt::runtime(revealed_notice), player.name, fmt::join(names, ", ")));
}

}  // namespace kestu::server
