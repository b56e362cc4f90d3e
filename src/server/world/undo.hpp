#pragma once
// Each user's undo and redo history: the inverse of every applied batch, with the version
// each touched document had right after it so that a later replay can tell whether
// someone else has changed those documents since.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/world/ops.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

// Where a batch comes from; decides only what it leaves in the user's history.
enum class Origin : std::uint8_t {
  submit = 0,
  undo = 1,
  redo = 2,
  body_snapshot = 3,
  seen = 4,
  transfer = 5,
  share_code = 6,
};

inline constexpr std::size_t undo_limit = 100;

struct VersionStamp {
  std::string id;
  std::optional<std::uint64_t> version;  // none: the batch removed the document
};

struct UndoEntry {
  std::vector<Op> ops;  // first undoes the batch's last operation
  std::vector<VersionStamp> versions;
};

// Read the lists freely; change them only through the functions below, which keep the index
// of stamps in step. A deque never moves its elements and a step's stamps stay in their
// vector while the step is kept, so the index points at them directly.
struct UndoHistory {
  std::deque<UndoEntry> undo;  // oldest first, at most undo_limit
  std::deque<UndoEntry> redo;
  // Every kept step's stamp by its document id, so that carrying a batch's versions looks
  // only at the documents the batch touched.
  std::unordered_map<std::string, std::vector<VersionStamp*>, IdHash, std::equal_to<>> stamps_by_id;

  UndoHistory() = default;
  UndoHistory(UndoHistory&&) = default;
  UndoHistory& operator=(UndoHistory&&) = default;
  UndoHistory(const UndoHistory&) = delete;  // the index would point into the original
  UndoHistory& operator=(const UndoHistory&) = delete;
};

enum class StepList : std::uint8_t { undo, redo };

const std::deque<UndoEntry>& steps_of(const UndoHistory& history, StepList list);

// Adds a step at the end of a list; the undo list then forgets its oldest steps past undo_limit.
void push_step(UndoHistory& history, StepList list, UndoEntry step);
// Takes the last step off a list that is not empty.
UndoEntry take_last_step(UndoHistory& history, StepList list);
void clear_redo(UndoHistory& history);

// The user's own batch moved the documents of `after` from the versions in `before` (same
// order; none: absent) to theirs. A kept step that expected a document as this batch found
// it now expects it as the batch left it, so that one's own later changes, undos and redos
// never count as someone else's change. A step whose expectation was already stale stays
// stale.
void carry_own_versions(UndoHistory& history, std::span<const std::optional<std::uint64_t>> before,
                        const std::vector<VersionStamp>& after);

}  // namespace kestu::server
