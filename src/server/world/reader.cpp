/*
 * Resolves a reader text to a user, testing "everyone" first so that no member's id can take its
 * place.
 */
#include "server/world/reader.hpp"

namespace kestu::server {

std::optional<SessionUser> choose_reader(std::span<const SessionUser> members, std::string_view reader) {
  if (reader == everyone_reader) return SessionUser{"", std::string(everyone_reader_name), Role::player};
  for (const SessionUser& member : members)
    if (member.id == reader) return member;
  return std::nullopt;
}

}  // namespace kestu::server
