/*
 * Lists, creates, deletes and restores snapshots of the running world for its GM. A restore copies
 * the chosen file aside while the game goes on, then takes a safety snapshot, drops the running
 * world, exchanges its file and launches it again. Its locks are taken in a fixed order, the
 * server database before the running world, and both are released before the relaunch. File work
 * runs on the blocking pool, and the handlers turn results into JSON replies.
 */
#include "server/catalogue/snapshots.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/db/server_db.hpp"
#include "server/session/bodies.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/snapshot_rows.hpp"
#include "server/state/snapshot_store.hpp"
#include "server/state/world_thread.hpp"
#include "server/state/world_json.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The snapshot a restore installs, copied aside as the incoming world file.
struct ChosenSnapshot {
  SnapshotRow row;
  fs::path folder;
  // Empty until the snapshot's file is known to exist; from then on it names the copy that
  // `restore_held` either installs or removes.
  fs::path incoming;
};

// The restore's first part, holding the server database only: the running world (`world_id`)
// stays as it is while the chosen file is copied. The copy goes aside before the safety
// snapshot: that snapshot's thinning may remove the chosen one when it is the oldest of its
// reason.
ApiResult<ChosenSnapshot> copy_chosen_snapshot(AppState& state, Database& db, const std::string& world_id,
                                               std::string_view snapshot_id) {
  // The lookup is tied to this world, and its failure returns before anything on disk is touched.
  ChosenSnapshot chosen{TRY(world_snapshot(db, world_id, snapshot_id)), world_path(state.data, world_id), {}};
  const fs::path file = snapshot_path(chosen.folder, chosen.row.id);
  std::error_code error;
  // A file that can't be examined is answered like one that is absent.
  if (!fs::exists(file, error) || error) return std::unexpected(api_error(404, "the snapshot's file is missing"));
  chosen.incoming = incoming_world_file(chosen.folder);
  // Overwriting lets a restore proceed even if an earlier one left an incoming file.
  fs::copy_file(file, chosen.incoming, fs::copy_options::overwrite_existing, error);
  if (error) {
    remove_unfinished_file(chosen.incoming);  // a part copy would keep its room from the world
    return std::unexpected(io_error(error));
  }
  return chosen;
}

// The restore's second part, holding the server database and then the running world. The
// replaced world is dropped (its connection closed) before its file is exchanged.
ApiResult<void> restore_held(AppState& state, Database& db, const std::string& world_id, const ChosenSnapshot& chosen) {
  const fs::path& folder = chosen.folder;
  const fs::path& incoming = chosen.incoming;
  if (!state.live) return std::unexpected(no_game_in_session());
  // Has to come before `take_snapshot`, which reads the world's database: what is still held in
  // memory would otherwise be missing from the safety snapshot.
  flush_bodies(*state.live, true);
  // Makes the restore itself reversible. Restoring “Act 2” first stores the present state as
  // “Before restoring “Act 2””.
  auto safety = take_snapshot(db, folder, world_id, state.live->db,
                              fmt::format("Before restoring “{}”", chosen.row.name), "restore");
  // Without a safety snapshot the restore is given up while the world is still running untouched.
  // A failure to delete the copy is ignored so that the caller gets the snapshot's error.
  if (!safety) {
    std::error_code ignored;
    fs::remove(incoming, ignored);
    return std::unexpected(std::move(safety).error());
  }

  // Moved into a local and reset at once: left to the end of the function, the old world would
  // still have its file open during the exchange.
  std::optional<LiveWorld> replaced = take_out_live_world(state.live, restored_reason);
  replaced.reset();
  TRY(replace_world_file(folder, incoming));
  return {};
}

void write_world_or_null(json::Writer& writer, const std::optional<WorldRow>& world) {
  if (world) write_world_row(writer, *world);
  else writer.null();
}

}  // namespace

// Launches the world and, once that succeeds, marks it as already having its session snapshot. The
// flag is set on the world thread, where the running world may be touched.
asio::awaitable<ApiResult<WorldRow>> relaunch_world(AppState& state, std::string world_id) {
  ApiResult<WorldRow> launched = co_await launch_world(state, std::move(world_id));
  if (!launched) co_return launched;
  co_await on_world_thread(state, [](std::optional<LiveWorld>& live) {
    // The world may have been stopped between the launch and this step, so its absence is no
    // error.
    if (live) live->session_snapshot_taken = true;
  });
  co_return launched;
}

