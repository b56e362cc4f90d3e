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

// Only the user's own edits, undos and redos leave a step in the history.
bool records_history(Origin origin) {
  return origin == Origin::submit || origin == Origin::undo || origin == Origin::redo;
}

void record_history(LiveWorld& world, const std::string& user_id, Origin origin, UndoEntry entry,
                    std::span<const std::optional<std::uint64_t>> before) {
  auto [it, created] = world.history.try_emplace(user_id);
  UndoHistory& history = it->second;
  carry_own_versions(history, before, entry.versions);
  switch (origin) {
    case Origin::submit:
      push_step(history, StepList::undo, std::move(entry));
      clear_redo(history);
      break;
    case Origin::undo:
      push_step(history, StepList::redo, std::move(entry));
      break;
    case Origin::redo:
      push_step(history, StepList::undo, std::move(entry));
      break;
    default:
      break;
  }
}

void forget_child(ChildrenIndex& children, const std::string& parent_id, const std::string& child_id) {
  if (auto it = children.find(parent_id); it != children.end()) it->second.erase(child_id);
}

}  // namespace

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
  // The versions the batch found and left, for the user's history.
  std::vector<std::optional<std::uint64_t>> before;
  std::vector<VersionStamp> after;
  if (recorded) {
    before.reserve(touched.size());
    after.reserve(touched.size());
  }

  // Committed: now the world in memory follows. Each id is looked up once.
  world.seq = seq;
  AppliedBatch applied{seq, user.id, std::move(batch), {}, std::move(previous_kinds)};
  for (std::size_t i = 0; i < touched.size(); ++i) {
    const std::string& id = touched[i];
    auto old_doc = world.docs.find(id);
    const Document* old = old_doc != world.docs.end() ? &old_doc->second : nullptr;
    auto* upsert = std::get_if<UpsertChange>(&changes[i]);
    Document* staged = upsert ? &upsert->doc : nullptr;
    // A document that keeps its parent stays in the parent's set: the insert below then finds
    // it there and neither frees nor allocates.
    const bool same_parent = old && staged && old->parent == staged->parent;
    if (old) {
      applied.previous_kinds.emplace(id, old->kind);
      if (old->parent && !same_parent) forget_child(world.children, *old->parent, id);
    }
    if (recorded && !view.outside_history.contains(id)) {
      before.push_back(old ? std::optional<std::uint64_t>(old->version) : std::nullopt);
      after.push_back(VersionStamp{id, staged ? std::optional<std::uint64_t>(staged->version) : std::nullopt});
    }
    forget_scene_moves(world.scene_moves, old, staged);
    world.settings.erase(id);
    const Document* now = nullptr;
    if (!staged) {
      if (old) world.docs.erase(old_doc);
      world.children.erase(id);
    } else {
      if (staged->parent) world.children[*staged->parent].insert(id);
      if (staged->kind == DocKind::setting) world.settings.insert(id);
      if (old) now = &(old_doc->second = std::move(*staged));
      else now = &world.docs.emplace(id, std::move(*staged)).first->second;
    }
    doc_links(world.links, id, now);
  }
  applied.touched = std::move(touched);

  if (recorded) {
    std::reverse(inverse.begin(), inverse.end());
    record_history(world, user.id, origin, UndoEntry{std::move(inverse), std::move(after)}, before);
  }

  batch_applied(world, applied);
  return seq;
}

}  // namespace kestu::server
