#include "server/world/live_world.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/try.hpp"
#include "server/world/apply.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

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
  std::shared_ptr<Database> checkpointer;
  if (const char* file = sqlite3_db_filename(raw_handle(db), "main"); file && *file) {
    auto second = open_database(file, OpenOptions{.create = false, .read_only = false, .busy_timeout_ms = 0});
    if (second) checkpointer = std::make_shared<Database>(std::move(*second));
  }
  // Without a checkpointer the connection keeps checkpointing on its own.
  if (checkpointer) TRY(execute_batch(db, "PRAGMA wal_autocheckpoint = 0"));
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

DbResult<void> checkpoint_outside_lock(const std::shared_ptr<Database>& checkpointer) {
  if (!checkpointer) return {};
  return passive_checkpoint(*checkpointer);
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
