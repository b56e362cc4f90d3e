/*
 * Runs one SQL statement per function on the access_keys table and passes database errors back to
 * the caller. Queries for whole records take their column list from the RowColumns tuple and read
 * rows through it, while the name listing reads its two columns by position. Rows are matched by
 * digest, id or user; the key text itself is not handled here.
 */
#include "server/mcp/access_key_rows.hpp"

#include <utility>

#include "platform/try.hpp"
#include "server/db/row_columns.hpp"

namespace kestu::server {

// The digest column is written beside these and never read into the record.
template <>
struct RowColumns<AccessKey> {
  static constexpr auto columns =
      std::make_tuple(column("id", &AccessKey::id), column("user_id", &AccessKey::user_id),
                      column("name", &AccessKey::name), column("created", &AccessKey::created),
                      column("last_used", &AccessKey::last_used));
};

// Stores NULL for last_used whatever the record holds, so a new key counts as unused. A digest
// already in the table breaks its UNIQUE constraint and comes back as an error.
DbResult<void> insert_access_key(Database& db, const AccessKey& key, std::string_view hash) {
  TRY(execute(db,
              "INSERT INTO access_keys (id, user_id, name, hash, created, last_used) VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
              key.id, key.user_id, key.name, hash, key.created));
  return {};
}

DbResult<std::optional<AccessKey>> access_key_row_by_hash(Database& db, std::string_view hash) {
  static const std::string sql = with_column_list<AccessKey>("SELECT {} FROM access_keys WHERE hash = ?1");
  return query_optional(db, sql, read_row<AccessKey>, hash);
}

// An id without a row changes nothing and still succeeds.
DbResult<void> mark_access_key_used(Database& db, std::string_view key_id, std::int64_t now) {
  TRY(execute(db, "UPDATE access_keys SET last_used = ?2 WHERE id = ?1", key_id, now));
  return {};
}

DbResult<std::vector<AccessKey>> list_access_keys(Database& db, std::string_view user_id) {
  // The rowid settles the order of keys with equal created values.
  static const std::string sql =
      with_column_list<AccessKey>("SELECT {} FROM access_keys WHERE user_id = ?1 ORDER BY created, rowid");
  return query_list(db, sql, read_row<AccessKey>, user_id);
}

DbResult<std::unordered_map<std::string, std::string>> list_key_names(Database& db) {
  auto read_pair = [](Row row) -> DbResult<std::pair<std::string, std::string>> {
    return std::pair{TRY(text_column(row, 0)), TRY(text_column(row, 1))};
  };
  auto pairs = TRY(query_list(db, "SELECT id, name FROM access_keys", read_pair));
  std::unordered_map<std::string, std::string> names;
  for (auto& [id, name] : pairs) names.insert_or_assign(std::move(id), std::move(name));
  return names;
}

DbResult<bool> delete_access_key(Database& db, std::string_view key_id, std::string_view user_id) {
  // Another user's key changes 0 rows, just as a missing one does, so both give false.
  return TRY(execute(db, "DELETE FROM access_keys WHERE id = ?1 AND user_id = ?2", key_id, user_id)) > 0;
}

}  // namespace kestu::server
