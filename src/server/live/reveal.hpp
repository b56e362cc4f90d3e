#pragma once
// Entries the GM marked to be revealed when seen: a player whose client reports a token
// linked to such an entry is given observer access to it.

#include <cstdint>
#include <string>
#include <vector>

#include "server/world/live_world.hpp"

namespace kestu::server {

// The session's `seen` message; runs with the running-world lock held. Grants happen in one
// batch by the built-in reveal user, and the GMs are told who saw what. Reports nothing back.
void reveal_when_seen(LiveWorld& world, std::uint64_t session_id, const std::vector<std::string>& token_ids);

}  // namespace kestu::server
