#pragma once
// The rows of the server database's accounts, worlds and members: plain records, kept apart
// from the statements (server_db.hpp) so that the many headers that hold a row by value do
// not pull in the database layer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "server/db/role.hpp"

namespace kestu::server {

struct UserRow {
  std::string id;
  std::string name;
  bool admin = false;
  std::optional<std::string> pw_hash{};
};

struct MemberRow {
  std::string user_id;
  std::string user_name;
  Role role = Role::player;
};

struct PackChoice {
  bool on = false;
  bool browse = false;
  bool take = false;
};

// A world's content choices, stored as JSON text in worlds.content.
struct WorldContent {
  std::optional<std::string> ruleset;
  std::map<std::string, PackChoice> packs;  // ordered by pack id bytes
};

struct WorldRow {
  std::string id;
  std::string title;
  std::string system;
  std::int64_t created = 0;
  std::optional<std::int64_t> last_played{};
  bool archived = false;
  std::optional<std::string> branch_of{};
  std::optional<WorldContent> content{};
};

}  // namespace kestu::server
