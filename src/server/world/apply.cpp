#include "server/world/apply.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/world/batch_applied.hpp"
#include "server/world/data_access.hpp"
#include "server/world/rules.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {
namespace {

// A new document that came from a compendium keeps its first data as its source baseline.
bool has_compendium_source(const Document& doc) { return compendium_source_text(doc.data).has_value(); }

// The statements of one batch, inside a transaction (or savepoint) its caller holds.
DbResult<void> write_batch(Database& db, const std::vector<Change>& changes, const DocumentMap& before,
                           std::uint64_t seq, const std::string& user_id, const std::optional<std::string>& batch,
                           std::string_view changes_text, std::span<const std::string> dropped_entry_bodies) {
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
  TRY(insert_op(db, static_cast<std::int64_t>(seq), user_id, batch, changes_text));
  for (const std::string& entry : dropped_entry_bodies) TRY(delete_entry_body(db, entry));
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

// A set of children is kept only while it holds one: a removed document's own set goes with its
// last child, and taking a batch back out of memory leaves the index as it found it.
void forget_child(ChildrenIndex& children, const std::string& parent_id, const std::string& child_id) {
  auto it = children.find(parent_id);
  if (it == children.end()) return;
  it->second.erase(child_id);
  if (it->second.empty()) children.erase(it);
}

// A batch the rules allowed, judged against the world as it stood: what it stores, what it puts
// in memory and what it leaves in its user's history.
struct StagedBatch {
  std::vector<Change> changes;  // one per touched id, in first-touch order; emptied into `swap` once stored
  std::string changes_text;
  AppliedBatch applied;         // seq, author, batch id, touched ids, previous kinds
  Origin origin = Origin::submit;
  std::vector<Op> inverse;      // first undoes the batch's last operation
  // The versions the batch found and left, for the user's history (when it records one).
  std::vector<std::optional<std::uint64_t>> before;
  std::vector<VersionStamp> after;
  // In touched order: what the batch puts in memory (none: removes), and while it is there,
  // what it displaced. Exchanging the two puts the batch in or takes it back out.
  std::vector<std::optional<Document>> swap;
  bool in_memory = false;
};

// Runs the batch's operations against a staged view of the world; answers the first refusal.
std::expected<StagedBatch, StepRefusal> stage_batch(LiveWorld& world, const SessionUser& user,
                                                    std::optional<std::string> batch, std::vector<Op> ops,
                                                    Origin origin, bool trusted) {
  if (ops.empty()) return std::unexpected(StepRefusal("empty batch"));

  StagedView view(world.docs);
  StagedBatch staged;
  staged.origin = origin;
  OpContext context{view, user, trusted, staged.inverse, world.docs, world.children, world.settings, world.system.get(), &world.scene_moves};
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
    if (!step) return std::unexpected(std::move(step.error()));
  }

  // One change per touched id, in first-touch order. A document both created and removed
  // within the batch is still reported removed, so clients see its id go; having no kind
  // of its own, it carries the kind setting.
  const bool recorded = records_history(origin);
  AppliedBatch& applied = staged.applied;
  applied.seq = world.seq + 1;
  applied.author = user.id;
  applied.batch = std::move(batch);
  staged.changes.reserve(view.order.size());
  applied.touched.reserve(view.order.size());
  if (recorded) {
    staged.before.reserve(view.order.size());
    staged.after.reserve(view.order.size());
  }
  for (const std::string& id : view.order) {
    // A staged document moves into its change; once stored it moves on into the world.
    std::optional<Document>& doc = view.overlay.at(id);
    const Document* old = world_get(world.docs, id);
    if (recorded && !view.outside_history.contains(id)) {
      staged.before.push_back(old ? std::optional<std::uint64_t>(old->version) : std::nullopt);
      staged.after.push_back(VersionStamp{id, doc ? std::optional<std::uint64_t>(doc->version) : std::nullopt});
    }
    if (old) applied.previous_kinds.emplace(id, old->kind);
    if (doc) {
      staged.changes.push_back(UpsertChange{std::move(*doc)});
    } else if (old) {
      staged.changes.push_back(RemoveChange{id, old->kind});
    } else {
      staged.changes.push_back(RemoveChange{id, DocKind::setting});
      applied.previous_kinds.emplace(id, DocKind::setting);
    }
    applied.touched.push_back(id);
  }
  staged.changes_text.reserve(128);
  write_changes(staged.changes_text, staged.changes);
  if (recorded) std::reverse(staged.inverse.begin(), staged.inverse.end());
  return staged;
}

DbResult<void> write_staged(LiveWorld& world, const StagedBatch& staged, std::span<const std::string> dropped_entry_bodies) {
  const AppliedBatch& applied = staged.applied;
  return write_batch(world.db, staged.changes, world.docs, applied.seq, applied.author, applied.batch,
                     staged.changes_text, dropped_entry_bodies);
}

// A write the world database did not take: a storage failure, logged where it is answered.
BatchFailure not_stored(DbError error, const std::string& user_name) {
  ApiError failure = with_context(db_error(std::move(error)), fmt::format("batch not stored user={}", user_name));
  std::string text = batch_not_stored_text(failure);
  return BatchFailure{std::move(text), std::move(failure)};
}


// Puts each document of `docs` in place of the world's one under the same id in `ids` (none
// removes it) and leaves the one it displaced in `docs`: called again, it takes the change back.
// Each id is looked up once.
void exchange_documents(LiveWorld& world, const std::vector<std::string>& ids, std::vector<std::optional<Document>>& docs) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    std::optional<Document>& incoming = docs[i];
    auto found = world.docs.find(id);
    Document* old = found != world.docs.end() ? &found->second : nullptr;
    // A document that keeps its parent stays in the parent's set: the insert below then finds
    // it there and neither frees nor allocates.
    const bool same_parent = old && incoming && old->parent == incoming->parent;
    if (old && old->parent && !same_parent) forget_child(world.children, *old->parent, id);
    forget_scene_moves(world.scene_moves, old, incoming ? &*incoming : nullptr);
    index_language_sources(world.language_index, old, nullptr);
    world.settings.erase(id);
    const Document* now = nullptr;
    if (!incoming) {
      if (old) {
        incoming = std::move(*old);
        world.docs.erase(found);
      }
    } else {
      if (incoming->parent) world.children[*incoming->parent].insert(id);
      if (incoming->kind == DocKind::setting) world.settings.insert(id);
      if (old) {
        std::swap(*old, *incoming);
        now = old;
      } else {
        now = &world.docs.emplace(id, std::move(*incoming)).first->second;
        incoming.reset();
      }
    }
    doc_links(world.links, id, now);
    index_language_sources(world.language_index, nullptr, now);
  }
}

