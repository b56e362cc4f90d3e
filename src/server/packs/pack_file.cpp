/*
 * Stores a list of documents as one SQLite database and reads an entry with everything below it
 * back out. Writing fills a temporary database inside one transaction, closes it and only then
 * renames it over the published path, so a failed write leaves the old pack in place. Reading
 * opens the published file read-only, lets a recursive query walk the parent links and rebuilds
 * documents from the rows. Both directions go through PackEntryRow and its column list.
 */
#include "server/packs/pack_file.hpp"

#include <sqlite3.h>

#include <system_error>

#include "foundry/journals.hpp"
#include "json/json.hpp"
#include "platform/try.hpp"
#include "server/db/row_columns.hpp"
#include "shared/unicode.hpp"

namespace kestu::server {

// The insert and the selects below all take their columns from this list, so a column added to
// pack_schema must be added here and to PackEntryRow too.
template <>
struct RowColumns<PackEntryRow> {
  static constexpr auto columns =
      std::make_tuple(column("id", &PackEntryRow::id), column("kind", &PackEntryRow::kind),
                      column("type", &PackEntryRow::type), column("parent", &PackEntryRow::parent),
                      column("name", &PackEntryRow::name), column("img", &PackEntryRow::img),
                      column("folder", &PackEntryRow::folder), column("sort", &PackEntryRow::sort),
                      column("data", &PackEntryRow::data));
};

namespace {

// Plain CREATE statements fail on a file that already has the table, so this runs only on a fresh
// database. The index on parent serves the recursive step of subtree_sql.
constexpr std::string_view pack_schema =
    "CREATE TABLE entries (id TEXT PRIMARY KEY, kind TEXT NOT NULL, type TEXT, parent TEXT, "
    "name TEXT NOT NULL, img TEXT, folder TEXT, sort REAL NOT NULL, data TEXT NOT NULL);\n"
    "CREATE INDEX entries_parent ON entries(parent);";

// The entry and every entry below it, each once.
constexpr std::string_view subtree_sql =
    "WITH RECURSIVE t(entry) AS (SELECT ?1 UNION SELECT e.id FROM entries e JOIN t ON e.parent = t.entry)\n"
    "SELECT {} FROM entries JOIN t ON id = t.entry";

bool id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void append_id_part(std::string& id, std::string_view part) {
  // One "-" per character, so a multi-byte UTF-8 character gives one "-" as well.
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Plain char may be signed, and then a byte from 0x80 up would compare as negative.
    const auto byte = static_cast<unsigned char>(part[i]);
    if (byte >= 0x80 && (byte & 0xC0) == 0x80) continue;  // continuation byte of the same character
    id += id_character(part[i]) ? part[i] : '-';
  }
}

// The pointer refers into `data` and is good only as long as that value lives unchanged. Null
// stands for a non-object, an absent member and a member of another type alike.
const std::string* string_member(const json::Value& data, const char* name) {
  if (!data.is_object()) return nullptr;
  auto found = data.find(name);
  if (found == data.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The JSON text of a string member, or an empty text when there is none: `name` is NOT NULL.
std::string text_member(const json::Value& data, const char* name) {
  const std::string* text = string_member(data, name);
  return text ? *text : std::string();
}

// The sort column is NOT NULL, so an absent or non-numeric sort becomes 0; the string "3" is not
// converted and gives 0 as well.
double sort_member(const json::Value& data) {
  if (!data.is_object()) return 0;
  auto found = data.find("sort");
  if (found == data.end() || !found->is_number()) return 0;
  return found->get<double>();
}

std::optional<std::string> copy_of(const std::string* text) {
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

// A dot inside a part becomes "-", so dots in the result only separate parts: {"a.b", "c"} gives
// "a-b.c".
std::string make_pack_id(std::initializer_list<std::string_view> parts) {
  std::string id;
  bool first = true;
  for (auto part : parts) {
    if (!first) id += '.';
    first = false;
    append_id_part(id, part);
  }
  return id;
}

std::filesystem::path pack_file_path(const std::filesystem::path& data, std::string_view pack_id) {
  // The extension is appended as text because ids contain dots: replace_extension would turn
  // "dnd5e.spells" into "dnd5e.sqlite".
  return data / "packs" / (std::string(pack_id) + ".sqlite");
}

namespace {

// `docs` as the rows of a new database at `file`; the entry count. The database is closed again
// before the answer.
ApiResult<std::int64_t> write_entries(const std::filesystem::path& file, const std::vector<Document>& docs) {
  Database db = TRY(open_database(file, OpenOptions{.create = true, .read_only = false}));
  TRY(execute_batch(db, pack_schema));
  // One transaction around all inserts spares SQLite a separate commit for each row.
  Transaction transaction = TRY(begin_transaction(db));
  std::int64_t count = 0;
  // With OR REPLACE a repeated id does not fail on the primary key; the later document takes the
  // place of the earlier row.
  static const std::string insert_entry_sql = insert_sql<PackEntryRow>("INSERT OR REPLACE INTO entries");
  for (const auto& doc : docs) {
    const json::Value& data = doc.data;
    const PackEntryRow row{.id = doc.id,
                           .kind = std::string(kind_name(doc.kind)),
                           .type = doc.type,
                           .parent = doc.parent,
                           .name = text_member(data, "name"),
                           .img = copy_of(string_member(data, "img")),
                           .folder = copy_of(string_member(data, "folder")),
                           .sort = sort_member(data),
                           .data = json::write(data)};
    TRY(execute_with_row(db, insert_entry_sql, row));
    // An actor with an item inside counts 1, and a folder holding two actors counts 0, since the
    // actors have a parent.
    if (!doc.parent && doc.kind != DocKind::folder) ++count;
  }
  TRY(commit(transaction));
  return count;
}

}  // namespace

ApiResult<std::int64_t> write_pack_file(const std::filesystem::path& path, const std::vector<Document>& docs) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(with_context(io_error(error), "creating " + path.parent_path().string()));
  std::filesystem::path temporary = path;
  // Only the last extension is replaced, so "dnd5e.spells.sqlite" becomes
  // "dnd5e.spells.sqlite.tmp". Staying in the same folder keeps the final rename within one file
  // system.
  temporary.replace_extension("sqlite.tmp");
  std::filesystem::remove(temporary, error);  // a leftover of a failed write; failure ignored

  auto count = write_entries(temporary, docs);
  if (!count) return std::unexpected(with_context(std::move(count).error(), "writing " + temporary.string()));
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected(with_context(io_error(error), "renaming " + temporary.string()));
  return *count;
}

ApiResult<Database> open_pack_file(const std::filesystem::path& data, std::string_view pack_id) {
  // Without create, asking for an unknown pack cannot leave an empty database behind.
  auto db = open_database(pack_file_path(data, pack_id), OpenOptions{.create = false, .read_only = true});
  if (!db) return std::unexpected(api_error(404, "pack file missing"));
  return std::move(*db);
}

ApiResult<std::vector<Document>> read_pack_subtree(const std::filesystem::path& data, std::string_view pack_id,
                                                   std::string_view entry_id) {
  Database db = TRY(open_pack_file(data, pack_id));
  // The recursion starts from the id itself, not from its row, so children of a missing parent are
  // still found. UNION drops ids already seen, which ends a cycle of parents.
  static const std::string sql = with_column_list<PackEntryRow>(subtree_sql);
  std::vector<Document> docs;
  auto read = for_each_row(
      db, sql,
      [&](Row row) -> DbResult<void> {
        PackEntryRow entry = TRY(read_row<PackEntryRow>(row));
        auto kind = kind_from_name(entry.kind);
        // Success without a document moves on to the next row; rows below the skipped one still
        // arrive, because the query has already followed the links.
        if (!kind) return {};  // a kind this server does not know is left out
        auto value = json::parse(entry.data);
        // One unreadable data text ends the whole read instead of giving a partial subtree.
        if (!value) return std::unexpected(DbError{SQLITE_MISMATCH, value.error().text()});
        Document doc;
        doc.id = std::move(entry.id);
        doc.kind = *kind;
        doc.type = std::move(entry.type);
        doc.parent = std::move(entry.parent);
        doc.data = std::move(*value);
        docs.push_back(std::move(doc));
        return {};
      },
      entry_id);
  if (!read) return std::unexpected(with_context(db_error(std::move(read).error()), "reading pack " + std::string(pack_id)));
  // Also reached when rows were found but all of them had unknown kinds.
  if (docs.empty()) return std::unexpected(api_error(404, "no such entry"));
  // Packs written before entries replaced journals still hold journals and pages: readers get
  // entries either way.
  return foundry::import_entries(docs);
}

// The row handed to `visit` is a temporary, so the callback must copy what it wants to keep. An
// error it returns becomes the result of the row callback.
DbResult<void> for_each_index_entry(Database& db, bool embedded,
                                    const std::function<DbResult<void>(const PackEntryRow&)>& visit) {
  static const std::string top_level_sql =
      with_column_list<PackEntryRow>("SELECT {} FROM entries WHERE parent IS NULL ORDER BY sort, name COLLATE NOCASE");
  static const std::string embedded_sql =
      with_column_list<PackEntryRow>("SELECT {} FROM entries WHERE parent IS NOT NULL ORDER BY sort, name COLLATE NOCASE");
  return for_each_row(db, embedded ? embedded_sql : top_level_sql,
                      [&](Row row) -> DbResult<void> { return visit(TRY(read_row<PackEntryRow>(row))); });
}

std::vector<std::string> split_type_list(const std::optional<std::string>& text) {
  std::vector<std::string> pieces;
  if (!text) return pieces;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = shared::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    // The last piece has no comma after it. Leaving here matters, because npos + 1 wraps to 0 and
    // the loop would never advance.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

}  // namespace kestu::server
