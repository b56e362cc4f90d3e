#include "server/state/lifecycle.hpp"

#include <future>
#include <system_error>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/core/random_ids.hpp"
#include "server/db/server_db.hpp"
#include "server/session/bodies.hpp"
#include "server/session/session_table.hpp"
#include "server/systems/pack_rows.hpp"
#include "server/tokens/token_library.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/world/migrations.hpp"
#include "server/world/world_db.hpp"
#include "server/systems/world_content.hpp"

namespace kestu::server {

namespace asio = boost::asio;

namespace {

ApiResult<void> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(io_error(error));
  return {};
}

// Brings the world's database up to date before it runs. A world that holds documents is
// copied as a snapshot first; a failed migration leaves the database as it was.
ApiResult<void> migrate_world(Database& server_db, const std::filesystem::path& folder, std::string_view world_id,
                              Database& world_db) {
  if (pending_migrations(world_db)) {
    auto empty = TRY(count_documents(world_db));
    if (!empty)
      TRY(take_snapshot(server_db, folder, world_id, world_db, migration_snapshot_name, migration_snapshot_reason));
  }
  TRY(run_world_migrations(folder, world_db));
  return {};
}

}  // namespace

std::optional<LiveWorld> take_out_live_world(std::optional<LiveWorld>& live, std::string_view reason) {
  if (!live) return std::nullopt;
  close_all_sessions(*live, reason);
  flush_bodies(*live, true);
  if (auto emptied = checkpoint_wal(live->db); !emptied)
    named_logger("kestu_server")
        ->warn("could not checkpoint world {}: {}", json::log_text(live->world.id),
               json::log_text(emptied.error().message));
  std::optional<LiveWorld> discarded = std::move(live);
  live.reset();
  return discarded;
}

DbResult<std::vector<SessionUser>> world_member_roles(Database& db, std::string_view world_id) {
  auto rows = TRY(world_members(db, world_id));
  std::vector<SessionUser> members;
  members.reserve(rows.size());
  for (auto& row : rows) members.push_back(SessionUser{std::move(row.user_id), std::move(row.user_name), row.role});
  return members;
}

ApiResult<GameSystemHandle> system_for_new_world(const SystemRegistry& systems, std::string_view system_id) {
  GameSystemHandle system = find_game_system(systems, system_id);
  if (!system || system->manifest.runtime) return std::unexpected(api_error(400, "unknown game system"));
  return system;
}

bool is_being_imported(AppState& state, std::string_view world_id) {
  std::lock_guard lock(state.import_target_mutex);
  return state.import_target && *state.import_target == world_id;
}

