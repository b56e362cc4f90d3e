#include "server/state/snapshot_store.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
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
#include "server/db/server_db.hpp"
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

// What SQLite writes beside a database while it is written.
constexpr std::string_view companion_suffixes[] = {"-journal", "-wal", "-shm"};

// A name the server gives copies: a random id of 16 ASCII letters and digits.
bool is_copy_id(std::string_view name) {
  return name.size() == 16 && std::ranges::all_of(name, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// The snapshot id in the name of a snapshot file or of one of its companions
// ("<id>.sqlite", "<id>.sqlite-journal"); none for any other name.
std::optional<std::string_view> snapshot_file_id(std::string_view name) {
  for (std::string_view suffix : companion_suffixes) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  constexpr std::string_view extension = ".sqlite";
  if (!name.ends_with(extension)) return std::nullopt;
  name.remove_suffix(extension.size());
  if (!is_copy_id(name)) return std::nullopt;
  return name;
}

void log_removed_copy(const fs::path& path) {
  named_logger("kestu_server")->info("snapshots: removed an unfinished copy path={}", json::log_text(path.string()));
}

// The entries of a folder; none when it cannot be read (it is missing, say).
std::vector<fs::directory_entry> folder_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
  return entries;
}

// The files of the world's folder `snapshots` that bear a snapshot's name but whose id no row
// of the world names. The caller holds the server database, which every copy into that folder
// holds as well: no copy is under way.
void remove_unrowed_snapshot_files(Database& server_db, const fs::path& world_folder, std::string_view world_id) {
  const std::vector<fs::directory_entry> entries = folder_entries(world_folder / "snapshots");
  if (entries.empty()) return;
  auto rows = list_snapshots(server_db, world_id);
  if (!rows) {
    named_logger("kestu_server")
        ->warn("snapshots: could not look for unfinished copies of world={}: {}", json::log_text(world_id),
               json::log_text(rows.error().message));
    return;
  }
  std::set<std::string, std::less<>> rowed;
  for (const SnapshotRow& row : *rows) rowed.insert(row.id);
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto id = snapshot_file_id(name);
    std::error_code error;
    if (!id || rowed.contains(*id) || !entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    if (fs::remove(entry.path(), error)) log_removed_copy(entry.path());
  }
}

// The copy a restore or a promotion was to install, left by a stop between the copy and its
// rename. The rename replaces world.sqlite in one step, so while world.sqlite is there the
// exchange never happened and the world stands as it was: the copy goes (the snapshot or the
// branch it came from is still there). Without world.sqlite the copy may be all that is left
// of the world, whole or cut short: it stays for the owner to judge.
void remove_incoming_world_file(const fs::path& world_folder) {
  const fs::path incoming = incoming_world_file(world_folder);
  std::error_code error;
  const auto found = fs::symlink_status(incoming, error);
  if (error || !fs::is_regular_file(found)) return;
  if (!fs::exists(world_file(world_folder), error) || error) {
    named_logger("kestu_server")
        ->warn("snapshots: kept an incoming world file, the world's own file is missing path={}",
               json::log_text(incoming.string()));
    return;
  }
  remove_unfinished_file(incoming);
  if (!fs::exists(incoming, error)) log_removed_copy(incoming);
}

// The copy and its row. A failure leaves the file for the caller to remove.
ApiResult<SnapshotRow> copy_and_record(Database& server_db, const fs::path& file, std::string id,
                                       std::string_view world_id, Database& world_db, std::string_view name,
                                       std::string_view reason) {
  TRY(vacuum_into(world_db, file));
  SnapshotRow row;
  row.id = std::move(id);
  row.world_id = std::string(world_id);
  row.name = first_chars(shared::trim_white_space(name), max_snapshot_name_chars);
  row.reason = std::string(reason);
  row.created = unix_now();
  row.world_time = copied_world_time(file);
  std::error_code error;
  const auto size = fs::file_size(file, error);
  row.size = error ? 0 : static_cast<std::int64_t>(size);
  TRY(insert_snapshot(server_db, row));
  return row;
}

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
  auto recorded = copy_and_record(server_db, file, std::move(id), world_id, world_db, name, reason);
  if (!recorded) {
    // A copy cut short (the disk full, say) would keep its room from the world's own saves.
    remove_unfinished_file(file);
    remove_unrowed_snapshot_files(server_db, world_folder, world_id);
    return recorded;
  }
  SnapshotRow row = std::move(*recorded);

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

void remove_unfinished_file(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  for (std::string_view suffix : companion_suffixes) fs::remove(fs::path(file.string() + std::string(suffix)), ignored);
}

fs::path unfinished_copy_mark(const fs::path& world_folder) { return world_folder / "unfinished-copy"; }

ApiResult<void> mark_unfinished_copy(const fs::path& world_folder) {
  const int mark = ::open(unfinished_copy_mark(world_folder).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (mark < 0) return std::unexpected(io_error(std::error_code(errno, std::system_category())));
  ::close(mark);
  return {};
}

void clear_unfinished_copy_mark(const fs::path& world_folder) {
  std::error_code ignored;
  fs::remove(unfinished_copy_mark(world_folder), ignored);
}

void remove_unfinished_copies(Database& server_db, const fs::path& data_folder) {
  auto worlds = list_worlds(server_db);
  if (!worlds) {
    named_logger("kestu_server")
        ->warn("snapshots: could not look for unfinished copies: {}", json::log_text(worlds.error().message));
    return;
  }
  std::set<std::string, std::less<>> rowed;
  for (const WorldRow& world : *worlds) {
    rowed.insert(world.id);
    remove_unrowed_snapshot_files(server_db, world_path(data_folder, world.id), world.id);
    remove_incoming_world_file(world_path(data_folder, world.id));
  }
  // A folder without a row that holds anything but an unfinished copy may be a world whose
  // row was lost: it stays for its owner to judge.
  for (const fs::directory_entry& entry : folder_entries(data_folder / "worlds")) {
    const fs::path& folder = entry.path();
    std::error_code error;
    if (!is_copy_id(folder.filename().string()) || rowed.contains(folder.filename().string())) continue;
    if (entry.is_symlink(error) || !entry.is_directory(error)) continue;
    const bool unfinished = fs::exists(unfinished_copy_mark(folder), error) || fs::is_empty(folder, error);
    if (!unfinished || error) continue;
    if (fs::remove_all(folder, error) != static_cast<std::uintmax_t>(-1) && !error) log_removed_copy(folder);
  }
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
