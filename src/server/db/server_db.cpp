#include "server/db/server_db.hpp"

#include <openssl/evp.h>

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/try.hpp"
#include "server/core/named_logger.hpp"
#include "server/db/row_columns.hpp"
#include "server/db/world_content_record.hpp"

namespace kestu::server {

// worlds.content as its compact JSON text, NULL for no content.
DbResult<void> bind(Statement& statement, int index, const std::optional<WorldContent>& content) {
  // Qualified: std::bind, found through the optional's namespace, would take the call.
  return server::bind(statement, index, write_world_content(content));
}

// worlds.content: text that does not read is forgiven, and the world then has no content choices.
DbResult<void> read_column(Row row, int index, std::optional<WorldContent>& out) {
  auto text = TRY(optional_text_column(row, index));
  // Cleared first, so that NULL or unreadable text cannot leave an earlier value in `out`.
  out.reset();
  if (text) {
    // The reader's error is dropped on purpose: one bad content text would otherwise fail the
    // whole row, and with it every list that contains the world.
    if (auto content = read_world_content(*text)) out = std::move(*content);
  }
  return {};
}

// A stored role, read byte for byte.
DbResult<void> read_column(Row row, int index, Role& out) {
  // A text that names no role is not an error: the tests have 'owner' and 'GM' both read as
  // Role::player. Only a failure of text_column ends the read.
  out = role_from_stored(TRY(text_column(row, index)));
  return {};
}

// Each row type's columns, in the order its statements list and read them.
template <>
struct RowColumns<UserRow> {
  // The position in the tuple is also the index a read error reports, counted from 0: a bad admin
  // value is reported at index 2.
  static constexpr auto columns = std::make_tuple(column("id", &UserRow::id), column("name", &UserRow::name),
                                                  column("admin", &UserRow::admin), column("pw_hash", &UserRow::pw_hash));
};
template <>
struct RowColumns<WorldRow> {
  // The legacy world statement fills these columns by position, so a column added, removed or
  // moved here needs the same change in its VALUES list.
  static constexpr auto columns =
      std::make_tuple(column("id", &WorldRow::id), column("title", &WorldRow::title),
                      column("system", &WorldRow::system), column("created", &WorldRow::created),
                      column("last_played", &WorldRow::last_played), column("archived", &WorldRow::archived),
                      column("branch_of", &WorldRow::branch_of), column("content", &WorldRow::content));
};
// A world's members joined with their users' names.
template <>
struct RowColumns<MemberRow> {
  // The prefixes are the table aliases of the query in world_members; this description fits only a
  // statement that names users `u` and members `m`.
  static constexpr auto columns = std::make_tuple(column("u.id", &MemberRow::user_id),
                                                  column("u.name", &MemberRow::user_name), column("m.role", &MemberRow::role));
};

namespace {

// Runs at every open, so each statement has to be harmless on a file that already has the table.
// IF NOT EXISTS also means that an edit here never reaches an existing table: a new column needs
// its own ALTER step, as branch_of and content have. NOCASE on users.name makes uniqueness, lookup
// and sorting ignore ASCII case without the queries asking for it.
constexpr std::string_view schema_batch = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  admin INTEGER NOT NULL DEFAULT 0,
  pw_hash TEXT
);
CREATE TABLE IF NOT EXISTS invites (
  token TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS worlds (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  system TEXT NOT NULL,
  created INTEGER NOT NULL,
  last_played INTEGER,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
  world_id TEXT NOT NULL REFERENCES worlds(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  PRIMARY KEY (world_id, user_id)
);
CREATE TABLE IF NOT EXISTS packs (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  kind TEXT NOT NULL,
  system TEXT,
  world_id TEXT REFERENCES worlds(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  grp TEXT,
  entries INTEGER NOT NULL,
  players INTEGER NOT NULL,
  imported INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY,
  world_id TEXT NOT NULL REFERENCES worlds(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  reason TEXT NOT NULL,
  created INTEGER NOT NULL,
  world_time REAL,
  size INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS publish_links (
  token TEXT PRIMARY KEY,
  world_id TEXT NOT NULL REFERENCES worlds(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  reader TEXT NOT NULL,
  maps INTEGER NOT NULL,
  timelines INTEGER NOT NULL,
  graph INTEGER NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS access_keys (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL,
  last_used INTEGER
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS token_folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent TEXT
);
CREATE TABLE IF NOT EXISTS token_library (
  hash TEXT PRIMARY KEY,
  ext TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  folder TEXT,
  added INTEGER NOT NULL
);
)sql";

// The SQL function through which the legacy merge stores token digests.
constexpr const char* token_digest_function = "kestu_token_digest";

// Of the eight columns the first four are bound; last_played, branch_of and content become NULL
// and archived becomes 0.
const std::string& legacy_world_sql() {
  static const std::string sql =
      with_column_list<WorldRow>("INSERT INTO worlds ({}) VALUES (?1, ?2, ?3, ?4, NULL, 0, NULL, NULL)");
  return sql;
}

DbResult<std::int64_t> column_count(Database& db, std::string_view sql) {
  auto count = TRY(query_optional(db, sql, read_first_column<std::int64_t>));
  // COUNT(*) gives one row even for an empty table, so this answers only a query that yields no
  // row at all.
  if (!count) return std::unexpected(DbError{1, "Query returned no rows"});
  return *count;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

std::optional<std::string> write_world_content(const std::optional<WorldContent>& content) {
  // No content and empty content stay apart: nullopt is stored as NULL, while a default
  // WorldContent becomes {"packs":{}}.
  if (!content) return std::nullopt;
  return json::to_text(*content);
}

ApiResult<WorldContent> read_world_content(std::string_view text) { return TRY(json::read_text<WorldContent>(text)); }

// ---------------------------------------------------------------------------------------
// Opening

std::string token_digest(std::string_view token) {
  // The buffer has room for the largest digest OpenSSL can give; `length` receives the real size,
  // 32 bytes for SHA-256, which makes 64 digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  // The zero padding keeps two digits for each byte: 10 becomes "0a". Without it the text would
  // vary in length and two different digests could read the same.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

DbResult<std::int64_t> worlds_has_content_column(Database& db) {
  return column_count(db, "SELECT COUNT(*) FROM pragma_table_info('worlds') WHERE name = 'content'");
}

DbResult<std::int64_t> worlds_has_branch_of_column(Database& db) {
  return column_count(db, "SELECT COUNT(*) FROM pragma_table_info('worlds') WHERE name = 'branch_of'");
}

// The order matters. The tables must exist before a column can be added, and branch_of is added
// before content so that a new file gets its columns in a fixed order. The digest function belongs
// to the connection and not to the file, so it is registered at every open, ready for the merge.
DbResult<Database> open_server_db_file(const std::filesystem::path& file) {
  Database db = TRY(open_database(file, OpenOptions{.create = true, .read_only = false, .busy_timeout_ms = 5000}));
  TRY(execute_batch(db, "PRAGMA journal_mode = WAL"));
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
  // set here at each open; without it the ON DELETE CASCADE clauses would do nothing.
  TRY(execute_batch(db, "PRAGMA foreign_keys = ON"));
  TRY(add_text_function(db, token_digest_function, token_digest));
  TRY(execute_batch(db, schema_batch));
  // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a duplicate name, so the column is
  // looked for first.
  if (TRY(worlds_has_branch_of_column(db)) < 1) TRY(execute_batch(db, "ALTER TABLE worlds ADD COLUMN branch_of TEXT"));
  if (TRY(worlds_has_content_column(db)) < 1) TRY(execute_batch(db, "ALTER TABLE worlds ADD COLUMN content TEXT"));
  return db;
}

// Needs the old file attached as `legacy`, and the world and its users already inserted, since
// members refers to both. Every old user becomes a member with the old role text unchanged.
DbResult<void> copy_legacy_members(Database& db, std::string_view world_id) {
  TRY(execute(db, "INSERT INTO members (world_id, user_id, role) SELECT ?1, id, role FROM legacy.users", world_id));
  return {};
}

DbResult<void> detach_legacy_db(Database& db) {
  TRY(execute(db, "DETACH DATABASE legacy"));
  return {};
}

namespace {

// Fills the tables in the order the foreign keys ask for: the world and the users first, then the
// invites, sessions and members that refer to them. Expects the old file attached as `legacy` and
// the caller's transaction open, because a failure halfway leaves the undoing to the caller.
DbResult<void> merge_attached_legacy(Database& db, std::string_view world_id, std::string_view title,
                                     std::string_view system, std::int64_t created) {
  TRY(execute(db, legacy_world_sql(), world_id, title, system, created));
  // The old tables kept tokens in clear; here they are keyed by their digests, so the links
  // and cookies handed out before still work.
  TRY(execute_batch(db,
                    "INSERT INTO users (id, name, admin, pw_hash) SELECT id, name, role = 'gm', pw_hash FROM "
                    "legacy.users;\n"
                    "INSERT INTO invites SELECT kestu_token_digest(token), user_id, created FROM legacy.invites;\n"
                    "INSERT INTO sessions SELECT kestu_token_digest(token), user_id, created FROM legacy.sessions;"));
  TRY(copy_legacy_members(db, world_id));
  return {};
}

}  // namespace

DbResult<void> import_legacy_world_db(Database& db, const std::filesystem::path& legacy_file, std::string_view world_id,
                                      std::string_view title, std::string_view system, std::int64_t created) {
  Transaction transaction = TRY(begin_transaction(db));
  TRY(execute(db, "ATTACH DATABASE ?1 AS legacy", legacy_file.string()));
  // The result is kept instead of passed through TRY, because a failure still has to roll back and
  // detach. A failed commit goes the same way.
  auto merged = merge_attached_legacy(db, world_id, title, system, created);
  if (merged) merged = commit(transaction);
  if (!merged) {
    // Roll back first: the old database can only be let go once no transaction uses it.
    (void)rollback(transaction);
    (void)detach_legacy_db(db);
    // The results of the two clean-up calls are ignored so that the caller gets the error that
    // stopped the merge.
    return merged;
  }
  return detach_legacy_db(db);
}

ApiResult<Database> open_server_database(const std::filesystem::path& data_folder) {
  auto file = data_folder / server_db_file_name;
  std::error_code error;
  // Must be asked before the open below, which creates the file and would make the answer true
  // every time.
  bool existed = std::filesystem::exists(file, error);
  auto db = TRY(open_server_db_file(file));
  auto legacy_file = data_folder / "worlds" / "default" / "world.sqlite";
  if (!existed && std::filesystem::exists(legacy_file, error)) {
    TRY(import_legacy_world_db(db, legacy_file, "default", "Default World", "generic", unix_now()));
    TRY(set_setting(db, "active_world", std::string("default")));
    named_logger("kestu_server")->info("migrated single-world data into server.sqlite");
  }
  return db;
}

// ---------------------------------------------------------------------------------------
// Accounts

DbResult<std::optional<UserRow>> user_by_id(Database& db, std::string_view id) {
  static const std::string sql = with_column_list<UserRow>("SELECT {} FROM users WHERE id = ?1");
  return query_optional(db, sql, read_row<UserRow>, id);
}

// The comparison uses the column's NOCASE collation: "GAMEMASTER" finds "Gamemaster", but "émile"
// does not find "Émile".
DbResult<std::optional<UserRow>> user_by_name(Database& db, std::string_view name) {
  static const std::string sql = with_column_list<UserRow>("SELECT {} FROM users WHERE name = ?1");
  return query_optional(db, sql, read_row<UserRow>, name);
}

DbResult<std::int64_t> count_users(Database& db) { return column_count(db, "SELECT COUNT(*) FROM users"); }

DbResult<std::vector<UserRow>> list_users(Database& db) {
  static const std::string sql = with_column_list<UserRow>("SELECT {} FROM users ORDER BY name");
  auto users = TRY(query_list(db, sql, read_row<UserRow>));
  // The shared column description reads pw_hash too, so it is cleared here before the list leaves.
  for (auto& user : users) user.pw_hash.reset();
  return users;
}

// pw_hash is not listed and so starts as NULL until set_password_hash fills it. A name that
// differs only in ASCII case from a stored one fails the UNIQUE constraint.
DbResult<void> insert_user(Database& db, std::string_view id, std::string_view name, bool admin) {
  TRY(execute(db, "INSERT INTO users (id, name, admin) VALUES (?1, ?2, ?3)", id, name, admin));
  return {};
}

// An unknown user id matches no row and still counts as success; this holds for the other plain
// updates and deletes here too.
DbResult<void> set_password_hash(Database& db, std::string_view user_id, std::string_view hash) {
  TRY(execute(db, "UPDATE users SET pw_hash = ?1 WHERE id = ?2", hash, user_id));
  return {};
}

// The parameter hides the function of the same name: the caller has already hashed the token, and
// the text is stored as given. The user must exist, or the foreign key refuses the row.
DbResult<void> insert_invite(Database& db, std::string_view token_digest, std::string_view user_id) {
  TRY(execute(db, "INSERT INTO invites (token, user_id, created) VALUES (?1, ?2, ?3)", token_digest, user_id,
              unix_now()));
  return {};
}

DbResult<std::optional<std::string>> invite_user(Database& db, std::string_view token_digest) {
  return query_optional(db, "SELECT user_id FROM invites WHERE token = ?1", read_first_column<std::string>, token_digest);
}

DbResult<std::optional<std::string>> take_invite(Database& db, std::string_view token_digest) {
  // The user is read before the row goes, since the deletion takes the only record of it; an
  // unknown digest returns early and deletes nothing.
  auto user_id = TRY(invite_user(db, token_digest));
  if (!user_id) return std::optional<std::string>{};
  TRY(execute(db, "DELETE FROM invites WHERE token = ?1", token_digest));
  return user_id;
}

DbResult<void> insert_session(Database& db, std::string_view token_digest, std::string_view user_id) {
  TRY(execute(db, "INSERT INTO sessions (token, user_id, created) VALUES (?1, ?2, ?3)", token_digest, user_id,
              unix_now()));
  return {};
}

DbResult<std::optional<std::string>> session_user_id(Database& db, std::string_view token_digest) {
  return query_optional(db, "SELECT user_id FROM sessions WHERE token = ?1", read_first_column<std::string>, token_digest);
}

DbResult<void> delete_session_row(Database& db, std::string_view token_digest) {
  TRY(execute(db, "DELETE FROM sessions WHERE token = ?1", token_digest));
  return {};
}

// ---------------------------------------------------------------------------------------
// Worlds

DbResult<void> insert_world(Database& db, const WorldRow& world) {
  static const std::string sql = insert_sql<WorldRow>("INSERT INTO worlds");
  TRY(execute_with_row(db, sql, world));
  return {};
}

DbResult<std::optional<WorldRow>> world_by_id(Database& db, std::string_view id) {
  static const std::string sql = with_column_list<WorldRow>("SELECT {} FROM worlds WHERE id = ?1");
  return query_optional(db, sql, read_row<WorldRow>, id);
}

DbResult<std::vector<WorldRow>> list_worlds(Database& db) {
  // archived is 0 or 1, so ascending order puts the open worlds first. A world never played sorts
  // by its creation: created 200 with no play comes before one last played at 150.
  static const std::string sql =
      with_column_list<WorldRow>("SELECT {} FROM worlds ORDER BY archived, COALESCE(last_played, created) DESC");
  return query_list(db, sql, read_row<WorldRow>);
}

DbResult<void> touch_last_played(Database& db, std::string_view world_id) {
  TRY(execute(db, "UPDATE worlds SET last_played = ?1 WHERE id = ?2", unix_now(), world_id));
  return {};
}

DbResult<void> update_world_row(Database& db, std::string_view world_id, const std::optional<std::string>& title,
                                std::optional<bool> archived, const std::optional<std::string>& system) {
  // The optionals are tested for presence, not for their value, so archived = false is still
  // written. A failure skips the statements after it, while those before it remain unless the
  // caller has a transaction open.
  if (system) TRY(execute(db, "UPDATE worlds SET system = ?1 WHERE id = ?2", *system, world_id));
  if (title) TRY(execute(db, "UPDATE worlds SET title = ?1 WHERE id = ?2", *title, world_id));
  if (archived) TRY(execute(db, "UPDATE worlds SET archived = ?1 WHERE id = ?2", *archived, world_id));
  return {};
}

DbResult<void> set_world_content(Database& db, std::string_view world_id, const WorldContent& content) {
  TRY(execute(db, "UPDATE worlds SET content = ?1 WHERE id = ?2", write_world_content(content), world_id));
  return {};
}

DbResult<void> delete_world_row(Database& db, std::string_view world_id,
                                const std::optional<std::string>& new_parent) {
  // branch_of has no foreign key, so without this step the branches would go on naming the deleted
  // world. A missing new_parent is bound as NULL. Members, snapshots, publish links and the
  // world's packs need no statement, as their foreign keys cascade.
  TRY(execute(db, "UPDATE worlds SET branch_of = ?1 WHERE branch_of = ?2", new_parent, world_id));
  TRY(execute(db, "DELETE FROM worlds WHERE id = ?1", world_id));
  return {};
}

// ---------------------------------------------------------------------------------------
// Members and settings

DbResult<std::optional<Role>> member_role(Database& db, std::string_view world_id, std::string_view user_id) {
  // Absence has two levels: an error means the query failed, an empty optional inside a good
  // result means the user is no member of the world.
  return query_optional(db, "SELECT role FROM members WHERE world_id = ?1 AND user_id = ?2",
                        read_first_column<Role>, world_id, user_id);
}

DbResult<std::vector<MemberRow>> world_members(Database& db, std::string_view world_id) {
  static const std::string sql = with_column_list<MemberRow>(
      "SELECT {} FROM members m JOIN users u ON u.id = m.user_id WHERE m.world_id = ?1 ORDER BY u.name");
  return query_list(db, sql, read_row<MemberRow>, world_id);
}

DbResult<void> set_member_role(Database& db, std::string_view world_id, std::string_view user_id,
                               std::optional<Role> role) {
  if (role) {
    // The conflict clause turns a second insert for the same pair into an update, so a pair keeps
    // one row. An unknown world or user is refused by the foreign keys.
    TRY(execute(db,
                "INSERT INTO members (world_id, user_id, role) VALUES (?1, ?2, ?3) ON CONFLICT(world_id, user_id) DO "
                "UPDATE SET role = ?3",
                world_id, user_id, role_wire_name(*role)));
  } else {
    TRY(execute(db, "DELETE FROM members WHERE world_id = ?1 AND user_id = ?2", world_id, user_id));
  }
  return {};
}

DbResult<void> copy_members(Database& db, std::string_view source_world_id, std::string_view target_world_id) {
  // Note that ?2 is the target and ?1 the source. A user in both worlds takes the source's role;
  // members found only in the target stay.
  TRY(execute(db,
              "INSERT OR REPLACE INTO members (world_id, user_id, role) SELECT ?2, user_id, role FROM members WHERE "
              "world_id = ?1",
              source_world_id, target_world_id));
  return {};
}

DbResult<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
  return query_optional(db, "SELECT value FROM settings WHERE key = ?1", read_first_column<std::string>, key);
}

DbResult<void> set_setting(Database& db, std::string_view key, const std::optional<std::string>& value) {
  // Only nullopt removes the key; an empty string is a value and is stored.
  if (value) {
    TRY(execute(db, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                key, *value));
  } else {
    TRY(execute(db, "DELETE FROM settings WHERE key = ?1", key));
  }
  return {};
}

}  // namespace kestu::server
