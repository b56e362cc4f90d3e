#pragma once
// Which compendium packs a world offers its members, with which choice, and opening one pack
// for a member of the running world.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/db/server_records.hpp"
#include "server/db/sqlite.hpp"
#include "server/state/app_state.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/systems/world_content.hpp"

namespace kestu::server {

// Every pack offered to a world, in registry order, with the choice that counts for it.
struct WorldPackOffer {
  std::optional<std::string> ruleset;  // of the saved choices; none for a world without them
  bool legacy = false;                 // the world has no saved choices: every offered pack is on
  std::vector<PackOffer> packs;
};

// The choice of a pack nobody chose: browsable by observers and players when the row says so,
// takeable when also the system lists it as takeable. The world's ruleset plays no part.
PackChoice unchosen_pack_choice(const Manifest* manifest, const PackRow& pack);

// The choice that counts for a pack in a world, or none when the pack is hidden from its
// members (it does not fit, is turned off, or came after the saved choices).
std::optional<PackChoice> effective_pack_choice(const Manifest* manifest, const WorldRow& world, const PackRow& pack);

// Call with the server database held; 500 with the database's text when the registry cannot
// be read.
ApiResult<WorldPackOffer> world_packs(Database& db, const Manifest* manifest, const WorldRow& world);

// A copy of the running world's row; 409 "no game in session" when none runs.
boost::asio::awaitable<ApiResult<WorldRow>> running_world_row(AppState& state);

// The pack's row when a member of that role may open it in the running world: 409 "no game
// in session", 500 for the database, 404 "no such compendium" for a pack that is missing,
// hidden, or not browsable by an observer or player.
boost::asio::awaitable<ApiResult<PackRow>> open_pack(AppState& state, Role role, std::string_view pack_id);

// The id Foundry gives the pack: "world.{rest}" for a pack stored as "world.{world}.{rest}" of
// its world, the stored id otherwise.
std::string foundry_pack_id(const PackRow& pack);

}  // namespace kestu::server