// The stored changes' documents become what the batch puts in memory.
void take_documents(StagedBatch& staged) {
  staged.swap.reserve(staged.changes.size());
  for (Change& change : staged.changes) {
    if (auto* upsert = std::get_if<UpsertChange>(&change)) staged.swap.emplace_back(std::move(upsert->doc));
    else staged.swap.emplace_back(std::nullopt);
  }
  staged.changes.clear();
}

// The readers whose languages the batch may change are those its documents are sources of,
// before it or after it.
void put_in_memory(LiveWorld& world, StagedBatch& staged) {
  const std::vector<std::string>& touched = staged.applied.touched;
  LanguageReaders& readers = staged.applied.language_readers;
  readers = {};
  for (const std::string& id : touched) add_language_readers(world.docs, id, readers);
  exchange_documents(world, touched, staged.swap);
  for (const std::string& id : touched) add_language_readers(world.docs, id, readers);
  world.seq = staged.applied.seq;
  staged.in_memory = true;
}

void take_out_of_memory(LiveWorld& world, StagedBatch& staged) {
  exchange_documents(world, staged.applied.touched, staged.swap);
  world.seq = staged.applied.seq - 1;
  staged.in_memory = false;
}

// The committed batch, in memory, reaches its user's history and the fan-out.
void settle_batch(LiveWorld& world, StagedBatch& staged) {
  if (records_history(staged.origin)) {
    record_history(world, staged.applied.author, staged.origin, UndoEntry{std::move(staged.inverse), std::move(staged.after)},
                   staged.before);
  }
  batch_applied(world, staged.applied);
}

// apply_batch without its log: the batch judged, stored and settled, or why not.
std::expected<std::uint64_t, BatchFailure> try_batch(LiveWorld& world, const SessionUser& user,
                                                     std::optional<std::string> batch, std::vector<Op> ops,
                                                     Origin origin, bool trusted,
                                                     std::span<const std::string> dropped_entry_bodies) {
  auto staged = stage_batch(world, user, std::move(batch), std::move(ops), origin, trusted);
  if (!staged) return std::unexpected(BatchFailure{std::move(staged.error())});
  auto stored = [&]() -> DbResult<void> {
    Transaction transaction = TRY(begin_transaction(world.db));
    TRY(write_staged(world, *staged, dropped_entry_bodies));
    return commit(transaction);
  }();
  if (!stored) return std::unexpected(not_stored(std::move(stored).error(), user.name));
  // Committed: now the world in memory follows.
  take_documents(*staged);
  put_in_memory(world, *staged);
  settle_batch(world, *staged);
  return staged->applied.seq;
}

}  // namespace

void log_batch_failure(const BatchFailure& failure) {
  if (failure.not_stored) log_failure(*failure.not_stored, "op batch");
}

ApiError not_stored_error(BatchFailure failure) {
  ApiError error = std::move(*failure.not_stored);
  error.message = std::move(failure.text);
  return error;
}

std::string batch_not_stored_text(const ApiError& not_stored) {
  return fmt::format("batch not stored: {}", not_stored.message);
}

