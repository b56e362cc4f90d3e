/*
 * Builds and runs the SQL for the packs table. RowColumns<PackRow> lists the columns once, and the
 * insert, the select lists and row reading all draw on it.
 */
#include "server/systems/pack_rows.hpp"

#include "platform/try.hpp"
#include "server/db/row_columns.hpp"

namespace kestu::server {

template <>
struct RowColumns<PackRow> {
  // The order sets the placeholder numbers upsert_pack writes out by hand: id is ?1, label ?2,
  // imported ?10.
  static constexpr auto columns =
      std::make_tuple(column("id", &PackRow::id), column("label", &PackRow::label), column("kind", &PackRow::kind),
                      column("system", &PackRow::system), column("world_id", &PackRow::world_id),
                      column("source", &PackRow::source), column("grp", &PackRow::grp),
                      column("entries", &PackRow::entries), column("players", &PackRow::players),
                      column("imported", &PackRow::imported));
};

DbResult<void> upsert_pack(Database& db, const PackRow& pack) {
  // id is the conflict key, so the update leaves it alone.
  static const std::string sql = insert_sql<PackRow>(
      "INSERT INTO packs",
      " ON CONFLICT(id) DO UPDATE SET "
      "label = ?2, kind = ?3, system = ?4, world_id = ?5, source = ?6, grp = ?7, entries = ?8, players = ?9, "
      "imported = ?10");
  TRY(execute_with_row(db, sql, pack));
  return {};
}

DbResult<std::optional<PackRow>> pack_by_id(Database& db, std::string_view id) {
  static const std::string sql = with_column_list<PackRow>("SELECT {} FROM packs WHERE id = ?1");
  return query_optional(db, sql, read_row<PackRow>, id);
}

DbResult<std::vector<PackRow>> list_packs(Database& db) {
  // COALESCE sorts a null group together with an empty one.
  static const std::string sql = with_column_list<PackRow>("SELECT {} FROM packs ORDER BY COALESCE(grp, ''), label");
  return query_list(db, sql, read_row<PackRow>);
}

DbResult<void> delete_pack_row(Database& db, std::string_view id) {
  // An id with no row deletes nothing and still succeeds.
  TRY(execute(db, "DELETE FROM packs WHERE id = ?1", id));
  return {};
}

}  // namespace kestu::server
