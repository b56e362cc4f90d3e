#pragma once
// A member's role in a world: small enough for every header that names one.

#include <string_view>

namespace kestu::server {

// A member's role in a world, lowest first. assistant_gm and gm count as GM in the op
// engine's rules; the GM gate lets only gm pass.
enum class Role { observer, player, assistant_gm, gm };

// "observer", "player", "assistant_gm", "gm".
std::string_view role_wire_name(Role role);
// Stored role text read byte for byte; every text but the three others reads as player.
Role role_from_stored(std::string_view text);

}  // namespace kestu::server
