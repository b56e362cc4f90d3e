/*
 * Converts a role to its text and back; both functions must keep the same spellings, or a written
 * role reads back as player.
 */
#include "server/db/role.hpp"

namespace kestu::server {

std::string_view role_wire_name(Role role) {
  switch (role) {
    case Role::observer: return "observer";
    case Role::player: return "player";
    case Role::assistant_gm: return "assistant_gm";
    case Role::gm: return "gm";
  }
  // Reached only by a value outside the enumerators.
  return "player";
}

Role role_from_stored(std::string_view text) {
  if (text == "observer") return Role::observer;
  if (text == "assistant_gm") return Role::assistant_gm;
  if (text == "gm") return Role::gm;
  return Role::player;
}

}  // namespace kestu::server
