#pragma once
// The client messages undo and redo: replay the most recent step of the user's own history
// as the user, unless someone else has changed its documents since.

#include <expected>
#include <string>

#include "server/world/live_world.hpp"

namespace kestu::server {

// Takes the last step of the user's undo list (`undo`) or redo list and applies its reversing
// operations under the user's permissions; the op engine records the step's own reversal on
// the other list and fans the batch out. The failure text goes to the asking connection.
// A step refused by the rules or by a conflict is dropped; a step the world database failed
// to store stays where it was, so the user can try again.
std::expected<void, std::string> undo_redo(LiveWorld& world, const SessionUser& user, bool undo);

}  // namespace kestu::server
