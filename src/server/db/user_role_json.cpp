/*
 * Writes a user's id, name and role as one JSON object, in a fixed order, through the caller's
 * writer.
 */
#include "server/db/user_role_json.hpp"

#include "json/writer.hpp"

namespace kestu::server {

void write_user_role(json::Writer& writer, std::string_view id, std::string_view name, Role role) {
  writer.begin_object();
  writer.key("id");
  writer.string(id);
  writer.key("name");
  writer.string(name);
  writer.key("role");
  writer.string(role_wire_name(role));
  writer.end_object();
}

}  // namespace kestu::server
