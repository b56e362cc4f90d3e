#include "server/state/snapshot_store.hpp"

#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/named_logger.hpp"
#include "server/core/random_ids.hpp"
#include "server/session/bodies.hpp"
#include "server/state/app_state.hpp"
#include "server/state/lifecycle.hpp"
#include "server/state/world_thread.hpp"
#include "server/world/world_db.hpp"
#include "shared/unicode.hpp"

// A snapshot as answers list it: every column, world_time null when the world had no clock.
namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::SnapshotRow, "SnapshotRow", field("id", &T::id), field("world_id", &T::world_id),
                  field("name", &T::name), field("reason", &T::reason), field("created", &T::created),
                  field("world_time", &T::world_time), field("size", &T::size));
}  // namespace kestu::json

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

// The copy thread's nice value: a woken thread of the table comes first, and the copy still
// has the processor whenever they wait.
constexpr int copy_thread_niceness = 10;

// The first `limit` characters (scalar values) of the text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < text.size(); ++count) shared::next_scalar(text, offset);
  return std::string(text.substr(0, offset));
}

// Deletes the world's snapshots of this reason beyond the newest `kept`, oldest last.
ApiResult<void> thin_snapshots(Database& server_db, const fs::path& world_folder, std::string_view world_id,
                               std::string_view reason, std::size_t kept) {
  auto listed = TRY(list_snapshots(server_db, world_id));
  std::size_t seen = 0;
  for (const SnapshotRow& snapshot : listed) {
    if (snapshot.reason != reason) continue;
    if (++seen <= kept) continue;
    TRY(delete_snapshot(server_db, world_folder, snapshot.id));
  }
  return {};
}

// The world clock's time as the copy holds it: the copy is read, not the world, which may have
// moved on since the copy's read began. None on any failure.
std::optional<double> copied_world_time(const fs::path& copy) {
  auto db = open_database(copy, OpenOptions{.create = false, .read_only = true});
  if (!db) return std::nullopt;
  auto clock = read_world_clock(*db);
  return clock ? *clock : std::nullopt;
}

fs::path world_file(const fs::path& world_folder) { return world_folder / "world.sqlite"; }

// The copy of snapshot_running_world, on a thread of its own (see lower_copy_thread_priority).
// The caller holds the server database.
ApiResult<SnapshotRow> copy_running_world(AppState* const& state, const std::string& world_id,
                                          const std::string& name, const std::string& reason) {
  lower_copy_thread_priority();
  const fs::path world_folder = world_path(state->data, world_id);
  Database reader = TRY(open_committed_world(world_folder));
  return take_snapshot(state->db.connection, world_folder, world_id, reader, name, reason);
}

// snapshot_running_world, of the world `admitted` when one is given.
boost::asio::awaitable<ApiResult<SnapshotRow>> snapshot_live_world(AppState& state, const std::string* admitted,
                                                                   std::string name, std::string reason) {
  // Held to the end, as the server's lock order has it: launch, stop, restore and promotion
  // take it first, so the world's file stays the one copied. The live table never takes it.
  AsyncMutex::Guard db_lock = co_await state.db.mutex.lock();
  auto flushed = co_await flush_running_world(state, admitted);
  WorldRow running = CO_TRY(std::move(flushed));
  co_return co_await on_own_thread(copy_running_world, &state, std::move(running.id), std::move(name), std::move(reason));
}

}  // namespace

boost::asio::awaitable<ApiResult<WorldRow>> flush_running_world(AppState& state, const std::string* admitted) {
  co_return co_await on_world_thread(state, [&](std::optional<LiveWorld>& live) -> ApiResult<WorldRow> {
    if (!live || (admitted && live->world.id != *admitted)) return std::unexpected(no_game_in_session());
    flush_bodies(*live, true);
    return live->world;
  });
}

void lower_copy_thread_priority() {
  // On Linux a nice value is a thread's own. A refusal leaves the copy at the usual priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), copy_thread_niceness);
}

DbResult<Database> open_committed_world(const fs::path& world_folder) {
  return open_database(world_file(world_folder), OpenOptions{.create = false, .read_only = true});
}

ApiResult<std::string> check_snapshot_name(std::string_view name) {
  std::string_view trimmed = shared::trim_white_space(name);
  const std::size_t length = shared::count_scalars(trimmed);
  if (length < 1 || length > max_snapshot_name_chars)
    return std::unexpected(api_error(400, "the name must be 1–100 characters"));
  return std::string(trimmed);
}

