#include "server/world/apply.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/try.hpp"
#include "server/core/named_logger.hpp"
#include "server/world/batch_applied.hpp"
#include "server/world/data_access.hpp"
#include "server/world/rules.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {
namespace {

// A new document that came from a compendium keeps its first data as its source baseline.
bool has_compendium_source(const Document& doc) { return compendium_source_text(doc.data).has_value(); }

DbResult<void> store_batch(Database& db, const std::vector<Change>& changes, const DocumentMap& before,
                           std::uint64_t seq, const SessionUser& user, const std::optional<std::string>& batch,
                           std::string_view changes_text, std::span<const std::string> dropped_entry_bodies) {
  Transaction transaction = TRY(begin_transaction(db));
  for (const Change& change : changes) {
    if (const auto* removal = std::get_if<RemoveChange>(&change)) {
      TRY(delete_document_row(db, removal->id));
      continue;
    }
    const Document& doc = std::get<UpsertChange>(change).doc;
    const Document* stored = world_get(before, doc.id);
    if (stored && stored->parent == doc.parent) TRY(update_document_same_parent(db, doc));
    else TRY(upsert_document(db, doc));
    if (!stored && has_compendium_source(doc)) TRY(insert_source_baseline_once(db, doc.id, doc.data));
  }
  TRY(insert_op(db, static_cast<std::int64_t>(seq), user.id, batch, changes_text));
  for (const std::string& entry : dropped_entry_bodies) TRY(delete_entry_body(db, entry));
  TRY(commit(transaction));
  return {};
}

// The user's own batch moved these documents from `before` to `after`. A step of the same
// user that expected a document as this batch found it now expects it as the batch left it,
// so that one's own later changes, undos and redos never count as someone else's change.
// A step whose expectation was already stale stays stale.
void carry_own_versions(UndoHistory& history, const std::vector<VersionStamp>& before,
                        const std::vector<VersionStamp>& after) {
  if (history.undo.empty() && history.redo.empty()) return;
  std::unordered_map<std::string_view, std::size_t> touched;
  touched.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) touched.emplace(before[i].id, i);
  for (auto* steps : {&history.undo, &history.redo}) {
    for (UndoEntry& step : *steps) {
      for (VersionStamp& stamp : step.versions) {
        auto found = touched.find(stamp.id);
        if (found != touched.end() && stamp.version == before[found->second].version)
          stamp.version = after[found->second].version;
      }
    }
  }
}

// Only the user's own edits, undos and redos leave a step in the history.
bool records_history(Origin origin) {
  return origin == Origin::submit || origin == Origin::undo || origin == Origin::redo;
}

void record_history(LiveWorld& world, const std::string& user_id, Origin origin, UndoEntry entry,
                    const std::vector<VersionStamp>& before) {
  auto [it, created] = world.history.try_emplace(user_id);
  UndoHistory& history = it->second;
  carry_own_versions(history, before, entry.versions);
  switch (origin) {
    case Origin::submit:
      history.undo.push_back(std::move(entry));
      history.redo.clear();
      break;
    case Origin::undo:
      history.redo.push_back(std::move(entry));
      break;
    case Origin::redo:
      history.undo.push_back(std::move(entry));
      break;
    default:
      break;
  }
  while (history.undo.size() > undo_limit) history.undo.pop_front();
}

void forget_child(ChildrenIndex& children, const std::string& parent_id, const std::string& child_id) {
  if (auto it = children.find(parent_id); it != children.end()) it->second.erase(child_id);
}

}  // namespace

std::vector<VersionStamp> record_versions(const std::vector<std::string>& ids, const DocumentMap& docs) {
  std::vector<VersionStamp> stamps;
  stamps.reserve(ids.size());
  for (const std::string& id : ids) {
    const Document* doc = world_get(docs, id);
    stamps.push_back(VersionStamp{id, doc ? std::optional<std::uint64_t>(doc->version) : std::nullopt});
  }
  return stamps;
}

std::string batch_not_stored_text(const DbError& error) { return fmt::format("batch not stored: {}", error.message); }

std::expected<std::uint64_t, std::string> apply_changes(LiveWorld& world, const SessionUser& user,
                                                        std::optional<std::string> batch, std::vector<Op> ops,
                                                        Origin origin, bool trusted) {
  auto applied = apply_batch(world, user, std::move(batch), std::move(ops), origin, trusted);
  if (!applied) return std::unexpected(std::move(applied.error().text));
  return *applied;
}

