#pragma once
// The JSON forms of a world and of its members that every answer carrying them uses.

#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "server/core/api_error.hpp"
#include "server/db/server_records.hpp"
#include "server/db/sqlite.hpp"

namespace kestu::server {

// The members of one world object (into an object the caller has opened).
void write_world_members(json::Writer& writer, const WorldRow& world);

// One world object: id, title, system, created, last_played, archived, branch_of, then
// content only when the world has content choices.
void write_world_row(json::Writer& writer, const WorldRow& world);
std::string world_row_text(const WorldRow& world);

// [{"id","name","role"}…] in the given order.
std::string member_list_text(const std::vector<MemberRow>& members);
// The member list of one world, read from the server database.
ApiResult<std::string> read_member_list_text(Database& db, std::string_view world_id);

}  // namespace kestu::server
