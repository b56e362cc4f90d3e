/*
 * Adds, lists, changes and deletes the rows of the two token tables, with the column tuples tying
 * struct fields to column names. Updates of art and of folders share one helper, which takes the
 * two SQL texts and runs those asked for. Failures leave through TRY as the error of the DbResult,
 * while a plain false means the statements ran and touched no row.
 */
#include "server/tokens/token_rows.hpp"

#include "platform/try.hpp"
#include "server/db/row_columns.hpp"

namespace kestu::server {

// The specialisations must stand before the first function that builds SQL or reads rows for their
// type, as C++ requires of an explicit specialisation.
template <>
struct RowColumns<TokenArt> {
  static constexpr auto columns =
      std::make_tuple(column("hash", &TokenArt::hash), column("ext", &TokenArt::ext), column("name", &TokenArt::name),
                      column("kind", &TokenArt::kind), column("folder", &TokenArt::folder),
                      column("added", &TokenArt::added));
};
template <>
struct RowColumns<TokenFolder> {
  static constexpr auto columns = std::make_tuple(column("id", &TokenFolder::id), column("name", &TokenFolder::name),
                                                  column("parent", &TokenFolder::parent));
};

namespace {

// Runs the rename (`rename_sql`, ?2 the name) and the move (`move_sql`, ?2 the folder) of the
// row keyed `key` that are asked for, in one transaction: a new name and a move land together
// or not at all. True when a row changed.
DbResult<bool> rename_and_move(Database& db, std::string_view rename_sql, std::string_view move_sql,
                               std::string_view key, const std::optional<std::string>& name,
                               const std::optional<FolderTarget>& target) {
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can come
  // between the two updates.
  Transaction transaction = TRY(begin_transaction(db, TransactionKind::immediate));
  // Rows are summed over both updates: a rename and a move of one existing row give 1 + 1 = 2, an
  // unknown key gives 0. With neither asked for, an empty transaction commits and the answer is
  // false.
  std::int64_t changed = 0;
  if (name) changed += TRY(execute(db, rename_sql, key, *name));
  if (target) changed += TRY(execute(db, move_sql, key, target->folder));
  TRY(commit(transaction));
  return changed > 0;
}

}  // namespace

DbResult<bool> insert_token_art(Database& db, const TokenArt& art) {
  // OR IGNORE turns a clash with a stored row into zero changed rows, which becomes false instead
  // of an error.
  static const std::string sql = insert_sql<TokenArt>("INSERT OR IGNORE INTO token_library");
  return TRY(execute_with_row(db, sql, art)) > 0;
}

DbResult<std::vector<TokenArt>> list_token_art(Database& db) {
  static const std::string sql = with_column_list<TokenArt>("SELECT {} FROM token_library ORDER BY added DESC");
  return query_list(db, sql, read_row<TokenArt>);
}

DbResult<bool> update_token_art_row(Database& db, std::string_view hash, const std::optional<std::string>& name,
                                    const std::optional<FolderTarget>& folder) {
  return rename_and_move(db, "UPDATE token_library SET name = ?2 WHERE hash = ?1",
                         "UPDATE token_library SET folder = ?2 WHERE hash = ?1", hash, name, folder);
}

DbResult<bool> token_art_exists(Database& db, std::string_view hash) {
  return TRY(query_optional(db, "SELECT 1 FROM token_library WHERE hash = ?1", read_first_column<std::int64_t>, hash))
      .has_value();
}

DbResult<bool> delete_token_art_row(Database& db, std::string_view hash) {
  return TRY(execute(db, "DELETE FROM token_library WHERE hash = ?1", hash)) > 0;
}

DbResult<void> insert_token_folder(Database& db, const TokenFolder& folder) {
  // Without OR IGNORE a constraint clash comes back as an error, so there is no true or false to
  // report.
  static const std::string sql = insert_sql<TokenFolder>("INSERT INTO token_folders");
  TRY(execute_with_row(db, sql, folder));
  return {};
}

DbResult<std::vector<TokenFolder>> list_token_folders(Database& db) {
  static const std::string sql = with_column_list<TokenFolder>("SELECT {} FROM token_folders ORDER BY name");
  return query_list(db, sql, read_row<TokenFolder>);
}

DbResult<bool> update_token_folder_row(Database& db, std::string_view id, const std::optional<std::string>& name,
                                       const std::optional<FolderTarget>& parent) {
  return rename_and_move(db, "UPDATE token_folders SET name = ?2 WHERE id = ?1",
                         "UPDATE token_folders SET parent = ?2 WHERE id = ?1", id, name, parent);
}

DbResult<bool> delete_token_folder_rows(Database& db, std::string_view id) {
  // One transaction: a failure part way leaves neither moved contents beside a folder that
  // stays nor a folder gone with its contents still pointing at it.
  Transaction transaction = TRY(begin_transaction(db, TransactionKind::immediate));
  // Two optionals are nested here: the outer one is empty when the folder does not exist, the
  // inner one when its parent is NULL.
  auto found = TRY(query_optional(db, "SELECT parent FROM token_folders WHERE id = ?1",
                                  read_first_column<std::optional<std::string>>, id));
  if (!found) return false;
  const std::optional<std::string>& parent = *found;
  // Only direct contents move. With S in F and SS in S, deleting F from P gives S the parent P,
  // while SS keeps S. An absent parent is written as NULL, which puts the contents at the top
  // level.
  TRY(execute(db, "UPDATE token_library SET folder = ?2 WHERE folder = ?1", id, parent));
  TRY(execute(db, "UPDATE token_folders SET parent = ?2 WHERE parent = ?1", id, parent));
  TRY(execute(db, "DELETE FROM token_folders WHERE id = ?1", id));
  TRY(commit(transaction));
  return true;
}

}  // namespace kestu::server