asio::awaitable<ApiResult<WorldRow>> restore_snapshot(AppState& state, std::string snapshot_id) {
  std::string world_id;
  // Outlives the block below so that the outcome can be examined after both locks are gone.
  std::optional<ApiResult<void>> restored;
  {
    // The server database, held throughout, keeps the running world from being launched or
    // stopped; the world lock is taken only once the chosen file is copied.
    AsyncMutex::Guard db_lock = co_await state.db.mutex.lock();
    // The id is copied out on the world thread; the rest of the restore works from that copy, not
    // from a reference into the running world.
    auto running = co_await on_world_thread(state, [](std::optional<LiveWorld>& live) -> ApiResult<std::string> {
      if (!live) return std::unexpected(no_game_in_session());
      return live->world.id;
    });
    world_id = CO_TRY(std::move(running));
    // The lambda may capture locals by reference because this coroutine stays suspended until the
    // copy is done.
    auto copied = co_await on_blocking_pool(
        [&] { return copy_chosen_snapshot(state, state.db.connection, world_id, snapshot_id); });
    const ChosenSnapshot chosen = CO_TRY(std::move(copied));
    AsyncMutex::Guard live_lock = co_await state.live_mutex.lock();
    restored = co_await on_blocking_pool([&] { return restore_held(state, state.db.connection, world_id, chosen); });
  }
  // A failed restore ends here without a relaunch. Launching needs the server database, so it must
  // wait until `db_lock` has been released.
  CO_TRY(std::move(*restored));
  co_return co_await relaunch_world(state, std::move(world_id));
}

// All reads share one turn on the database, so the world, its parent, branches and snapshots
// describe the same moment.
asio::awaitable<http::Reply> list_snapshots_handler(AppState& state, http::Request&, const Gm& gm) {
  std::string out;
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    auto world = TRY(world_by_id(db, gm.world_id));
    if (!world) return std::unexpected(no_game_in_session());
    std::optional<WorldRow> parent;
    // Stays empty, and is written as null, both for a world that is no branch and for one whose
    // parent has no row.
    if (world->branch_of) parent = TRY(world_by_id(db, *world->branch_of));
    auto worlds = TRY(list_worlds(db));
    auto snapshots = TRY(list_snapshots(db, gm.world_id));

    json::Writer writer{out};
    writer.begin_object();
    writer.key("world");
    write_world_row(writer, *world);
    writer.key("parent");
    write_world_or_null(writer, parent);
    writer.key("branches");
    writer.begin_array();
    // Direct branches only: if B branches from A and C from B, the listing for A holds B but not
    // C.
    for (const WorldRow& branch : worlds)
      if (branch.branch_of == gm.world_id) write_world_row(writer, branch);
    writer.end_array();
    writer.key("snapshots");
    writer.begin_array();
    for (const SnapshotRow& snapshot : snapshots) write_snapshot_row(writer, snapshot);
    writer.end_array();
    writer.end_object();
    return {};
  });
  CO_TRY(std::move(done));
  co_return http::json_text_response(200, std::move(out));
}

asio::awaitable<http::Reply> create_snapshot_handler(AppState& state, http::Request&, const Gm&,
                                                     NewSnapshot wanted) {
  // Checked before any snapshot is taken, and the name the check returns is the one stored.
  std::string name = CO_TRY(check_snapshot_name(wanted.name));
  auto taken = co_await snapshot_running_world(state, std::move(name), std::string(manual_snapshot_reason));
  SnapshotRow snapshot = CO_TRY(std::move(taken));
  co_return http::json_text_response(200, snapshot_row_text(snapshot));
}

asio::awaitable<http::Reply> delete_snapshot_handler(AppState& state, http::Request& request, const Gm& gm) {
  const std::string snapshot_id(http::capture(request, "id"));
  auto done = co_await state.db.run([&](Database& db) -> ApiResult<void> {
    // Only success matters here: an id belonging to another world's snapshot fails this lookup, so
    // the delete below is never reached for it.
    TRY(world_snapshot(db, gm.world_id, snapshot_id));
    return delete_snapshot(db, world_path(state.data, gm.world_id), snapshot_id);
  });
  CO_TRY(std::move(done));
  co_return http::empty_response(200);
}

asio::awaitable<http::Reply> restore_snapshot_handler(AppState& state, http::Request& request,
                                                      const Gm& gm) {
  auto restored = co_await restore_snapshot(state, std::string(http::capture(request, "id")));
  // An error leaves at this point, so the log line below is written only for a restore whose
  // relaunch also succeeded.
  WorldRow world = CO_TRY(std::move(restored));
  named_logger("kestu_server")
      ->info("snapshots: restored a snapshot by={} world={}", json::log_text(gm.name), json::log_text(world.title));
  co_return http::json_text_response(200, world_row_text(world));
}

}  // namespace kestu::server
