#pragma once
// A world's content choices: which ruleset it plays and, per compendium pack, whether the
// pack is on, browsable and takeable by players. The rules that decide the defaults, the
// JSON forms that carry choices in answers, and the game-system content answer that shows an
// administrator the defaults before a world is made.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "server/db/server_records.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/systems/systems.hpp"

namespace kestu::server {

// Whether a pack is on for a ruleset of the system: always when no ruleset is chosen, the
// system has none, or the ruleset is unknown; when the ruleset lists "*" or the pack; never
// when another ruleset lists the pack; otherwise on (a pack no ruleset lists is everyone's).
bool system_accepts(const Manifest& manifest, const std::optional<std::string>& ruleset, std::string_view pack_id);

// Whether a pack may be offered to a world: a world's own pack fits that world and its
// branches; any other fits when it names no system or the world's, or the world is generic.
bool pack_fits_world(const PackRow& pack, const WorldRow& world);

// The ruleset whose defaults apply: the asked one (any text), else the first, else none.
std::optional<std::string> offered_ruleset(const Manifest& manifest, const std::optional<std::string>& asked);

// The default choice for one fitting pack. With `chosen_packs`, `on` is whether the pack is
// in that list; otherwise `system_accepts` decides.
PackChoice default_pack_choice(const Manifest& manifest, const std::optional<std::string>& ruleset,
                               const PackRow& pack, const std::optional<std::vector<std::string>>& chosen_packs);

// One pack as a choice list shows it.
struct PackOffer {
  PackRow pack;
  PackChoice choice;
  bool is_new = false;  // written as `new`
};

// The offers of the packs of no world that fit a new world of this system, in row order.
std::vector<PackOffer> default_pack_offers(const GameSystem& system, const std::optional<std::string>& ruleset,
                                           const std::vector<PackRow>& packs);

// The ten members of a pack row (into an object the caller has opened): id, label, kind,
// system, world, source, group, entries, players, imported; absent values as null.
void pack_row_value(json::Writer& writer, const PackRow& pack);

// A JSON array of offers: each the pack row's members, then on, browse, take and new.
void write_pack_choices(json::Writer& writer, const std::vector<PackOffer>& offers);

}  // namespace kestu::server
