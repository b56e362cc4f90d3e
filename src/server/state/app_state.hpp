#pragma once
// The one application state, shared by reference counting with every route handler, the
// autosave task and the shutdown paths.
//
// The server database and the running world are behind awaitable locks; their order is written
// once, in db/server_database.hpp: the server database first, then the running world.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "assets/store.hpp"
#include "server/core/api_error.hpp"
#include "server/settings/server_settings.hpp"
#include "server/core/async_mutex.hpp"
#include "server/core/serial_thread.hpp"
#include "server/state/subsystem_slots.hpp"
#include "server/db/server_database.hpp"
#include "server/content/shared_registry.hpp"
#include "server/systems/system_registry.hpp"

namespace kestu::server {

struct LiveWorld;   // world/live_world.hpp
struct WorldQueue;  // state/world_thread.hpp

struct AppState : std::enable_shared_from_this<AppState> {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The connection to server.sqlite, reached through db.run (or db.hold off the runtime).
  ServerDatabase db;
  // The running world; absent while no world runs. Filled by launch_world, emptied by
  // stop_world. Request code works on it on `world_thread` (on_world_thread): the live table,
  // the AI tools, the autosave and the routes. Launch, stop and the copies of the whole world
  // database take `live_mutex` with co_await and hold it across their blocking-pool job;
  // blocking-pool jobs that hold the server database, and threads off the runtime, take it with
  // lock_blocking.
  AsyncMutex live_mutex;
  // `live` lives in `live_storage`, made with the state: the files that include this header
  // then need not read the running world's types (world/live_world.hpp).
  std::unique_ptr<std::optional<LiveWorld>> live_storage;
  std::optional<LiveWorld>& live;
  std::filesystem::path data;
  SystemRegistry systems;  // locks itself inside
  // Built-in theme packs and installed content packs, behind their read-write lock.
  SharedContentRegistry content;
  // The id of the world that last got its snapshot before AI changes. The mutex is held across
  // that snapshot, so a second writing AI call waits for it; it is taken with no other lock held.
  AsyncMutex ai_snapshot_mutex;
  std::optional<std::string> ai_snapshot_world;
  // The settings in effect: filled by start-up right after open, read by the settings API.
  std::shared_mutex settings_mutex;
  std::optional<ServerSettings> settings_in_effect;
  // Held by the settings API while it reads and rewrites the settings file, so two rewrites
  // never interleave.
  AsyncMutex settings_file_mutex;
  // The HTTPS status line, written by the HTTPS listener.
  std::shared_mutex https_status_mutex;
  std::optional<std::string> https_status;
  // Set for the whole of a Foundry world or compendium import; only ever tried (ImportGuard).
  std::atomic<bool> import_running{false};
  // The world an import is writing into, from its stop check to its relaunch: not launched
  // meanwhile.
  std::mutex import_target_mutex;
  std::optional<std::string> import_target;
  // Held by every writer of a compendium pack from writing its file through storing its row,
  // and by the removals of a pack around row and file, so that one pack's file and row always
  // come from the same writer. Taken while an import runs (after `import_running`), before the server database; only on
  // the blocking pool or before serving.
  std::mutex pack_write_lock;
  // The asset store under <data>/assets, opened with the state.
  assets::AssetStore assets;
  // The one permit of the ingests that must not overlap (the upload route and its peers):
  // held until the store has finished, whatever the client does meanwhile.
  AsyncMutex upload_permit;
  // The state of the subsystems above this one, each reached through its own folder's accessor
  // (Dungeondraft packs, effects, generator jobs).
  SubsystemSlots subsystems;
  // What waits for the world thread. Before it, so that it outlives the turns still queued there.
  std::unique_ptr<WorldQueue> world_queue;
  // The running world's own thread (state/world_thread.hpp); last, so that it ends first.
  SerialThread world_thread{"kestu-world"};
};

using AppStatePtr = std::shared_ptr<AppState>;

// Prepares the data folder (<data>/worlds), opens and upgrades server.sqlite (merging an
// older single-world folder on the start that creates it), loads the game systems from the
// installed folder and <data>/systems, builds the content registry from `theme_packs` and
// <data>/content (clearing work folders left there), and relaunches the world named by the setting
// "active_world" (a failure there is a warning, not a failure of open). Failures: 500 with
// the underlying text.
ApiResult<AppStatePtr> open_app_state(const std::filesystem::path& data_folder,
                                      const std::optional<std::filesystem::path>& installed_systems,
                                      const std::optional<std::filesystem::path>& theme_packs);

// Writes the running world's unsaved state to its database (used by the shutdown paths and
// after serving has ended). Nothing to do while no world runs.
void flush_live_world(AppState& state);

}  // namespace kestu::server
