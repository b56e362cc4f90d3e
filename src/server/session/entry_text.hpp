#pragma once
// Replacing an entry's text from outside the co-editor (the AI tools do): the new HTML becomes
// the entry's reader text in one batch, and the stored co-edited text is dropped with it, so
// that the next editor starts from the new HTML instead of bringing back the old text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "server/world/live_world.hpp"
#include "server/world/session_user.hpp"

namespace kestu::server {

// Sets the entry's body to {format "html", html, no original} together with `patch` (further
// changes to its data; null or an empty object when there are none) as one update by `user`
// under `batch`, entering the user's undo history. Refused while anyone has the text open in
// the editor. Answers the batch's sequence number, or why nothing changed. Call with the
// running-world lock held.
std::expected<std::uint64_t, std::string> replace_entry_text(LiveWorld& world, const SessionUser& user,
                                                             std::optional<std::string> batch,
                                                             std::string_view entry, std::string html,
                                                             json::Value patch);

}  // namespace kestu::server