namespace {

// The body of create_world, on the blocking pool, holding the server database.
ApiResult<WorldRow> create_world_held(AppState& state, Database& db, std::string_view title, std::string_view system_id,
                                      std::string_view creator_id, const std::optional<NewWorldChoices>& choices) {
  GameSystemHandle system = TRY(system_for_new_world(state.systems, system_id));
  std::string id = TRY(new_random_id());
  std::int64_t created = unix_now();

  std::optional<WorldContent> content;
  std::optional<json::Value> seed_settings;
  if (choices) {
    const Manifest& manifest = system->manifest;
    const Ruleset* ruleset = nullptr;
    if (choices->ruleset) {
      ruleset = find_ruleset(manifest, *choices->ruleset);
      if (!ruleset) return std::unexpected(api_error(400, "that system has no such ruleset"));
    } else if (!manifest.rulesets.empty()) {
      ruleset = &manifest.rulesets.front();
    }
    std::optional<std::string> ruleset_id;
    if (ruleset) ruleset_id = ruleset->id;
    if (ruleset && !ruleset->settings.empty()) {
      json::Value values = json::Value::object();
      for (const auto& [key, value] : ruleset->settings) values[key] = value;
      seed_settings = std::move(values);
    }
    WorldContent world_content{ruleset_id, {}};
    auto packs = TRY(list_packs(db));
    WorldRow new_world;  // the world as it will be: no branch, this system
    new_world.id = id;
    new_world.system = std::string(system_id);
    for (const auto& pack : packs) {
      if (pack.world_id || !pack_fits_world(pack, new_world)) continue;
      world_content.packs[pack.id] = default_pack_choice(manifest, ruleset_id, pack, choices->packs);
    }
    content = std::move(world_content);
  }

  auto folder = world_path(state.data, id);
  TRY(create_folder(folder));

  if (seed_settings) {
    auto world_db = TRY(open_world_db(folder / "world.sqlite"));
    Document settings;
    settings.id = TRY(new_random_id());
    settings.kind = DocKind::setting;
    settings.type = "system";
    settings.data = json::Value{{"values", std::move(*seed_settings)}};
    settings.ownership.default_level = AccessLevel::observer;
    settings.version = 1;
    // One transaction, as every write of documents is; a failure rolls it back.
    Transaction writing = TRY(begin_transaction(world_db));
    TRY(upsert_document(world_db, settings));
    TRY(commit(writing));
  }

  WorldRow row{id, std::string(title), std::string(system_id), created, std::nullopt, false, std::nullopt, content};
  // The world and its GM together: a failure leaves no world without a GM.
  Transaction registering = TRY(begin_transaction(db, TransactionKind::immediate));
  TRY(insert_world(db, row));
  TRY(set_member_role(db, id, creator_id, Role::gm));
  TRY(commit(registering));
  return row;
}

// Starts `job` on the running world's thread and gives the future of what it answers. The
// caller may wait for it while holding the running-world lock: whatever else is queued there
// takes that lock first, and waits for it without holding up the thread.
template <class Job>
std::future<std::invoke_result_t<Job&>> start_on_world_thread(AppState& state, Job job) {
  std::packaged_task<std::invoke_result_t<Job&>()> task(std::move(job));
  auto answer = task.get_future();
  asio::post(state.world_thread.executor(), std::move(task));
  return answer;
}

// The launch's writes to the server database, in one commit: the art the world already uses
// joins the server-wide token library, then the last-played time and the active world.
ApiResult<void> record_launch(Database& db, const assets::AssetStore& store, const WorldArt& art,
                              const std::string& world_id) {
  Transaction writing = TRY(begin_transaction(db, TransactionKind::immediate));
  if (std::uint64_t added = add_world_art_to_library(db, store, art); added > 0)
    named_logger("kestu_server")->info("added to the token library tokens={}", added);
  TRY(touch_last_played(db, world_id));
  TRY(set_setting(db, "active_world", world_id));
  TRY(commit(writing));
  return {};
}

// The body of launch_world, on the blocking pool (or at start-up), holding the server database
// and the running world. The world it replaces goes to `previous`, to be freed after the locks
// are let go.
ApiResult<WorldRow> launch_world_held(AppState& state, Database& db, std::string_view world_id,
                                      std::optional<LiveWorld>& previous) {
  auto found = TRY(world_by_id(db, world_id));
  WorldRow row = TRY(world_or_404(std::move(found)));
  if (row.archived) return std::unexpected(api_error(409, "world is archived"));
  GameSystemHandle system = find_game_system(state.systems, row.system);
  if (!system) return std::unexpected(api_error(409, fmt::format("game system \"{}\" is not installed", row.system)));

  previous = take_out_live_world(state.live, game_stopped_reason);

  auto folder = world_path(state.data, row.id);
  TRY(create_folder(folder));
  auto world_db = TRY(open_world_db(folder / "world.sqlite"));
  TRY(migrate_world(db, folder, row.id, world_db));

  std::vector<SessionUser> members = TRY(world_member_roles(db, row.id));
  row.last_played = unix_now();
  // The world is loaded and put together on the thread that will work on it, so that the
  // allocator keeps it in that thread's arena: memory freed by the worlds before it is reused
  // there, where a load on whichever pool thread runs the launch may fault in fresh pages.
  // The art the world uses and its unreadable walls are noted as each document is read, while
  // its data is fresh in the cache, rather than in passes of their own over the loaded world.
  WorldArt art;
  std::vector<std::string> unreadable_walls;
  LoadedWorld loaded = TRY(start_on_world_thread(state, [&] {
                             return load_world(row.id, std::move(world_db), [&](const Document& doc) {
                               note_world_art(art, doc);
                               if (is_unreadable_wall(doc)) unreadable_walls.push_back(doc.id);
                             });
                           }).get());
  for (const std::string& wall : unreadable_walls) {
    named_logger("kestu_server")->warn("unreadable wall={}: it stops no token until its data is mended", wall);
  }
  // Putting the world together cannot fail: the server database records the launch meanwhile.
  std::future<void> assembled = start_on_world_thread(state, [&] {
    state.live.emplace(assemble_live_world(row, system, std::move(members), std::move(loaded)));
    state.live->on_batch_applied = fan_out_batch;
  });
  ApiResult<void> recorded = record_launch(db, state.assets, art, row.id);
  assembled.get();
  TRY(std::move(recorded));
  named_logger("kestu_server")->info("launched world={}", json::log_text(row.id));
  return row;
}

}  // namespace

