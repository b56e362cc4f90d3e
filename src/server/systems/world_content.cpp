/*
 * Decides which content packs a world may use and how each is set by default, and writes the
 * resulting offers as JSON. A pack first has to fit the world, by owner or by system. The
 * manifest's rulesets or an explicit choice then decide whether it is on, and the pack's own
 * players flag limits what players may do with it. The functions keep no state between calls.
 */
#include "server/systems/world_content.hpp"

#include <algorithm>
#include <mutex>

#include "platform/try.hpp"
#include "server/db/world_content_record.hpp"

namespace kestu::server {

namespace {

bool lists(const std::vector<std::string>& packs, std::string_view pack_id) {
  return std::find(packs.begin(), packs.end(), pack_id) != packs.end();
}

// What an offer adds after the pack's and the choice's members.
constexpr auto offer_members = std::make_tuple(json::field("new", &PackOffer::is_new));

}  // namespace

bool system_accepts(const Manifest& manifest, const std::optional<std::string>& ruleset, std::string_view pack_id) {
  if (!ruleset || manifest.rulesets.empty()) return true;
  const Ruleset* chosen = find_ruleset(manifest, *ruleset);
  if (!chosen) return true;
  // With ruleset a listing p and b listing q, choosing a accepts p, refuses q because only b
  // claims it, and accepts r because no ruleset names it. "*" accepts every pack.
  if (lists(chosen->packs, "*") || lists(chosen->packs, pack_id)) return true;
  for (const auto& other : manifest.rulesets)
    if (lists(other.packs, pack_id)) return false;
  return true;
}

bool pack_fits_world(const PackRow& pack, const WorldRow& world) {
  // A pack owned by a world fits that world and the branches made from it; its system is not
  // looked at.
  if (pack.world_id) return *pack.world_id == world.id || (world.branch_of && *pack.world_id == *world.branch_of);
  return !pack.system || *pack.system == world.system || world.system == "generic";
}

std::optional<std::string> offered_ruleset(const Manifest& manifest, const std::optional<std::string>& asked) {
  if (asked) return asked;
  if (!manifest.rulesets.empty()) return manifest.rulesets.front().id;
  return std::nullopt;
}

PackChoice default_pack_choice(const Manifest& manifest, const std::optional<std::string>& ruleset,
                               const PackRow& pack, const std::optional<std::vector<std::string>>& chosen_packs) {
  PackChoice choice;
  // An explicit list decides alone, even when empty: the ruleset is then not asked.
  choice.on = chosen_packs ? lists(*chosen_packs, pack.id) : system_accepts(manifest, ruleset, pack.id);
  choice.browse = pack.players;
  // Taking needs both the players flag and a place in the manifest's takeable list, so a pack
  // closed to players cannot be taken from.
  choice.take = pack.players && lists(manifest.takeable, pack.id);
  return choice;
}

std::vector<PackOffer> default_pack_offers(const GameSystem& system, const std::optional<std::string>& ruleset,
                                           const std::vector<PackRow>& packs) {
  // A world of this system that does not exist yet: no id, no branch, no content.
  WorldRow world;
  world.system = system.manifest.id;
  std::vector<PackOffer> offers;
  for (const auto& pack : packs) {
    if (pack.world_id || !pack_fits_world(pack, world)) continue;
    offers.push_back(PackOffer{pack, default_pack_choice(system.manifest, ruleset, pack, std::nullopt), false});
  }
  return offers;
}

void pack_row_value(json::Writer& writer, const PackRow& pack) {
  writer.key("id");
  writer.string(pack.id);
  writer.key("label");
  writer.string(pack.label);
  writer.key("kind");
  writer.string(pack.kind);
  writer.key("system");
  writer.string_or_null(pack.system);
  writer.key("world");
  writer.string_or_null(pack.world_id);
  writer.key("source");
  writer.string(pack.source);
  writer.key("group");
  writer.string_or_null(pack.grp);
  writer.key("entries");
  // The count is signed in the row but written unsigned, so a negative one becomes 0 instead of
  // wrapping to a huge number.
  writer.u64(pack.entries < 0 ? 0 : static_cast<std::uint64_t>(pack.entries));
  writer.key("players");
  writer.boolean(pack.players);
  writer.key("imported");
  writer.i64(pack.imported);
}

void write_pack_choices(json::Writer& writer, const std::vector<PackOffer>& offers) {
  writer.begin_array();
  for (const auto& offer : offers) {
    writer.begin_object();
    // The pack, the choice and the "new" flag are written into one flat object, so their member
    // names must not clash.
    pack_row_value(writer, offer.pack);
    json::write_members(writer, offer.choice);
    json::write_members(writer, offer, offer_members);
    writer.end_object();
  }
  writer.end_array();
}

}  // namespace kestu::server
