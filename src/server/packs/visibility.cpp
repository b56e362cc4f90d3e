/*
 * Decides from a pack's row, the world's saved choices and the system's manifest whether members
 * see a pack and what they may do with it. `effective_pack_choice` judges one pack and drops
 * hidden ones, while `world_packs` also lists the hidden ones that fit, so that they can be turned
 * on; a rule changed in one must be changed in the other. Opening a pack first copies the world's
 * row from the world thread, then judges the pack under the database.
 */
#include "server/packs/visibility.hpp"

#include "platform/try.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_thread.hpp"

#include <algorithm>

namespace kestu::server {

PackChoice unchosen_pack_choice(const Manifest* manifest, const PackRow& pack) {
  PackChoice choice;
  choice.on = true;
  choice.browse = pack.players;
  // Without a manifest nothing is takeable, and a pack closed to players isn't either, even if the
  // manifest lists it.
  choice.take = pack.players && manifest &&
                std::find(manifest->takeable.begin(), manifest->takeable.end(), pack.id) != manifest->takeable.end();
  return choice;
}

std::optional<PackChoice> effective_pack_choice(const Manifest* manifest, const WorldRow& world, const PackRow& pack) {
  if (!pack_fits_world(pack, world)) return std::nullopt;
  if (world.content) {
    if (auto chosen = world.content->packs.find(pack.id); chosen != world.content->packs.end()) {
      if (!chosen->second.on) return std::nullopt;
      return chosen->second;
    }
    // Added after the GM saved the choices: hidden until turned on, unless it is the world's own.
    if (!pack.world_id) return std::nullopt;
  }
  return unchosen_pack_choice(manifest, pack);
}

ApiResult<WorldPackOffer> world_packs(Database& db, const Manifest* manifest, const WorldRow& world) {
  auto rows = TRY(list_packs(db));
  WorldPackOffer offer;
  offer.legacy = !world.content;
  if (world.content) offer.ruleset = world.content->ruleset;
  for (auto& row : rows) {
    if (!pack_fits_world(row, world)) continue;
    // `row` is moved from here on; read `item.pack` instead.
    PackOffer item{std::move(row), {}, false};
    if (world.content) {
      if (auto chosen = world.content->packs.find(item.pack.id); chosen != world.content->packs.end()) {
        item.choice = chosen->second;
      } else {
        item.choice = unchosen_pack_choice(manifest, item.pack);
        // A built-in pack missing from the saved choices becomes off and new; the world's own pack
        // becomes on and not new.
        item.choice.on = item.pack.world_id.has_value();
        item.is_new = !item.pack.world_id;
      }
    } else {
      item.choice = unchosen_pack_choice(manifest, item.pack);
    }
    offer.packs.push_back(std::move(item));
  }
  return offer;
}

boost::asio::awaitable<ApiResult<WorldRow>> running_world_row(AppState& state) {
  co_return co_await on_world_thread(state, [](std::optional<LiveWorld>& live) -> ApiResult<WorldRow> {
    if (!live) return std::unexpected(no_game_in_session());
    return live->world;
  });
}

boost::asio::awaitable<ApiResult<PackRow>> open_pack(AppState& state, Role role, std::string_view pack_id) {
  auto world = co_await running_world_row(state);
  if (!world) co_return std::unexpected(std::move(world).error());
  GameSystemHandle system = find_game_system(state.systems, world->system);
  // Points into `system`, which therefore has to stay alive until the database call is done.
  const Manifest* manifest = system ? &system->manifest : nullptr;
  const std::string id(pack_id);
  co_return co_await state.db.run([&](Database& db) -> ApiResult<PackRow> {
    auto row = TRY(pack_by_id(db, id));
    if (!row) return std::unexpected(api_error(404, "no such compendium"));
    auto choice = effective_pack_choice(manifest, *world, *row);
    // Assistants count as GMs here. They skip the `browse` check, but a pack that is turned off
    // stays closed to them too.
    const bool gm = role == Role::assistant_gm || role == Role::gm;
    if (!choice || (!gm && !choice->browse)) return std::unexpected(api_error(404, "no such compendium"));
    return std::move(*row);
  });
}

std::string foundry_pack_id(const PackRow& pack) {
  if (pack.world_id) {
    // The closing dot keeps world `W` from matching an id such as `world.W2.x`.
    const std::string prefix = "world." + *pack.world_id + ".";
    if (pack.id.starts_with(prefix)) return "world." + pack.id.substr(prefix.size());
  }
  return pack.id;
}

}  // namespace kestu::server
