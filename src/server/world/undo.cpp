/*
 * Keeps a user's undo and redo steps together with an index from document id to the version stamps
 * inside them. Steps enter through push_step and leave through take_last_step, clear_redo or the
 * undo limit, and the index is updated while the step sits in its deque, because it holds the
 * stamps' addresses. carry_own_versions follows the index to refresh expected versions after the
 * user's own batch.
 */
#include "server/world/undo.hpp"

#include <algorithm>
#include <utility>

namespace kestu::server {
namespace {

std::deque<UndoEntry>& steps_of(UndoHistory& history, StepList list) {
  // Casting const away is allowed here because the history passed in is not const.
  return const_cast<std::deque<UndoEntry>&>(steps_of(std::as_const(history), list));
}

void index_stamps(UndoHistory& history, UndoEntry& step) {
  for (VersionStamp& stamp : step.versions) {
    history.stamps_by_id.try_emplace(stamp.id).first->second.push_back(&stamp);
  }
}

void unindex_stamps(UndoHistory& history, UndoEntry& step) {
  for (VersionStamp& stamp : step.versions) {
    auto found = history.stamps_by_id.find(stamp.id);
    if (found == history.stamps_by_id.end()) continue;
    std::vector<VersionStamp*>& stamps = found->second;
    // The order of the pointers carries no meaning, so the last one fills the gap.
    if (auto at = std::find(stamps.begin(), stamps.end(), &stamp); at != stamps.end()) {
      *at = stamps.back();
      stamps.pop_back();
    }
    if (stamps.empty()) history.stamps_by_id.erase(found);
  }
}

}  // namespace

const std::deque<UndoEntry>& steps_of(const UndoHistory& history, StepList list) {
  return list == StepList::undo ? history.undo : history.redo;
}

void push_step(UndoHistory& history, StepList list, UndoEntry step) {
  std::deque<UndoEntry>& steps = steps_of(history, list);
  steps.push_back(std::move(step));
  index_stamps(history, steps.back());
  if (list != StepList::undo) return;
  while (steps.size() > undo_limit) {
    unindex_stamps(history, steps.front());
    steps.pop_front();
  }
}

UndoEntry take_last_step(UndoHistory& history, StepList list) {
  std::deque<UndoEntry>& steps = steps_of(history, list);
  unindex_stamps(history, steps.back());
  UndoEntry step = std::move(steps.back());
  steps.pop_back();
  return step;
}

void clear_redo(UndoHistory& history) {
  for (UndoEntry& step : history.redo) unindex_stamps(history, step);
  history.redo.clear();
}

void carry_own_versions(UndoHistory& history, std::span<const std::optional<std::uint64_t>> before,
                        const std::vector<VersionStamp>& after) {
  for (std::size_t i = 0; i < after.size(); ++i) {
    auto found = history.stamps_by_id.find(after[i].id);
    if (found == history.stamps_by_id.end()) continue;
    for (VersionStamp* stamp : found->second) {
      // With 5 before and 6 after, a stamp at 5 becomes 6 and one at 4 stays. None matches none,
      // which covers documents the batch created.
      if (stamp->version == before[i]) stamp->version = after[i].version;
    }
  }
}

}  // namespace kestu::server
