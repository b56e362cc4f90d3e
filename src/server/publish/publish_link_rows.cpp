/*
 * Stores and finds published links in the publish_links table, one function per SQL statement. The
 * insert, both selects and the row reader share a single column list, while rotation and deletion
 * name just the token. A failed statement comes back as the error of the DbResult, apart from the
 * ordinary case of no matching row.
 */
#include "server/publish/publish_link_rows.hpp"

#include "platform/try.hpp"
#include "server/db/row_columns.hpp"

namespace kestu::server {

// Ties each column to its member once, so a new column needs its entry here to be written and read
// back.
template <>
struct RowColumns<PublishLinkRow> {
  static constexpr auto columns =
      std::make_tuple(column("token", &PublishLinkRow::token), column("world_id", &PublishLinkRow::world_id),
                      column("label", &PublishLinkRow::label), column("reader", &PublishLinkRow::reader),
                      column("maps", &PublishLinkRow::maps), column("timelines", &PublishLinkRow::timelines),
                      column("graph", &PublishLinkRow::graph), column("created", &PublishLinkRow::created));
};

DbResult<void> insert_publish_link(Database& db, const PublishLinkRow& link) {
  static const std::string sql = insert_sql<PublishLinkRow>("INSERT INTO publish_links");
  TRY(execute_with_row(db, sql, link));
  return {};
}

// An unknown token gives an empty optional, not an error.
DbResult<std::optional<PublishLinkRow>> publish_link_by_token(Database& db, std::string_view token) {
  static const std::string sql = with_column_list<PublishLinkRow>("SELECT {} FROM publish_links WHERE token = ?1");
  return query_optional(db, sql, read_row<PublishLinkRow>, token);
}

DbResult<std::vector<PublishLinkRow>> publish_links_of_world(Database& db, std::string_view world_id) {
  // Links created in the same second keep a fixed order through rowid.
  static const std::string sql =
      with_column_list<PublishLinkRow>("SELECT {} FROM publish_links WHERE world_id = ?1 ORDER BY created, rowid");
  return query_list(db, sql, read_row<PublishLinkRow>, world_id);
}

DbResult<bool> rotate_publish_token(Database& db, std::string_view old_token, std::string_view new_token) {
  // The old token is ?1 and the new one ?2, although ?2 stands first in the statement.
  TRY(execute(db, "UPDATE publish_links SET token = ?2 WHERE token = ?1", old_token, new_token));
  // Counts the rows of the update just run, so no other statement may come between.
  return changes(db) > 0;
}

// Succeeds as well when no row has the token.
DbResult<void> delete_publish_link_row(Database& db, std::string_view token) {
  TRY(execute(db, "DELETE FROM publish_links WHERE token = ?1", token));
  return {};
}

}  // namespace kestu::server
