#include "server/state/app_state.hpp"

#include <system_error>

#include "platform/try.hpp"
#include "server/session/bodies.hpp"
#include "server/content/registry.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "server/systems/systems.hpp"
#include "server/world/live_world.hpp"
#include "server/core/library_errors.hpp"
#include "server/db/server_db.hpp"

namespace kestu::server {

AppState::AppState()
    : live_storage(std::make_unique<std::optional<LiveWorld>>()),
      live(*live_storage),
      world_queue(std::make_unique<WorldQueue>()) {}

AppState::~AppState() = default;

ApiResult<AppStatePtr> open_app_state(const std::filesystem::path& data_folder,
                                      const std::optional<std::filesystem::path>& installed_systems,
                                      const std::optional<std::filesystem::path>& theme_packs) {
  std::error_code error;
  std::filesystem::create_directories(data_folder / "worlds", error);
  if (error) return std::unexpected(io_error(error));

  // server.sqlite with its schema, added columns and the one-time merge of an older
  // single-world folder.
  Database db = TRY(open_server_database(data_folder));
  auto active_world = TRY(get_setting(db, "active_world"));

  auto store = TRY(assets::AssetStore::open(data_folder / "assets"));
  // The built-in compendiums are installed after the state is built.

  auto state = std::make_shared<AppState>();
  state->db.connection = std::move(db);
  state->data = data_folder;
  state->assets = std::move(store);
  state->systems = load_game_systems(installed_systems, data_folder / "systems");
  // Work folders of an install or removal that never finished would otherwise stay forever.
  remove_leftover_work_folders(data_folder / "content");
  state->content.registry = load_content_packs(theme_packs, data_folder / "content");

  // Copies cut short by a crash, found before any world runs and so before any copy starts.
  remove_unfinished_copies(state->db.hold().connection, data_folder);
  if (active_world) relaunch_active_world(*state, *active_world);
  return state;
}

void flush_live_world(AppState& state) {
  auto live_lock = state.live_mutex.lock_blocking();
  if (!state.live) return;
  // Every change of a running world is written in its own transaction as it is applied; the
  // co-edited entry texts are the one state kept in memory between writes.
  flush_bodies(*state.live, true);
}

}  // namespace kestu::server
