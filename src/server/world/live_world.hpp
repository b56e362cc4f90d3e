#pragma once
// The running game: the one launched world held in memory with everything the live table
// needs. It lives inside the application state's running-world mutex; every operation on
// it runs with that mutex held and never waits, so its maps need no locks of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dice/chacha_rng.hpp"
#include "server/db/server_records.hpp"
#include "server/db/sqlite.hpp"
#include "server/world/body_state.hpp"
#include "server/world/document.hpp"
#include "server/world/language_index.hpp"
#include "server/world/link_index.hpp"
#include "server/world/ops.hpp"
#include "server/world/scene_walls.hpp"
#include "server/world/session_user.hpp"
#include "server/world/staged.hpp"
#include "server/world/undo.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

struct AppliedBatch;
struct GameSystem;
struct LiveWorld;
struct SessionTable;  // the connected browsers, kept by the live table

// Told of every kept batch, under the running-world mutex, once the world holds its result.
using BatchListener = std::function<void(LiveWorld& world, const AppliedBatch& applied)>;

// The world's log kept within its bound: a second connection to world.sqlite copies the log
// into the database outside the running-world lock, and once the log has grown past a quarter of
// its bound the next commit starts it again from its beginning, copying only the few pages that
// came since (a passive checkpoint alone never catches up with steady commits, and the log
// would grow until the disk is full). Shared by the running world, its connection's commit
// watch and a checkpoint under way, which outlives a stop.
struct WorldLog {
  Database connection;
  int restart_pages = 0;                   // the log's length at which it is started again
  std::atomic<int> next_attempt_pages{0};  // the length at which a commit next asks for a checkpoint
  std::atomic<bool> queued{false};         // a checkpoint asked for by a commit and not yet done
  std::atomic<bool> restart_due{false};    // copied: the next commit starts the log again
};

// The most the world's log file holds, but for what commits while a checkpoint runs.
std::uint64_t world_log_bound();

struct LiveWorld {
  WorldRow world;                             // the server database's row, as read at launch
  std::shared_ptr<const GameSystem> system;   // replaced by set_world_system
  std::vector<SessionUser> members;
  Database db;                                // world.sqlite of the running world
  DocumentMap docs;                           // every document, as of the last applied batch
  ChildrenIndex children;                     // parent id -> child ids, byte order
  SortedIds settings;                         // the setting documents, read by the rules of every batch
  std::unordered_map<std::string, UndoHistory, IdHash, std::equal_to<>> history;
  std::uint64_t seq = 0;                      // the last applied batch; the next is seq + 1
  std::optional<std::chrono::steady_clock::time_point> last_gm_left;
  bool session_snapshot_taken = false;
  dice::ChaCha20Rng rng;                      // server-side dice rolls only; seeded at open
  SceneMoveCache scene_moves;                 // wall grids and area ids of scenes, for token moves
  // What checkpoints the world's log outside the running-world lock (`db` never checkpoints
  // on its own); absent when its connection could not be opened.
  std::shared_ptr<WorldLog> checkpointer;
  LinkIndex links;                            // built at open, kept current by apply_changes
  LanguageIndex language_index;               // likewise
  std::shared_ptr<SessionTable> sessions;     // made by the first join
  OpenBodies open_bodies;                     // entry id -> its text while open in an editor
  PendingEditsMap pending_edits;              // entry id -> edits no revision covers yet
  // The live table's fan-out, given by whoever launches the world; empty, nobody is told.
  BatchListener on_batch_applied;
};

// What opening a world reads and sets up before the running world is put together: every
// step of opening that can fail.
struct LoadedWorld {
  Database db;
  std::vector<Document> documents;  // in the table's order
  std::uint64_t seq = 0;
  dice::ChaCha20Rng rng;
  std::shared_ptr<WorldLog> checkpointer;
};

// Loads every document (shown to `look` as it is read, when given) and the ops log's highest
// sequence number from world `world_id`'s opened database (taking it over) and seeds the dice generator
// from the operating system. Turns the connection's automatic checkpoints off, so that no
// commit under the world lock runs one, and opens the checkpointer, which a commit that finds
// the log long wakes on the blocking pool. Fails with the
// database error's 500, or a 500 with the random source's own text.
ApiResult<LoadedWorld> load_world(std::string_view world_id, Database db, const DocumentLook& look = {});

// The running world made of what load_world read: the documents by id and their indexes.
LiveWorld assemble_live_world(WorldRow world, std::shared_ptr<const GameSystem> system,
                              std::vector<SessionUser> members, LoadedWorld loaded);

// Copies the world's log into world.sqlite on the checkpointer's connection and, when the log
// is past a quarter of its bound, has the next commit start it again; call it without the running-world lock. Does
// nothing without a checkpointer.
DbResult<void> checkpoint_outside_lock(const std::shared_ptr<WorldLog>& checkpointer);

const Document* find_doc(const LiveWorld& world, std::string_view id);
// The documents whose parent is `id`, in byte order of their ids.
std::vector<const Document*> children_of(const LiveWorld& world, std::string_view id);

}  // namespace kestu::server
