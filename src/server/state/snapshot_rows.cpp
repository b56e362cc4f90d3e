/*
 * Maps SnapshotRow to the snapshots table through a single column list, which the insert, both
 * selects and the reading of results share. Deletion alone needs no columns and spells out its
 * SQL. Each function runs one statement on the caller's connection and passes a database failure
 * back in its result.
 */
#include "server/state/snapshot_rows.hpp"

#include "platform/try.hpp"
#include "server/db/row_columns.hpp"

namespace kestu::server {

template <>
struct RowColumns<SnapshotRow> {
  static constexpr auto columns =
      std::make_tuple(column("id", &SnapshotRow::id), column("world_id", &SnapshotRow::world_id),
                      column("name", &SnapshotRow::name), column("reason", &SnapshotRow::reason),
                      column("created", &SnapshotRow::created), column("world_time", &SnapshotRow::world_time),
                      column("size", &SnapshotRow::size));
};

DbResult<void> insert_snapshot(Database& db, const SnapshotRow& snapshot) {
  static const std::string sql = insert_sql<SnapshotRow>("INSERT INTO snapshots");
  TRY(execute_with_row(db, sql, snapshot));
  return {};
}

DbResult<std::optional<SnapshotRow>> snapshot_by_id(Database& db, std::string_view id) {
  static const std::string sql = with_column_list<SnapshotRow>("SELECT {} FROM snapshots WHERE id = ?1");
  return query_optional(db, sql, read_row<SnapshotRow>, id);
}

DbResult<std::vector<SnapshotRow>> list_snapshots(Database& db, std::string_view world_id) {
  // The order decides more than display: thin_snapshots counts matching rows from the front and
  // deletes those past its limit, so with 5 kept the sixth newest of a reason goes.
  static const std::string sql =
      with_column_list<SnapshotRow>("SELECT {} FROM snapshots WHERE world_id = ?1 ORDER BY created DESC, rowid DESC");
  return query_list(db, sql, read_row<SnapshotRow>, world_id);
}

DbResult<void> delete_snapshot_row(Database& db, std::string_view id) {
  TRY(execute(db, "DELETE FROM snapshots WHERE id = ?1", id));
  return {};
}

}  // namespace kestu::server
