#pragma once
// The steps of one operation inside a batch: create, move and delete, and update. Each
// either leaves its result in the batch's staged view and inverse list, or answers one
// refusal text that ends the whole batch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/world/document.hpp"
#include "server/world/ops.hpp"
#include "server/world/session_user.hpp"
#include "server/world/staged.hpp"

namespace kestu::server {

struct GameSystem;
struct SceneMoveCache;

using StepRefusal = std::string;
using StepResult = std::expected<void, StepRefusal>;

// What one operation step works with.
struct OpContext {
  StagedView& view;
  const SessionUser& user;
  bool trusted = false;       // counts as GM for the chat-message dice rule only
  std::vector<Op>& inverse;   // grows by the operations that undo each step
  const DocumentMap& docs;    // the running world as it was before the batch
  const ChildrenIndex& children;
  const SortedIds& settings;  // the setting documents among `docs`
  const GameSystem* system = nullptr;  // the running world's game system, when it has one
  SceneMoveCache* scene_moves = nullptr;  // what the running world keeps of its scenes for token moves
};

StepResult create_step(OpContext& context, const CreateOp& op);
StepResult delete_step(OpContext& context, const DeleteOp& op);
StepResult move_step(OpContext& context, const MoveOp& op);
StepResult update_step(OpContext& context, const UpdateOp& op);

// The structural parent rule of every kind.
StepResult check_parent_kind(const StagedView& view, const Document& doc);
// The lock on a player character waiting for the GM's approval and on what it carries.
StepResult check_approval_lock(const StagedView& view, Role role, const Document& doc);
// Kind rules that keep some data members in the GM's hands.
StepResult check_update_rules(const SessionUser& user, const Document& old_doc, const Document& new_doc);
bool player_may_change_combat(const StagedView& view, const SessionUser& user, const Document& combat,
                              const json::Value& patch);

// The character-builder flag at /flags/kestu/creation, when it is a text.
std::optional<std::string_view> creation_flag(const Document& doc);
bool is_script_macro(const Document& doc);

// The server's clock in whole milliseconds since 1970 (0 before it).
std::uint64_t now_millis();

// Whether a system setting of the world (as it was before the batch) holds true under `key`.
bool setting_enabled(const DocumentMap& docs, const SortedIds& settings, std::string_view key);

}  // namespace kestu::server
