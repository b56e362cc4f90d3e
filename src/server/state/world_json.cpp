/*
 * Turns world rows and member lists into JSON. One field table for WorldRow drives the bare
 * members, the whole object and its text, so a change to the table reaches all three; member lists
 * are built entry by entry through the shared user-role writer.
 */
#include "server/state/world_json.hpp"

#include "json/record.hpp"
#include "platform/try.hpp"
#include "server/db/server_db.hpp"
#include "server/db/user_role_json.hpp"
#include "server/db/world_content_record.hpp"

// A world as every answer shows it: absent values as null, `content` only when the world has
// made its content choices.
namespace kestu::json {
KESTU_JSON_RECORD(kestu::server::WorldRow, "WorldRow", field("id", &T::id), field("title", &T::title),
                  field("system", &T::system), field("created", &T::created), field("last_played", &T::last_played),
                  field("archived", &T::archived), field("branch_of", &T::branch_of),
                  field("content", &T::content, omit_when_empty));
}  // namespace kestu::json

namespace kestu::server {

void write_world_members(json::Writer& writer, const WorldRow& world) { json::write_members(writer, world); }

void write_world_row(json::Writer& writer, const WorldRow& world) { json::write(writer, world); }

std::string world_row_text(const WorldRow& world) { return json::to_text(world); }

std::string member_list_text(const std::vector<MemberRow>& members) {
  std::string out;
  // The writer appends into `out`, so the text is complete only after end_array; with no members
  // the loop adds nothing and the array stays empty.
  json::Writer writer{out};
  writer.begin_array();
  for (const auto& member : members) write_user_role(writer, member.user_id, member.user_name, member.role);
  writer.end_array();
  return out;
}

ApiResult<std::string> read_member_list_text(Database& db, std::string_view world_id) {
  // A failed read leaves here with its error, so a caller can tell it from an empty list.
  auto members = TRY(world_members(db, world_id));
  return member_list_text(members);
}

}  // namespace kestu::server