asio::awaitable<ApiResult<WorldRow>> create_world(AppState& state, std::string title, std::string system_id,
                                                  std::string creator_id, std::optional<NewWorldChoices> choices) {
  co_return co_await state.db.run(
      [&](Database& db) { return create_world_held(state, db, title, system_id, creator_id, choices); });
}

asio::awaitable<ApiResult<WorldRow>> launch_world(AppState& state, std::string world_id) {
  if (is_being_imported(state, world_id)) co_return std::unexpected(api_error(409, being_imported_text));
  std::optional<LiveWorld> previous;
  std::optional<ApiResult<WorldRow>> launched;
  {
    AsyncMutex::Guard db_lock = co_await state.db.mutex.lock();
    AsyncMutex::Guard live_lock = co_await state.live_mutex.lock();
    launched = co_await on_blocking_pool(
        [&] { return launch_world_held(state, state.db.connection, world_id, previous); });
  }
  // The replaced world is freed (its database closed) on the pool, after the locks are let go.
  if (previous) co_await on_blocking_pool([&] { previous.reset(); });
  co_return std::move(*launched);
}

asio::awaitable<ApiResult<void>> stop_world(AppState& state) {
  std::optional<LiveWorld> previous;
  std::optional<ApiResult<void>> stopped;
  {
    AsyncMutex::Guard db_lock = co_await state.db.mutex.lock();
    AsyncMutex::Guard live_lock = co_await state.live_mutex.lock();
    stopped = co_await on_blocking_pool([&]() -> ApiResult<void> {
      if (state.live) {
        named_logger("kestu_server")->info("stopped world={}", json::log_text(state.live->world.title));
        previous = take_out_live_world(state.live, game_stopped_reason);
      }
      TRY(set_setting(state.db.connection, "active_world", std::nullopt));
      return {};
    });
  }
  if (previous) co_await on_blocking_pool([&] { previous.reset(); });
  co_return std::move(*stopped);
}

ApiResult<void> sync_live_members(AppState& state, Database& db, std::string_view world_id) {
  // Read before the running world is taken, so that the world's lock waits for no query.
  auto members = world_member_roles(db, world_id);
  auto live_lock = state.live_mutex.lock_blocking();
  if (!state.live || state.live->world.id != world_id) return {};
  reload_members(*state.live, TRY(std::move(members)));
  return {};
}

void relaunch_active_world(AppState& state, const std::string& world_id) {
  std::optional<LiveWorld> previous;  // none at start-up; freed after the locks in any case
  auto db = state.db.hold();
  auto live_lock = state.live_mutex.lock_blocking();
  auto launched = launch_world_held(state, db.connection, world_id, previous);
  if (!launched)
    named_logger("kestu_server")
        ->warn("could not relaunch world {}: {}", json::log_text(world_id), debug_form(launched.error()));
}

ApiError no_game_in_session() { return api_error(409, no_game_in_session_text); }

}  // namespace kestu::server
