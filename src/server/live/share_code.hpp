#pragma once
// Passing on decoding progress: a reader raises what chosen players have decoded of a coded
// block to their own progress.

#include <expected>
#include <string>
#include <vector>

#include "server/world/live_world.hpp"

namespace kestu::server {

// The session's `share_code` message; runs with the running-world lock held. `with` empty
// means every player or observer who qualifies. Answers the refusal text, with nothing changed.
std::expected<void, std::string> share_code(LiveWorld& world, const SessionUser& user, std::optional<std::string> batch,
                                            const std::string& entry_id, const std::string& block,
                                            const std::vector<std::string>& with);

}  // namespace kestu::server
