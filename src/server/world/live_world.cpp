#include "server/world/live_world.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/test_limits.hpp"
#include "server/world/apply.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t default_world_log_bound = std::uint64_t{64} * 1024 * 1024;
// What a log page takes in the file: the page and its frame header.
constexpr std::uint64_t log_frame_header = 24;

void ask_for_checkpoint(const std::shared_ptr<WorldLog>& log, int log_pages) {
  if (log_pages < log->next_attempt_pages.load(std::memory_order_relaxed)) return;
  if (log->queued.exchange(true)) return;
  post_blocking([log] {
    (void)checkpoint_outside_lock(log);
    log->queued.store(false);
  });
}

DbResult<std::shared_ptr<WorldLog>> open_world_log(Database& db, Database connection) {
  const std::uint64_t bound = world_log_bound();
  auto page_size = TRY(query_optional(db, "PRAGMA page_size", [](Row row) { return integer_column(row, 0); }));
  const std::uint64_t frame = static_cast<std::uint64_t>(page_size.value_or(4096)) + log_frame_header;
  auto log = std::make_shared<WorldLog>();
  log->connection = std::move(connection);
  // A connection finds the log at its first read; until then its checkpoints do nothing.
  TRY(execute_batch(log->connection, "PRAGMA schema_version"));
  // Started again at a quarter of its bound: the rest is room for what commits meanwhile.
  log->restart_pages = static_cast<int>(std::max<std::uint64_t>(1, bound / 4 / frame));
  log->next_attempt_pages.store(log->restart_pages);
  TRY(execute_batch(db, "PRAGMA wal_autocheckpoint = 0"));
  // A log that grew past its bound (a reader held it) shrinks back at the first commit after
  // it starts again.
  TRY(execute_batch(db, fmt::format("PRAGMA journal_size_limit = {}", bound)));
  watch_commits(db, CommitWatch{
                       .committed =
                           [log](int log_pages) {
                             if (log->restart_due.load(std::memory_order_relaxed) && log->restart_due.exchange(false))
                               return true;
                             ask_for_checkpoint(log, log_pages);
                             return false;
                           },
                       .restarted =
                           [log](const DbResult<CheckpointResult>& restarted) {
                             // A reader holds the log: tried again once it has grown a little more.
                             const bool done = restarted && !restarted->busy;
                             const int now = restarted ? restarted->log_pages : log->restart_pages;
                             log->next_attempt_pages.store(done ? log->restart_pages : now + log->restart_pages / 4);
                           },
                   });
  return log;
}

}  // namespace

std::uint64_t world_log_bound() {
  return test_mib_from_environment("KESTU_TEST_WORLD_LOG_MIB").value_or(default_world_log_bound);
}

ApiResult<LoadedWorld> load_world(std::string_view world_id, Database db, const DocumentLook& look) {
  std::vector<Document> documents = TRY(load_documents(db, look));
  const std::int64_t last_seq = TRY(max_op_seq(db));
  auto rng = dice::seeded_dice_rng();
  if (!rng) {
    // Not a database failure: the world's files are fine, the machine's random source is not.
    // Logged with the world where it is answered.
    return std::unexpected(
        with_context(api_error(500, rng.error()), fmt::format("world={} not opened: seeding the dice", world_id)));
  }
  std::shared_ptr<WorldLog> checkpointer;
  if (const char* file = sqlite3_db_filename(raw_handle(db), "main"); file && *file) {
    auto second = open_database(file, OpenOptions{.create = false, .read_only = false, .busy_timeout_ms = 0});
    if (second) checkpointer = TRY(open_world_log(db, std::move(*second)));
  }
  const std::uint64_t seq = last_seq < 0 ? 0 : static_cast<std::uint64_t>(last_seq);
  return LoadedWorld{std::move(db), std::move(documents), seq, std::move(*rng), std::move(checkpointer)};
}

LiveWorld assemble_live_world(WorldRow world, std::shared_ptr<const GameSystem> system,
                              std::vector<SessionUser> members, LoadedWorld loaded) {
  // Every member named, in their order (the compiler holds it), so none takes another's value.
  LiveWorld live{.world = std::move(world),
                 .system = std::move(system),
                 .members = std::move(members),
                 .db = std::move(loaded.db),
                 .docs = {},
                 .children = {},
                 .settings = {},
                 .history = {},
                 .seq = loaded.seq,
                 .last_gm_left = {},
                 .session_snapshot_taken = false,
                 .rng = std::move(loaded.rng),
                 .scene_moves = {},
                 .checkpointer = std::move(loaded.checkpointer),
                 .links = {},
                 .language_index = {},
                 .sessions = {},
                 .open_bodies = {},
                 .pending_edits = {},
                 .on_batch_applied = {}};
  std::vector<Document>& documents = loaded.documents;
  live.docs.reserve(documents.size());
  live.children.reserve(documents.size() / 4);
  for (Document& doc : documents) {
    if (doc.parent) live.children[*doc.parent].insert(doc.id);
    if (doc.kind == DocKind::setting) live.settings.insert(doc.id);
    std::string id = doc.id;
    live.docs.insert_or_assign(std::move(id), std::move(doc));
  }
  live.links = build_link_index(live.docs);
  live.language_index = build_language_index(live.docs);
  return live;
}

DbResult<void> checkpoint_outside_lock(const std::shared_ptr<WorldLog>& checkpointer) {
  if (!checkpointer) return {};
  WorldLog& log = *checkpointer;
  // The passive pass copies nearly all without holding anyone up, so that the restart, which
  // the next commit runs, has only the pages that came since to copy.
  const CheckpointResult copied = TRY(checkpoint(log.connection, CheckpointMode::passive));
  if (copied.log_pages < log.restart_pages) {
    log.next_attempt_pages.store(log.restart_pages);
    return {};
  }
  log.restart_due.store(true);
  return {};
}

const Document* find_doc(const LiveWorld& world, std::string_view id) { return world_get(world.docs, id); }

std::vector<const Document*> children_of(const LiveWorld& world, std::string_view id) {
  std::vector<const Document*> children;
  auto it = world.children.find(id);
  if (it == world.children.end()) return children;
  for (const std::string& child_id : it->second) {
    if (const Document* child = world_get(world.docs, child_id)) children.push_back(child);
  }
  return children;
}

}  // namespace kestu::server
