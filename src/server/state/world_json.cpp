#include "server/state/world_json.hpp"

#include "platform/try.hpp"
#include "server/db/server_db.hpp"
#include "server/db/user_role_json.hpp"
#include "server/systems/world_content.hpp"

namespace kestu::server {

void write_world_members(json::Writer& writer, const WorldRow& world) {
  writer.key("id");
  writer.string(world.id);
  writer.key("title");
  writer.string(world.title);
  writer.key("system");
  writer.string(world.system);
  writer.key("created");
  writer.i64(world.created);
  writer.key("last_played");
  writer.i64_or_null(world.last_played);
  writer.key("archived");
  writer.boolean(world.archived);
  writer.key("branch_of");
  writer.string_or_null(world.branch_of);
  if (world.content) write_content_member(writer, *world.content);
}

void write_world_row(json::Writer& writer, const WorldRow& world) {
  writer.begin_object();
  write_world_members(writer, world);
  writer.end_object();
}

std::string world_row_text(const WorldRow& world) {
  std::string out;
  json::Writer writer{out};
  write_world_row(writer, world);
  return out;
}

std::string member_list_text(const std::vector<MemberRow>& members) {
  std::string out;
  json::Writer writer{out};
  writer.begin_array();
  for (const auto& member : members) write_user_role(writer, member.user_id, member.user_name, member.role);
  writer.end_array();
  return out;
}

ApiResult<std::string> read_member_list_text(Database& db, std::string_view world_id) {
  auto members = TRY(world_members(db, world_id));
  return member_list_text(members);
}

}  // namespace kestu::server
