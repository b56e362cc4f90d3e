#include "server/catalogue/branches.hpp"

#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "platform/try.hpp"
#include "server/catalogue/snapshots.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/core/random_ids.hpp"
#include "server/db/server_db.hpp"
#include "server/session/bodies.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "server/state/world_json.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Writes the branch's world.sqlite: the snapshot's file, or a copy of the running database as
// committed, read on a connection of its own while the table plays on.
ApiResult<void> fill_branch_db(AppState& state, Database& db, const WorldRow& running,
                               const std::optional<std::string>& snapshot_id, const fs::path& target) {
  const fs::path running_folder = world_path(state.data, running.id);
  if (!snapshot_id) {
    Database reader = TRY(open_committed_world(running_folder));
    TRY(vacuum_into(reader, target));
    return {};
  }
  TRY(world_snapshot(db, running.id, *snapshot_id));
  std::error_code error;
  fs::copy_file(snapshot_path(running_folder, *snapshot_id), target, error);
  if (error) return std::unexpected(io_error(error));
  return {};
}

// The row and the members together, so that a failure leaves no half-made branch.
ApiResult<void> register_branch(Database& db, const WorldRow& branch, std::string_view source_world_id) {
  auto registering = TRY(begin_transaction(db, TransactionKind::immediate));
  TRY(insert_world(db, branch));
  TRY(copy_members(db, source_world_id, branch.id));
  TRY(commit(registering));
  return {};
}

// Holding the server database, which keeps the running world from being launched or stopped
// meanwhile; `running` is its row.
ApiResult<WorldRow> create_branch_held(AppState& state, Database& db, const WorldRow& running,
                                       const std::string& title, const std::optional<std::string>& snapshot_id) {
  WorldRow branch{TRY(new_random_id()), title, running.system, unix_now(), std::nullopt, false, running.id, running.content};

  const fs::path folder = world_path(state.data, branch.id);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(io_error(error));
  // Any failure from here removes the new folder again. Until the row is in, the mark says
  // that the folder is an unfinished copy, for the start-up after a crash to remove.
  auto made = mark_unfinished_copy(folder);
  if (made) made = fill_branch_db(state, db, running, snapshot_id, folder / "world.sqlite");
  if (made) made = register_branch(db, branch, running.id);
  if (!made) {
    remove_folder(folder);
    return std::unexpected(std::move(made).error());
  }
  clear_unfinished_copy_mark(folder);
  named_logger("kestu_server")
      ->info("snapshots: branched world={} from={}", json::log_text(branch.title), json::log_text(running.title));
  return branch;
}

// create_branch_held from the running database, on a thread of its own at the copy's lowered
// priority.
ApiResult<WorldRow> branch_running_world(AppState* const& state, const WorldRow& running, const std::string& title) {
  lower_copy_thread_priority();
  return create_branch_held(*state, state->db.connection, running, title, std::nullopt);
}

// Gives the main line's id, to be launched once the locks are let go.
ApiResult<std::string> promote_branch_held(AppState& state, Database& db) {
  if (!state.live) return std::unexpected(no_game_in_session());
  const WorldRow branch = state.live->world;
  if (!branch.branch_of) return std::unexpected(api_error(409, "this world isn't a branch"));
  auto found = TRY(world_by_id(db, *branch.branch_of));
  if (!found) return std::unexpected(api_error(404, "the world this branched from is gone"));
  const WorldRow main_line = std::move(*found);
  if (main_line.archived) return std::unexpected(api_error(409, "the world this branched from is archived"));

  const fs::path main_folder = world_path(state.data, main_line.id);
  std::error_code error;
  fs::create_directories(main_folder, error);
  if (error) return std::unexpected(io_error(error));
  const fs::path incoming = incoming_world_file(main_folder);
  fs::remove(incoming, error);  // left by an earlier attempt, or not there at all
  flush_bodies(*state.live, true);
  auto copied = [&]() -> ApiResult<void> {
    TRY(vacuum_into(state.live->db, incoming));
    TRY(snapshot_world_db(db, main_folder, main_line.id, fmt::format("Before “{}” replaced it", branch.title),
                          "promote"));
    return {};
  }();
  if (!copied) {
    // The copy would otherwise keep its room until the next promotion.
    remove_unfinished_file(incoming);
    return std::unexpected(std::move(copied).error());
  }

  std::optional<LiveWorld> replaced = take_out_live_world(state.live, promoted_reason);
  replaced.reset();
  TRY(replace_world_file(main_folder, incoming));
  TRY(delete_world_row(db, branch.id, main_line.id));
  remove_folder(world_path(state.data, branch.id));
  named_logger("kestu_server")
      ->info("snapshots: a branch became the main line world={}", json::log_text(main_line.title));
  return main_line.id;
}