std::expected<std::uint64_t, std::string> apply_changes(LiveWorld& world, const SessionUser& user,
                                                        std::optional<std::string> batch, std::vector<Op> ops,
                                                        Origin origin, bool trusted) {
  auto applied = apply_batch(world, user, std::move(batch), std::move(ops), origin, trusted);
  if (!applied) {
    log_batch_failure(applied.error());
    return std::unexpected(std::move(applied.error().text));
  }
  return *applied;
}

std::expected<std::uint64_t, BatchFailure> apply_import_batch(LiveWorld& world, const SessionUser& user,
                                                              std::optional<std::string> batch, std::vector<Op> ops) {
  return try_batch(world, user, std::move(batch), std::move(ops), Origin::submit, true, {});
}

std::expected<std::uint64_t, BatchFailure> apply_batch(LiveWorld& world, const SessionUser& user,
                                                       std::optional<std::string> batch, std::vector<Op> ops,
                                                       Origin origin, bool trusted,
                                                       std::span<const std::string> dropped_entry_bodies) {
  return try_batch(world, user, std::move(batch), std::move(ops), origin, trusted, dropped_entry_bodies);
}

void apply_batch_group(LiveWorld& world, std::span<GroupedBatch> batches, Origin origin, bool trusted,
                       const std::function<void(std::size_t, const BatchFailure&)>& refused,
                       const std::function<void(std::size_t)>& judging) {
  if (batches.size() == 1) {
    if (judging) judging(0);
    GroupedBatch& only = batches.front();
    auto applied = apply_batch(world, *only.user, std::move(only.batch), std::move(only.ops), origin, trusted);
    if (!applied) refused(0, applied.error());
    return;
  }

  // Each batch ends up kept (staged and stored) or with its failure.
  struct Member {
    std::optional<StagedBatch> kept;
    std::optional<BatchFailure> failure;
  };
  std::vector<Member> members(batches.size());
  std::optional<Transaction> transaction;
  std::vector<std::size_t> in_transaction;  // the kept members, in order

  // The transaction is lost: its batches leave memory, latest first, and fail with `error`.
  auto fail_transaction = [&](const DbError& error) {
    if (transaction) (void)rollback(*transaction);
    transaction.reset();
    for (auto at = in_transaction.rbegin(); at != in_transaction.rend(); ++at) {
      Member& member = members[*at];
      if (member.kept->in_memory) take_out_of_memory(world, *member.kept);
      member.failure = not_stored(error, batches[*at].user->name);
      member.kept.reset();
    }
    in_transaction.clear();
  };

  for (std::size_t i = 0; i < batches.size(); ++i) {
    GroupedBatch& grouped = batches[i];
    Member& member = members[i];
    // The rules of each batch read the world as the batches before it left it.
    if (!in_transaction.empty() && !members[in_transaction.back()].kept->in_memory)
      put_in_memory(world, *members[in_transaction.back()].kept);
    if (judging) judging(i);
    auto staged = stage_batch(world, *grouped.user, std::move(grouped.batch), std::move(grouped.ops), origin, trusted);
    if (!staged) {
      member.failure = BatchFailure{std::move(staged.error())};
      continue;
    }
    if (!transaction) {
      auto begun = begin_transaction(world.db);
      if (!begun) {
        member.failure = not_stored(std::move(begun).error(), grouped.user->name);
        continue;
      }
      transaction.emplace(std::move(*begun));
    }
    // A batch whose statements fail is taken back alone; the others stay in the transaction.
    auto savepoint = begin_savepoint(world.db);
    if (!savepoint) {
      member.failure = not_stored(savepoint.error(), grouped.user->name);
      fail_transaction(savepoint.error());
      continue;
    }
    if (auto written = write_staged(world, *staged, {}); !written) {
      member.failure = not_stored(std::move(written).error(), grouped.user->name);
      if (auto back = roll_back_to(*savepoint); !back) fail_transaction(back.error());
      continue;
    }
    if (auto released = release(*savepoint); !released) {
      member.failure = not_stored(released.error(), grouped.user->name);
      fail_transaction(released.error());
      continue;
    }
    take_documents(*staged);
    member.kept.emplace(std::move(*staged));
    in_transaction.push_back(i);
  }
  if (transaction) {
    if (auto committed = commit(*transaction); !committed) fail_transaction(committed.error());
  }

  // Committed. The fan-out of each batch reads the world as that batch left it: the later
  // batches leave memory, then come back one at a time.
  for (std::size_t at = in_transaction.size(); at-- > 1;) {
    StagedBatch& kept = *members[in_transaction[at]].kept;
    if (kept.in_memory) take_out_of_memory(world, kept);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& member = members[i];
    if (member.failure) {
      log_batch_failure(*member.failure);
      refused(i, *member.failure);
      continue;
    }
    if (!member.kept->in_memory) put_in_memory(world, *member.kept);
    // Its fan-out is its user's time, as its judging was: `judging` is told of it too.
    if (judging) judging(i);
    settle_batch(world, *member.kept);
  }
}

}  // namespace kestu::server
