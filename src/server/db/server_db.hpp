#pragma once
// The server database `server.sqlite`: its schema, the additive column migrations, and the
// statements of accounts, worlds, members and settings (their rows: server_records.hpp). The other tables' rows and
// statements live with the folders that use them (packs, snapshots, publish links, access
// keys, the token library). Every function takes the one connection, which the caller holds
// under the application state's server-database mutex for the whole call; none of them opens
// a transaction except the merge of an older single-world database, so the statements of the
// other multi-statement functions commit one by one.
//
// Session and invitation tokens are secrets: their tables keep the SHA-256 of the token
// (`token_digest`), and the statements take and compare digests. The cookie and the join
// link carry the token itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/api_error.hpp"
#include "server/db/server_records.hpp"
#include "server/db/sqlite.hpp"

namespace kestu::server {

// The compact JSON text of worlds.content: {"ruleset":…,"packs":{id:{"on":…,"browse":…,"take":…}}}
// with `ruleset` left out when absent; no content gives NULL (none).
std::optional<std::string> write_world_content(const std::optional<WorldContent>& content);
// Reads worlds.content; a refusal (400) carries the JSON reader's message.
ApiResult<WorldContent> read_world_content(std::string_view text);

// ---------------------------------------------------------------------------------------
// Opening

inline constexpr std::string_view server_db_file_name = "server.sqlite";

// SHA-256 of a session or invitation token as 64 lower-case hexadecimal digits: what the
// sessions and invites tables keep in place of the token.
std::string token_digest(std::string_view token);

// Opens (creating when missing) the server database file: WAL journal, foreign keys on,
// busy timeout 5000 ms, the schema batch and the additive columns of worlds.
DbResult<Database> open_server_db_file(const std::filesystem::path& file);

// The start-up step of the application state: opens <data>/server.sqlite and, only when
// that file did not exist before and <data>/worlds/default/world.sqlite does, merges the
// older single-world data into it as the world "default" and makes it the active world.
// Failures come back as the 500 answer of the database error.
ApiResult<Database> open_server_database(const std::filesystem::path& data_folder);

// The merge of an older single-world database, in one transaction: the world row, its
// users (admin exactly for the old role gm), invitations, login sessions (both keyed by
// the digests of their tokens) and memberships.
DbResult<void> import_legacy_world_db(Database& db, const std::filesystem::path& legacy_file, std::string_view world_id,
                                      std::string_view title, std::string_view system, std::int64_t created);

DbResult<std::int64_t> worlds_has_content_column(Database& db);
DbResult<std::int64_t> worlds_has_branch_of_column(Database& db);
DbResult<void> copy_legacy_members(Database& db, std::string_view world_id);
DbResult<void> detach_legacy_db(Database& db);

// ---------------------------------------------------------------------------------------
// Accounts

DbResult<std::optional<UserRow>> user_by_id(Database& db, std::string_view id);
DbResult<std::optional<UserRow>> user_by_name(Database& db, std::string_view name);
DbResult<std::int64_t> count_users(Database& db);
// By name without regard to ASCII case; the password hash is not carried.
DbResult<std::vector<UserRow>> list_users(Database& db);
DbResult<void> insert_user(Database& db, std::string_view id, std::string_view name, bool admin);
DbResult<void> set_password_hash(Database& db, std::string_view user_id, std::string_view hash);
// Invitations and sessions are keyed by `token_digest` of their token.
DbResult<void> insert_invite(Database& db, std::string_view token_digest, std::string_view user_id);
// The invitation's user, leaving the invitation in place; none when no invitation has that digest.
DbResult<std::optional<std::string>> invite_user(Database& db, std::string_view token_digest);
// The invitation's user, removing the invitation; none when no invitation has that digest.
DbResult<std::optional<std::string>> take_invite(Database& db, std::string_view token_digest);
DbResult<void> insert_session(Database& db, std::string_view token_digest, std::string_view user_id);
DbResult<std::optional<std::string>> session_user_id(Database& db, std::string_view token_digest);
DbResult<void> delete_session_row(Database& db, std::string_view token_digest);

// ---------------------------------------------------------------------------------------
// Worlds

DbResult<void> insert_world(Database& db, const WorldRow& world);
DbResult<std::optional<WorldRow>> world_by_id(Database& db, std::string_view id);
// Unarchived first; within each, the latest of last_played (or created) first.
DbResult<std::vector<WorldRow>> list_worlds(Database& db);
DbResult<void> touch_last_played(Database& db, std::string_view world_id);
// System, then title, then archived, each only when given.
DbResult<void> update_world_row(Database& db, std::string_view world_id, const std::optional<std::string>& title,
                                std::optional<bool> archived, const std::optional<std::string>& system);
DbResult<void> set_world_content(Database& db, std::string_view world_id, const WorldContent& content);
// Re-parents the world's branches onto `new_parent` (none: no parent), then deletes it.
DbResult<void> delete_world_row(Database& db, std::string_view world_id,
                                const std::optional<std::string>& new_parent);

// ---------------------------------------------------------------------------------------
// Members and settings

DbResult<std::optional<Role>> member_role(Database& db, std::string_view world_id, std::string_view user_id);
DbResult<std::vector<MemberRow>> world_members(Database& db, std::string_view world_id);
// A role adds or replaces the membership; none ends it.
DbResult<void> set_member_role(Database& db, std::string_view world_id, std::string_view user_id,
                               std::optional<Role> role);
DbResult<void> copy_members(Database& db, std::string_view source_world_id, std::string_view target_world_id);
DbResult<std::optional<std::string>> get_setting(Database& db, std::string_view key);
// A value stores it; none removes the key.
DbResult<void> set_setting(Database& db, std::string_view key, const std::optional<std::string>& value);

}  // namespace kestu::server
