#include "server/live/undo_redo.hpp"

#include <string_view>
#include <utility>

#include "server/world/apply.hpp"
#include "server/world/token_moves.hpp"

namespace kestu::server {
namespace {

std::string nothing_to(std::string_view word) { return "nothing to " + std::string(word); }

std::string changed_since(std::string_view word) {
  return "can't " + std::string(word) + ": something was changed by someone else since";
}

// Every document of the step is as the step's batch (or the user's own later steps) left it:
// present at the expected version, or absent when none is expected.
bool unchanged_since(const LiveWorld& world, const UndoEntry& step) {
  for (const VersionStamp& stamp : step.versions) {
    const Document* doc = find_doc(world, stamp.id);
    if (doc ? stamp.version != doc->version : stamp.version.has_value()) return false;
  }
  return true;
}

std::uint64_t current_version(const LiveWorld& world, std::string_view id) {
  const Document* doc = find_doc(world, id);
  return doc ? doc->version : 0;
}

}  // namespace

std::expected<void, std::string> undo_redo(LiveWorld& world, const SessionUser& user, bool undo) {
  const std::string_view word = undo ? "undo" : "redo";
  UndoHistory& history = world.history[user.id];
  const StepList list = undo ? StepList::undo : StepList::redo;
  if (steps_of(history, list).empty()) return std::unexpected(nothing_to(word));

  UndoEntry step = take_last_step(history, list);
  if (!unchanged_since(world, step)) return std::unexpected(changed_since(word));

  std::vector<Op> ops = step.ops;
  for (Op& op : ops) {
    std::visit(
        [&](auto& operation) {
          using T = std::decay_t<decltype(operation)>;
          if constexpr (!std::is_same_v<T, CreateOp>) operation.base_version = current_version(world, operation.id);
        },
        op);
  }
  auto applied = apply_batch(world, user, std::nullopt, std::move(ops), undo ? Origin::undo : Origin::redo, false);
  if (applied) return {};
  log_batch_failure(applied.error());
  // Nothing changed. A write that failed, or the GM's pause (which refuses moving a token
  // back only until the game runs again), keeps the step for another try; any other refusal
  // would stand in front of the older steps for good, so that step is dropped. The history
  // may have been looked up again by the op engine, so find the list afresh.
  if (applied.error().not_stored || applied.error().text == game_paused_text) {
    push_step(world.history[user.id], list, std::move(step));
  }
  return std::unexpected(std::move(applied.error().text));
}

}  // namespace kestu::server