fs::path snapshot_path(const fs::path& world_folder, std::string_view snapshot_id) {
  return world_folder / "snapshots" / (std::string(snapshot_id) + ".sqlite");
}

fs::path incoming_world_file(const fs::path& world_folder) { return world_folder / "world.sqlite.incoming"; }

std::optional<std::size_t> snapshots_kept(std::string_view reason) {
  if (reason == manual_snapshot_reason) return std::nullopt;
  if (reason == "session") return 5;
  return 10;
}


ApiResult<SnapshotRow> take_snapshot(Database& server_db, const fs::path& world_folder, std::string_view world_id,
                                     Database& world_db, std::string_view name, std::string_view reason) {
  std::error_code error;
  fs::create_directories(world_folder / "snapshots", error);
  if (error) return std::unexpected(io_error(error));
  std::string id = TRY(new_random_id());
  const fs::path file = snapshot_path(world_folder, id);
  TRY(vacuum_into(world_db, file));

  SnapshotRow row;
  row.id = std::move(id);
  row.world_id = std::string(world_id);
  row.name = first_chars(shared::trim_white_space(name), max_snapshot_name_chars);
  row.reason = std::string(reason);
  row.created = unix_now();
  row.world_time = copied_world_time(file);
  const auto size = fs::file_size(file, error);
  row.size = error ? 0 : static_cast<std::int64_t>(size);
  TRY(insert_snapshot(server_db, row));

  if (auto kept = snapshots_kept(reason)) {
    if (auto thinned = thin_snapshots(server_db, world_folder, world_id, reason, *kept); !thinned) {
      // The copy exists and is recorded: the caller's work goes on with it.
      named_logger("kestu_server")
          ->warn("snapshots: could not remove old snapshots of world={} reason={}: {}", json::log_text(world_id),
                 json::log_text(reason), json::log_text(thinned.error().message));
    }
  }
  named_logger("kestu_server")
      ->info("snapshots: snapshot taken world={} reason={}", json::log_text(world_id), json::log_text(reason));
  return row;
}

ApiResult<void> delete_snapshot(Database& server_db, const fs::path& world_folder, std::string_view snapshot_id) {
  std::error_code ignored;
  fs::remove(snapshot_path(world_folder, snapshot_id), ignored);
  TRY(delete_snapshot_row(server_db, snapshot_id));
  return {};
}

ApiResult<std::optional<SnapshotRow>> snapshot_world_db(Database& server_db, const fs::path& world_folder,
                                                        std::string_view world_id, std::string_view name,
                                                        std::string_view reason) {
  const fs::path file = world_file(world_folder);
  std::error_code error;
  if (!fs::exists(file, error) || error) return std::optional<SnapshotRow>{};
  auto world_db = TRY(open_world_db(file));  // closed when it leaves this scope, also on failure
  auto empty = TRY(count_documents(world_db));
  if (empty) return std::optional<SnapshotRow>{};
  return std::optional<SnapshotRow>{TRY(take_snapshot(server_db, world_folder, world_id, world_db, name, reason))};
}

boost::asio::awaitable<ApiResult<SnapshotRow>> snapshot_running_world(AppState& state, std::string name,
                                                                      std::string reason) {
  co_return co_await snapshot_live_world(state, nullptr, std::move(name), std::move(reason));
}

boost::asio::awaitable<ApiResult<SnapshotRow>> snapshot_admitted_world(AppState& state, std::string world_id,
                                                                       std::string name, std::string reason) {
  co_return co_await snapshot_live_world(state, &world_id, std::move(name), std::move(reason));
}

ApiResult<void> replace_world_file(const fs::path& world_folder, const fs::path& incoming) {
  std::error_code ignored;
  fs::remove(world_folder / "world.sqlite-wal", ignored);
  fs::remove(world_folder / "world.sqlite-shm", ignored);
  std::error_code error;
  fs::rename(incoming, world_file(world_folder), error);
  if (error) return std::unexpected(io_error(error));
  return {};
}

void write_snapshot_row(json::Writer& writer, const SnapshotRow& snapshot) { json::write(writer, snapshot); }

std::string snapshot_row_text(const SnapshotRow& snapshot) {
  std::string out;
  json::Writer writer{out};
  write_snapshot_row(writer, snapshot);
  return out;
}

ApiResult<SnapshotRow> world_snapshot(Database& db, std::string_view world_id, std::string_view snapshot_id) {
  auto found = TRY(snapshot_by_id(db, snapshot_id));
  if (!found || found->world_id != world_id) return std::unexpected(api_error(404, "no such snapshot"));
  return std::move(*found);
}

}  // namespace kestu::server
