#pragma once
// The user a batch, a connection or a server-side action acts for.

#include <string>

#include "server/db/role.hpp"

namespace kestu::server {

struct SessionUser {
  std::string id;
  std::string name;
  Role role = Role::observer;

  bool operator==(const SessionUser&) const = default;
};

// assistant_gm and gm are GM-level: owner of everything, past every kind rule.
inline bool is_gm_level(Role role) { return role == Role::assistant_gm || role == Role::gm; }
inline bool is_gm_level(const SessionUser& user) { return is_gm_level(user.role); }

}  // namespace kestu::server
