#pragma once
// A user record as every answer that lists users or members writes it.

#include <string_view>

#include "server/db/role.hpp"

namespace kestu::json {
struct Writer;
}

namespace kestu::server {

// {"id","name","role"} in this order, the role by its wire name.
void write_user_role(json::Writer& writer, std::string_view id, std::string_view name, Role role);

}  // namespace kestu::server
