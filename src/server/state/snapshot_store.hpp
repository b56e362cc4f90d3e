#pragma once
// Snapshots of a world database: a compact copy written by SQLite's VACUUM INTO into the
// world's folder `snapshots`, recorded as a row of the server database. Automatic snapshots
// are thinned per world and reason; the GM's own ("manual") never are.
//
// take_snapshot, delete_snapshot and snapshot_world_db take no lock: their caller holds the
// server database (it passes the connection). take_snapshot's copy is one read of the given
// connection, so writers of the copied database may go on meanwhile. These three do file and
// SQLite work and so belong on the blocking pool. snapshot_running_world takes its locks itself
// and holds the world thread only while the world writes what it keeps in memory.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/writer.hpp"
#include "server/core/api_error.hpp"
#include "server/db/server_records.hpp"
#include "server/db/sqlite.hpp"
#include "server/state/snapshot_rows.hpp"

namespace kestu::server {

struct AppState;

inline constexpr std::size_t max_snapshot_name_chars = 100;
inline constexpr std::string_view manual_snapshot_reason = "manual";

// The name trimmed of white space, 1–100 characters; 400 "the name must be 1–100 characters"
// otherwise. Also the check of branch titles.
ApiResult<std::string> check_snapshot_name(std::string_view name);

// <world folder>/snapshots/<id>.sqlite
std::filesystem::path snapshot_path(const std::filesystem::path& world_folder, std::string_view snapshot_id);

// How many snapshots of a reason each world keeps; none for "manual" (all of them).
std::optional<std::size_t> snapshots_kept(std::string_view reason);

// Copies the world database into a new snapshot file and records it, then thins the older
// ones of the same reason. The file is written under its final name and is finished once its
// row is: a copy that fails (the disk full, say) is removed with SQLite's companions, with any
// other file of the world's snapshots that no row names, and nothing is recorded. A failure of
// the thinning is logged and the new row still given: the copy was made, and the work it
// guards (a launch, a restore, an AI change) goes on.
ApiResult<SnapshotRow> take_snapshot(Database& server_db, const std::filesystem::path& world_folder,
                                     std::string_view world_id, Database& world_db, std::string_view name,
                                     std::string_view reason);

// Removes the file (already gone is fine), then the row.
ApiResult<void> delete_snapshot(Database& server_db, const std::filesystem::path& world_folder,
                                std::string_view snapshot_id);

// A snapshot of world.sqlite in the folder when that file exists and holds documents;
// none otherwise (nothing worth keeping).
ApiResult<std::optional<SnapshotRow>> snapshot_world_db(Database& server_db, const std::filesystem::path& world_folder,
                                                        std::string_view world_id, std::string_view name,
                                                        std::string_view reason);

// Snapshots the running world: holding the server database throughout, it has the world
// thread write the co-edited texts kept in memory, then copies the committed world from a
// connection of its own, on a thread of lowered priority, while the table plays on. The copy
// holds exactly the batches committed before its read began. 409 "no game in session" when no
// world runs.
boost::asio::awaitable<ApiResult<SnapshotRow>> snapshot_running_world(AppState& state, std::string name,
                                                                      std::string reason);
// snapshot_running_world for a caller admitted to world `world_id`: 409 "no game in session"
// when that world no longer runs.
boost::asio::awaitable<ApiResult<SnapshotRow>> snapshot_admitted_world(AppState& state, std::string world_id,
                                                                       std::string name, std::string reason);

// The first step of a copy of the running world: the world thread writes the co-edited texts
// kept in memory, so that a copy read on a connection of its own (open_committed_world) holds
// them; the world thread is held for this alone. Gives the running world's row; 409 "no game in
// session" when no world runs, or not the `admitted` one when that is given. The caller holds
// the server database until the copy is made, so that the world copied stays the one running.
boost::asio::awaitable<ApiResult<WorldRow>> flush_running_world(AppState& state, const std::string* admitted = nullptr);

// Lowers the calling thread's priority for a copy of a running world: on a busy machine the
// copy would otherwise take turns with the table's threads and keep them waiting. Call it on a
// thread of the copy's own (on_own_thread): a pool thread's priority once lowered cannot be
// raised again.
void lower_copy_thread_priority();

// A read-only connection of its own to world.sqlite of the folder. The world database is in
// WAL mode: a copy read through it sees the world as committed when the read began, while the
// running world's connection goes on committing.
DbResult<Database> open_committed_world(const std::filesystem::path& world_folder);

// The snapshot of this world with that id; 404 "no such snapshot" when there is none, or it
// belongs to another world.
ApiResult<SnapshotRow> world_snapshot(Database& db, std::string_view world_id, std::string_view snapshot_id);

// Installs `incoming` as world.sqlite of the folder in one rename, after removing the old
// file's -wal and -shm companions.
ApiResult<void> replace_world_file(const std::filesystem::path& world_folder, const std::filesystem::path& incoming);

// The file a database waits in before replace_world_file installs it.
std::filesystem::path incoming_world_file(const std::filesystem::path& world_folder);

// The mark a branch's folder holds while its database is copied and until its row is in:
// a folder of `worlds` with the mark and no row is a copy that was cut short.
std::filesystem::path unfinished_copy_mark(const std::filesystem::path& world_folder);
ApiResult<void> mark_unfinished_copy(const std::filesystem::path& world_folder);
// Once the row is in. A mark left behind in a folder with a row changes nothing.
void clear_unfinished_copy_mark(const std::filesystem::path& world_folder);

// Removes a database file whose writing failed, with the companions SQLite keeps beside it.
void remove_unfinished_file(const std::filesystem::path& file);

// Removes what copies cut short left behind, and logs each removal: in the folder of each
// world the server database lists, the snapshot files that no row names and the incoming
// world file while the world's own file is there; in `worlds`, the
// folders without a row that are empty or bear the unfinished-copy mark. Nothing else is
// touched, and a failure to read the rows removes nothing. At start-up, before any world
// runs, so that no copy is under way.
void remove_unfinished_copies(Database& server_db, const std::filesystem::path& data_folder);

// {"id","world_id","name","reason","created","world_time","size"}
void write_snapshot_row(json::Writer& writer, const SnapshotRow& snapshot);
std::string snapshot_row_text(const SnapshotRow& snapshot);

}  // namespace kestu::server