std::expected<std::uint64_t, BatchFailure> apply_import_batch(LiveWorld& world, const SessionUser& user,
                                                              std::optional<std::string> batch, std::vector<Op> ops) {
  return apply_batch(world, user, std::move(batch), std::move(ops), Origin::submit, true);
}

std::expected<std::uint64_t, BatchFailure> apply_batch(LiveWorld& world, const SessionUser& user,
                                                       std::optional<std::string> batch, std::vector<Op> ops,
                                                       Origin origin, bool trusted,
                                                       std::span<const std::string> dropped_entry_bodies) {
  if (ops.empty()) return std::unexpected(BatchFailure{"empty batch"});

  StagedView view(world.docs);
  std::vector<Op> inverse;
  OpContext context{view, user, trusted, inverse, world.docs, world.children, world.settings, world.system.get(), &world.scene_moves};
  for (const Op& op : ops) {
    StepResult step = std::visit(
        [&](const auto& operation) -> StepResult {
          using T = std::decay_t<decltype(operation)>;
          if constexpr (std::is_same_v<T, CreateOp>) return create_step(context, operation);
          else if constexpr (std::is_same_v<T, UpdateOp>) return update_step(context, operation);
          else if constexpr (std::is_same_v<T, DeleteOp>) return delete_step(context, operation);
          else return move_step(context, operation);
        },
        op);
    if (!step) return std::unexpected(BatchFailure{std::move(step.error())});
  }

  // One change per touched id, in first-touch order. A document both created and removed
  // within the batch is still reported removed, so clients see its id go; having no kind
  // of its own, it carries the kind setting.
  std::vector<Change> changes;
  std::vector<std::string> touched;
  std::unordered_map<std::string, DocKind> previous_kinds;
  changes.reserve(view.order.size());
  touched.reserve(view.order.size());
  for (const std::string& id : view.order) {
    // A staged document moves into its change; after the commit it moves on into the world.
    std::optional<Document>& staged = view.overlay.at(id);
    if (staged) {
      changes.push_back(UpsertChange{std::move(*staged)});
    } else if (const Document* old_doc = world_get(world.docs, id)) {
      changes.push_back(RemoveChange{id, old_doc->kind});
    } else {
      changes.push_back(RemoveChange{id, DocKind::setting});
      previous_kinds.emplace(id, DocKind::setting);
    }
    touched.push_back(id);
  }

  const std::uint64_t seq = world.seq + 1;
  std::string changes_text;
  changes_text.reserve(128);
  write_changes(changes_text, changes);

  if (auto stored = store_batch(world.db, changes, world.docs, seq, user, batch, changes_text, dropped_entry_bodies); !stored) {
    named_logger("kestu_server::world", "kestu_server")
        ->error("batch not stored: {} (code {}) user={}", stored.error().message, stored.error().code, user.name);
    std::string text = batch_not_stored_text(stored.error());
    return std::unexpected(BatchFailure{std::move(text), std::move(stored).error()});
  }
  const bool recorded = records_history(origin);
  std::vector<VersionStamp> before;
  if (recorded) before = record_versions(touched, world.docs);

  // Committed: now the world in memory follows.
  world.seq = seq;
  AppliedBatch applied{seq, user.id, std::move(batch), {}, std::move(previous_kinds)};
  for (std::size_t i = 0; i < touched.size(); ++i) {
    const std::string& id = touched[i];
    if (auto old_doc = world.docs.find(id); old_doc != world.docs.end()) {
      applied.previous_kinds.emplace(id, old_doc->second.kind);
      if (old_doc->second.parent) forget_child(world.children, *old_doc->second.parent, id);
    }
    auto* upsert = std::get_if<UpsertChange>(&changes[i]);
    Document* staged = upsert ? &upsert->doc : nullptr;
    forget_scene_moves(world.scene_moves, world_get(world.docs, id), staged);
    world.settings.erase(id);
    if (!staged) {
      world.docs.erase(id);
      world.children.erase(id);
    } else {
      if (staged->parent) world.children[*staged->parent].insert(id);
      if (staged->kind == DocKind::setting) world.settings.insert(id);
      world.docs.insert_or_assign(id, std::move(*staged));
    }
    doc_links(world.links, id, world_get(world.docs, id));
  }
  applied.touched = std::move(touched);

  if (recorded) {
    std::reverse(inverse.begin(), inverse.end());
    record_history(world, user.id, origin, UndoEntry{std::move(inverse), record_versions(applied.touched, world.docs)},
                   before);
  }

  batch_applied(world, applied);
  return seq;
}

}  // namespace kestu::server
