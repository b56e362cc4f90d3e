#include "server/world/world_db.hpp"

#include <chrono>

#include <sqlite3.h>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"
#include "server/db/row_columns.hpp"

namespace kestu::server {
namespace {

// IF NOT EXISTS lets this run at each opening without touching stored rows. It also means that a
// table already in the file keeps its columns: a column added here reaches new files only and
// needs a migration for the others.
constexpr std::string_view world_schema = R"sql(
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  type TEXT,
  parent TEXT,
  data TEXT NOT NULL,
  ownership TEXT NOT NULL,
  version INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS documents_parent ON documents(parent);
CREATE TABLE IF NOT EXISTS import_state (
  id TEXT PRIMARY KEY,
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS migrations (
  name TEXT PRIMARY KEY,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS entry_bodies (
  id TEXT PRIMARY KEY,
  state BLOB NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS entry_revisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry TEXT NOT NULL,
  created INTEGER NOT NULL,
  authors TEXT NOT NULL,
  name TEXT,
  html TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS entry_revisions_entry ON entry_revisions(entry, id);
CREATE TABLE IF NOT EXISTS source_baselines (
  doc TEXT PRIMARY KEY,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ops (
  seq INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  batch TEXT,
  changes TEXT NOT NULL,
  at INTEGER NOT NULL
);
)sql";


// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

DbResult<std::pair<std::string, std::int64_t>> read_id_version(Row row) {
  // Each column into its own local: a TRY inside a braced initializer can leave a
  // dangling value behind.
  std::string id = TRY(text_column(row, 0));
  std::int64_t version = TRY(integer_column(row, 1));
  return std::pair{std::move(id), version};
}

// The statement has to select the id first and the version second, since the columns are read by
// position. If an id came twice the later row would win, but in both tables read this way the id
// is the primary key.
DbResult<VersionMap> id_version_map(Database& db, std::string_view sql) {
  auto rows = TRY(query_list(db, sql, read_id_version));
  VersionMap map;
  map.reserve(rows.size());
  for (auto& [id, version] : rows) map.insert_or_assign(std::move(id), version);
  return map;
}

// Writes the list as a JSON array, the form authors_from_text reads back; an empty list gives
// `[]`.
std::string authors_text(const std::vector<std::string>& authors) {
  std::string out = "[";
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, authors[i]);
  }
  out += ']';
  return out;
}

// One element that is not text discards the whole list, not just that element: `["a", 3]` gives no
// authors.
std::vector<std::string> authors_from_text(std::string_view text) {
  auto value = json::parse(text);
  std::vector<std::string> authors;
  if (!value || !value->is_array()) return authors;
  for (const auto& element : *value) {
    if (!element.is_string()) return {};
    authors.push_back(element.get<std::string>());
  }
  return authors;
}

// A column that holds text the record cannot take: the JSON reader's message.
DbError conversion_error(std::string message) { return DbError{SQLITE_MISMATCH, std::move(message)}; }

}  // namespace

// How the members of the world's rows are stored: a document's kind by its wire name, its
// data and ownership as their compact JSON text, its version as a non-negative integer.
// Static, not in the unnamed namespace: the row readers find them by argument lookup.
static DbResult<void> read_column(Row row, int index, DocKind& out) {
  auto kind = kind_from_name(TRY(text_column(row, index)));
  if (!kind) return std::unexpected(conversion_error(kind.error()));
  out = *kind;
  return {};
}
static DbResult<void> read_column(Row row, int index, json::Value& out) {
  auto data = json::parse(TRY(text_column(row, index)));
  if (!data) return std::unexpected(conversion_error(data.error().text()));
  out = std::move(*data);
  return {};
}
static DbResult<void> read_column(Row row, int index, Ownership& out) {
  auto ownership = read_ownership_text(TRY(text_column(row, index)));
  if (!ownership) return std::unexpected(conversion_error(ownership.error()));
  out = std::move(*ownership);
  return {};
}
// A negative number is refused because the cast would turn -1 into 18446744073709551615, which
// would pass for a very high version.
static DbResult<void> read_column(Row row, int index, std::uint64_t& out) {
  std::int64_t value = TRY(integer_column(row, index));
  if (value < 0) return std::unexpected(conversion_error("invalid value: integer `" + std::to_string(value) + "`, expected u64"));
  out = static_cast<std::uint64_t>(value);
  return {};
}
// entry_revisions.authors: a text that is not a list of names gives no authors.
static DbResult<void> read_column(Row row, int index, std::vector<std::string>& out) {
  // A failed column read is turned into an empty list as well, so unreadable authors do not make
  // the whole revision row fail.
  auto text = text_column(row, index);
  out = text ? authors_from_text(*text) : std::vector<std::string>{};
  return {};
}

// Qualified calls inside: std::bind, found through the arguments' namespace, would take them.
static DbResult<void> bind(Statement& statement, int index, DocKind kind) {
  return server::bind(statement, index, kind_name(kind));
}
static DbResult<void> bind(Statement& statement, int index, const json::Value& data) {
  return server::bind(statement, index, json::write(data));
}
static DbResult<void> bind(Statement& statement, int index, const Ownership& ownership) {
  std::string text;
  write_ownership(text, ownership);
  return server::bind(statement, index, text);
}
// SQLite integers are signed with 64 bits, so versions have to stay at or below
// 9223372036854775807; above that the stored number would be negative and read_column would refuse
// it.
static DbResult<void> bind(Statement& statement, int index, std::uint64_t version) {
  return server::bind(statement, index, static_cast<std::int64_t>(version));
}

// Each row type's columns, in the order its statements list and read them.
template <>
struct RowColumns<Document> {
  // The order decides the parameter numbers in upsert_document, from ?1 for the id to ?7 for the
  // version. Moving or adding a member here means renumbering its ON CONFLICT clause.
  static constexpr auto columns =
      std::make_tuple(column("id", &Document::id), column("kind", &Document::kind), column("type", &Document::type),
                      column("parent", &Document::parent), column("data", &Document::data),
                      column("ownership", &Document::ownership), column("version", &Document::version));
};
template <>
struct RowColumns<OpLogRow> {
  static constexpr auto columns =
      std::make_tuple(column("seq", &OpLogRow::seq), column("user_id", &OpLogRow::user_id),
                      column("batch", &OpLogRow::batch), column("changes", &OpLogRow::changes), column("at", &OpLogRow::at));
};
// Leaves the html column out, so that listing an entry's revisions does not load the text of each.
template <>
struct RowColumns<RevisionInfo> {
  static constexpr auto columns =
      std::make_tuple(column("id", &RevisionInfo::id), column("created", &RevisionInfo::created),
                      column("authors", &RevisionInfo::authors), column("name", &RevisionInfo::name));
};
template <>
struct RowColumns<LatestRevision> {
  static constexpr auto columns = std::make_tuple(column("id", &LatestRevision::id), column("html", &LatestRevision::html));
};

std::filesystem::path world_path(const std::filesystem::path& data_folder, std::string_view world_id) {
  return data_folder / "worlds" / std::string(world_id);
}

// Creates the file when it does not exist. A statement that meets another connection's lock waits
// up to 5 seconds before it fails as busy.
DbResult<Database> open_world_db(const std::filesystem::path& file) {
  Database db = TRY(open_database(file, OpenOptions{.create = true, .read_only = false, .busy_timeout_ms = 5000}));
  return init_world_db(std::move(db));
}

// Takes the connection over and hands it back only when every step has succeeded.
DbResult<Database> init_world_db(Database db) {
  // A failure drops `db`, which closes the connection.
  TRY(execute_batch(db, "PRAGMA journal_mode = WAL;"));
  // SQLite does not keep this setting in the file and ignores it inside a transaction, so each
  // connection sets it anew, outside one.
  TRY(execute_batch(db, "PRAGMA foreign_keys = ON;"));
  // In WAL mode this syncs at checkpoints and not at each commit: a power loss can cost the latest
  // commits but leaves the database consistent.
  TRY(execute_batch(db, "PRAGMA synchronous = NORMAL;"));
  TRY(execute_batch(db, world_schema));
  return db;
}

DbResult<void> checkpoint_wal(Database& db) {
  auto row = TRY(query_optional(db, "PRAGMA wal_checkpoint(TRUNCATE)", [](Row) -> DbResult<bool> { return true; }));
  if (!row) return std::unexpected(DbError{SQLITE_DONE, "Query returned no rows"});
  return {};
}

// Writes a compacted copy of the database. SQLite refuses it while a transaction is open on this
// connection, and when the target already exists and is not an empty file.
DbResult<void> vacuum_into(Database& db, const std::filesystem::path& target) {
  // Not kept in the statement cache: it runs once per copy.
  TRY(execute(db, "VACUUM INTO ?1", target.string()));
  return {};
}

DbResult<std::vector<Document>> load_documents(Database& db, const DocumentLook& look) {
  static const std::string sql = with_column_list<Document>("SELECT {} FROM documents");
  std::vector<Document> documents;
  TRY(for_each_row(db, sql, [&](Row row) -> DbResult<void> {
    documents.push_back(TRY(read_row<Document>(row)));
    // The reference is good only during the call, since the next push_back may move all documents.
    // Whoever needs one later has to copy it or wait for the returned vector.
    if (look) look(documents.back());
    return {};
  }));
  return documents;
}

// On a known id the row is updated in place and takes over every column, the parent included.
DbResult<void> upsert_document(Database& db, const Document& doc) {
  static const std::string sql = insert_sql<Document>(
      "INSERT INTO documents",
      " ON CONFLICT(id) DO UPDATE SET kind = ?2, type = ?3, parent = ?4, data = ?5, ownership = ?6, version = ?7");
  TRY(execute_with_row(db, sql, doc));
  return {};
}

// The parent is not written, which spares SQLite the upkeep of the documents_parent index. The
// caller must know that it is unchanged, because a new parent would not reach an existing row.
// Without that column the numbers shift: data is ?4 here but ?5 in upsert_document.
DbResult<void> update_document_same_parent(Database& db, const Document& doc) {
  // Bound member by member as the row description stores them.
  const std::int64_t updated =
      TRY(execute(db, "UPDATE documents SET kind = ?2, type = ?3, data = ?4, ownership = ?5, version = ?6 WHERE id = ?1",
                  doc.id, doc.kind, doc.type, doc.data, doc.ownership, doc.version));
  // A row that is not there (never expected: the running world mirrors the file) is inserted whole.
  if (updated == 0) return upsert_document(db, doc);
  return {};
}

// An id that is not stored counts as success. Only the documents row goes; an entry's body has its
// own delete, and its revisions stay.
DbResult<void> delete_document_row(Database& db, std::string_view id) {
  TRY(execute(db, "DELETE FROM documents WHERE id = ?1", id));
  return {};
}

// Answers whether the table is empty, not how many rows it has: true for 0 documents, false for 1
// or more.
DbResult<bool> count_documents(Database& db) {
  auto count = TRY(query_optional(db, "SELECT COUNT(*) FROM documents", [](Row row) { return integer_column(row, 0); }));
  return !count || *count == 0;
}

DbResult<VersionMap> document_versions(Database& db) { return id_version_map(db, "SELECT id, version FROM documents"); }

// Reads the clock straight from the file, without loading the documents. A missing row, text that
// is not a JSON object and a `time` that is not a number all give none; only a failing query is an
// error. Data of `{"time": 90}` gives 90.0.
DbResult<std::optional<double>> read_world_clock(Database& db) {
  auto text = TRY(query_optional(db, "SELECT data FROM documents WHERE id = 'WorldClock000000'",
                                 [](Row row) { return text_column(row, 0); }));
  if (!text) return std::optional<double>{};
  auto data = json::parse(*text);
  if (!data || !data->is_object()) return std::optional<double>{};
  auto time = data->find("time");
  if (time == data->end() || !time->is_number()) return std::optional<double>{};
  return std::optional<double>{time->get<double>()};
}

DbResult<VersionMap> load_import_state(Database& db) { return id_version_map(db, "SELECT id, version FROM import_state"); }

DbResult<void> set_import_state(Database& db, std::string_view id, std::int64_t version) {
  TRY(execute(db, "INSERT INTO import_state (id, version) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET version = ?2",
              id, version));
  return {};
}

// EXISTS yields 1 or 0, so a row comes back for an unknown name too, and it is the number that
// decides.
DbResult<bool> migration_done(Database& db, std::string_view name) {
  auto done = TRY(query_optional(db, "SELECT EXISTS(SELECT 1 FROM migrations WHERE name = ?1)",
                                 [](Row row) { return integer_column(row, 0); }, name));
  return done && *done != 0;
}

// Recording a name again replaces its row and so renews its time instead of failing on the primary
// key.
DbResult<void> record_migration(Database& db, std::string_view name) {
  TRY(execute(db, "INSERT OR REPLACE INTO migrations (name, at) VALUES (?1, ?2)", name, now_seconds()));
  return {};
}

// MAX over an empty table is NULL, which COALESCE turns into 0, so an empty log reads as sequence
// 0.
DbResult<std::int64_t> max_op_seq(Database& db) {
  auto seq = TRY(query_optional(db, "SELECT COALESCE(MAX(seq), 0) FROM ops", [](Row row) { return integer_column(row, 0); }));
  return seq.value_or(0);
}

// The caller chooses the sequence number. It is the primary key and this is a plain INSERT, so a
// number already used fails and leaves the logged row as it was.
DbResult<void> insert_op(Database& db, std::int64_t seq, std::string_view user_id,
                         const std::optional<std::string>& batch, std::string_view changes) {
  TRY(execute(db, "INSERT INTO ops (seq, user_id, batch, changes, at) VALUES (?1, ?2, ?3, ?4, ?5)", seq, user_id,
              batch, changes, now_seconds()));
  return {};
}

// Escapes what LIKE would take as a wildcard, and the escape character itself, so the prefix
// matches literally: `a_1%` becomes `a\_1\%%`, where only the last sign is a wildcard. The query
// has to name the backslash in its ESCAPE clause.
std::string batch_prefix_pattern(std::string_view prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

DbResult<std::vector<OpLogRow>> ops_by_batch_prefix(Database& db, std::string_view prefix, std::int64_t limit) {
  static const std::string sql =
      with_column_list<OpLogRow>("SELECT {} FROM ops WHERE batch LIKE ?1 ESCAPE '\\' ORDER BY seq DESC LIMIT ?2");
  // Highest sequence numbers come first, so the limit cuts off the oldest rows. Rows with a NULL
  // batch do not match LIKE, not even for an empty prefix, and by default LIKE ignores the case of
  // ASCII letters.
  return query_list(db, sql, read_row<OpLogRow>, batch_prefix_pattern(prefix), limit);
}

// None means that the entry has no stored body; a failing query comes back as an error instead.
DbResult<std::optional<std::vector<std::byte>>> load_entry_body(Database& db, std::string_view entry_id) {
  return query_optional(db, "SELECT state FROM entry_bodies WHERE id = ?1", [](Row row) { return blob_column(row, 0); },
                        entry_id);
}

// Replaces the entire stored state, so the caller passes the full body and not a change to it.
DbResult<void> save_entry_body_row(Database& db, std::string_view entry_id, std::span<const std::byte> state) {
  TRY(execute(db,
              "INSERT INTO entry_bodies (id, state, updated) VALUES (?1, ?2, ?3)\n"
              "  ON CONFLICT(id) DO UPDATE SET state = ?2, updated = ?3",
              entry_id, state, now_seconds()));
  return {};
}

DbResult<void> delete_entry_body(Database& db, std::string_view entry_id) {
  TRY(execute(db, "DELETE FROM entry_bodies WHERE id = ?1", entry_id));
  return {};
}

DbResult<std::int64_t> insert_revision(Database& db, std::string_view entry_id, std::int64_t created,
                                       const std::vector<std::string>& authors,
                                       const std::optional<std::string>& name, std::string_view html) {
  TRY(execute(db, "INSERT INTO entry_revisions (entry, created, authors, name, html) VALUES (?1, ?2, ?3, ?4, ?5)",
              entry_id, created, authors_text(authors), name, html));
  // The id column is an alias of the rowid, so this is the new revision's id. It belongs to the
  // connection's latest insert and has to be read before another one runs. AUTOINCREMENT does not
  // reuse ids, which lets the queries below take id order as age.
  return last_insert_rowid(db);
}

// The entry is part of the condition, so a revision id that belongs to another entry changes
// nothing and gives false.
DbResult<bool> rename_revision(Database& db, std::string_view entry_id, std::int64_t revision_id,
                               const std::optional<std::string>& name) {
  auto changed = TRY(execute(db, "UPDATE entry_revisions SET name = ?3 WHERE entry = ?1 AND id = ?2", entry_id,
                             revision_id, name));
  return changed > 0;
}

// The latest is the one with the highest id, whatever its `created` says, since that time comes
// from the caller.
DbResult<std::optional<LatestRevision>> latest_revision(Database& db, std::string_view entry_id) {
  static const std::string sql =
      with_column_list<LatestRevision>("SELECT {} FROM entry_revisions WHERE entry = ?1 ORDER BY id DESC LIMIT 1");
  return query_optional(db, sql, read_row<LatestRevision>, entry_id);
}

DbResult<std::vector<RevisionInfo>> list_revision_rows(Database& db, std::string_view entry_id) {
  static const std::string sql = with_column_list<RevisionInfo>("SELECT {} FROM entry_revisions WHERE entry = ?1 ORDER BY id");
  return query_list(db, sql, read_row<RevisionInfo>, entry_id);
}

DbResult<std::optional<RevisionHtml>> revision_html(Database& db, std::string_view entry_id, std::int64_t revision_id) {
  auto html = TRY(query_optional(db, "SELECT html FROM entry_revisions WHERE entry = ?1 AND id = ?2",
                                 [](Row row) { return text_column(row, 0); }, entry_id, revision_id));
  if (!html) return std::optional<RevisionHtml>{};
  // Ids are shared by all entries, so the predecessor is searched for and not computed as id - 1.
  // For an entry with revisions 3, 7 and 9, asking for 9 pairs it with 7, and asking for 3 gives
  // no earlier text.
  auto before = TRY(query_optional(db,
                                   "SELECT html FROM entry_revisions WHERE entry = ?1 AND id < ?2 ORDER BY id DESC LIMIT 1",
                                   [](Row row) { return text_column(row, 0); }, entry_id, revision_id));
  return std::optional<RevisionHtml>{RevisionHtml{std::move(*html), std::move(before)}};
}

// A stored text that does not parse as JSON is treated like a missing baseline, whereas
// load_documents fails on such data.
DbResult<std::optional<json::Value>> source_baseline(Database& db, std::string_view doc_id) {
  auto text = TRY(query_optional(db, "SELECT data FROM source_baselines WHERE doc = ?1",
                                 [](Row row) { return text_column(row, 0); }, doc_id));
  if (!text) return std::optional<json::Value>{};
  auto value = json::parse(*text);
  if (!value) return std::optional<json::Value>{};
  return std::optional<json::Value>{std::move(*value)};
}

DbResult<void> upsert_source_baseline(Database& db, std::string_view doc_id, const json::Value& data) {
  TRY(execute(db, "INSERT INTO source_baselines (doc, data) VALUES (?1, ?2) ON CONFLICT(doc) DO UPDATE SET data = ?2",
              doc_id, json::write(data)));
  return {};
}

// Keeps the first baseline: when the document already has one, the insert is ignored and still
// counts as success. upsert_source_baseline is the way to replace it.
DbResult<void> insert_source_baseline_once(Database& db, std::string_view doc_id, const json::Value& data) {
  TRY(execute(db, "INSERT OR IGNORE INTO source_baselines (doc, data) VALUES (?1, ?2)", doc_id, json::write(data)));
  return {};
}

}  // namespace kestu::server