// What deleting a branch leaves to do after the locks: launch the parent when the branch ran.
struct DeletedBranch {
  bool was_running = false;
  std::optional<std::string> parent_id;
};

ApiResult<DeletedBranch> delete_branch_held(AppState& state, Database& db, const std::string& branch_id) {
  auto found = TRY(world_by_id(db, branch_id));
  const WorldRow branch = TRY(world_or_404(std::move(found)));
  if (!branch.branch_of) return std::unexpected(api_error(409, "only branches can be deleted"));

  DeletedBranch deleted;
  auto live_lock = state.live_mutex.lock_blocking();
  if (state.live && state.live->world.id == branch.id) {
    std::optional<LiveWorld> stopped = take_out_live_world(state.live, branch_deleted_reason);
    stopped.reset();
    deleted.was_running = true;
    TRY(set_setting(db, "active_world", std::nullopt));
  }
  auto parent = TRY(world_by_id(db, *branch.branch_of));
  if (parent) deleted.parent_id = parent->id;
  TRY(delete_world_row(db, branch.id, deleted.parent_id));
  remove_folder(world_path(state.data, branch.id));
  named_logger("kestu_server")->info("snapshots: branch deleted world={}", json::log_text(branch.title));
  return deleted;
}

http::Reply world_or_null_answer(const std::optional<WorldRow>& world) {
  return http::json_text_response(200, world ? world_row_text(*world) : std::string("null"));
}

}  // namespace

asio::awaitable<ApiResult<WorldRow>> create_branch(AppState& state, std::string title,
                                                   std::optional<std::string> snapshot_id) {
  AsyncMutex::Guard db_lock = co_await state.db.mutex.lock();
  // The table plays on while the file is copied.
  if (!snapshot_id) {
    auto flushed = co_await flush_running_world(state);
    WorldRow running = CO_TRY(std::move(flushed));
    co_return co_await on_own_thread(branch_running_world, &state, std::move(running), std::move(title));
  }
  // A copy of a snapshot's file reads only the running world's row.
  auto running = co_await on_world_thread(state, [](std::optional<LiveWorld>& live) -> ApiResult<WorldRow> {
    if (!live) return std::unexpected(no_game_in_session());
    return live->world;
  });
  const WorldRow row = CO_TRY(std::move(running));
  co_return co_await on_blocking_pool(
      [&] { return create_branch_held(state, state.db.connection, row, title, snapshot_id); });
}

asio::awaitable<ApiResult<WorldRow>> promote_branch(AppState& state) {
  std::optional<ApiResult<std::string>> promoted;
  {
    AsyncMutex::Guard db_lock = co_await state.db.mutex.lock();
    AsyncMutex::Guard live_lock = co_await state.live_mutex.lock();
    promoted = co_await on_blocking_pool([&] { return promote_branch_held(state, state.db.connection); });
  }
  std::string main_line_id = CO_TRY(std::move(*promoted));
  co_return co_await relaunch_world(state, std::move(main_line_id));
}

asio::awaitable<ApiResult<std::optional<WorldRow>>> delete_branch(AppState& state, std::string branch_id) {
  auto deleted = co_await state.db.run([&](Database& db) { return delete_branch_held(state, db, branch_id); });
  DeletedBranch done = CO_TRY(std::move(deleted));
  if (!done.was_running || !done.parent_id) co_return std::optional<WorldRow>{};
  // A parent that cannot be launched (archived, say) leaves no game running: no error.
  auto launched = co_await launch_world(state, *done.parent_id);
  if (!launched) co_return std::optional<WorldRow>{};
  co_return std::optional<WorldRow>{std::move(*launched)};
}

asio::awaitable<http::Reply> create_branch_handler(AppState& state, http::Request&, const Admin&,
                                                   NewBranch wanted) {
  std::string title = CO_TRY(check_snapshot_name(wanted.title));
  auto created = co_await create_branch(state, std::move(title), std::move(wanted.snapshot));
  WorldRow branch = CO_TRY(std::move(created));
  co_return http::json_text_response(200, world_row_text(branch));
}

asio::awaitable<http::Reply> promote_branch_handler(AppState& state, http::Request&, const Admin&) {
  auto promoted = co_await promote_branch(state);
  WorldRow main_line = CO_TRY(std::move(promoted));
  co_return http::json_text_response(200, world_row_text(main_line));
}

asio::awaitable<http::Reply> delete_branch_handler(AppState& state, http::Request& request, const Admin&) {
  auto deleted = co_await delete_branch(state, std::string(http::capture(request, "id")));
  std::optional<WorldRow> parent = CO_TRY(std::move(deleted));
  co_return world_or_null_answer(parent);
}

}  // namespace kestu::server
