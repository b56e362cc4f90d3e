#pragma once
// Each user's undo and redo history: the inverse of every applied batch, with the version
// each touched document had right after it so that a later replay can tell whether
// someone else has changed those documents since.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "server/world/ops.hpp"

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

struct UndoHistory {
  std::deque<UndoEntry> undo;  // oldest first, at most undo_limit
  std::deque<UndoEntry> redo;
};

}  // namespace kestu::server
