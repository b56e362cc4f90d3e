#include "server/world/world_db.hpp"

#include <chrono>

#include <sqlite3.h>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "platform/try.hpp"

namespace kestu::server {
namespace {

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


constexpr std::string_view upsert_document_sql =
    "INSERT INTO documents (id, kind, type, parent, data, ownership, version)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "  ON CONFLICT(id) DO UPDATE SET kind = ?2, type = ?3, parent = ?4, data = ?5,\n"
    "  ownership = ?6, version = ?7";

std::int64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

// A column that holds text the record cannot take: the JSON reader's message.
DbError conversion_error(std::string message) { return DbError{SQLITE_MISMATCH, std::move(message)}; }

DbResult<Document> read_document_row(Row row) {
  Document doc;
  doc.id = TRY(text_column(row, 0));
  auto kind = kind_from_name(TRY(text_column(row, 1)));
  if (!kind) return std::unexpected(conversion_error(kind.error()));
  doc.kind = *kind;
  doc.type = TRY(optional_text_column(row, 2));
  doc.parent = TRY(optional_text_column(row, 3));
  auto data = json::parse(TRY(text_column(row, 4)));
  if (!data) return std::unexpected(conversion_error(data.error().text()));
  doc.data = std::move(*data);
  auto ownership = read_ownership_text(TRY(text_column(row, 5)));
  if (!ownership) return std::unexpected(conversion_error(ownership.error()));
  doc.ownership = std::move(*ownership);
  std::int64_t version = TRY(integer_column(row, 6));
  if (version < 0) return std::unexpected(conversion_error("invalid value: integer `" + std::to_string(version) + "`, expected u64"));
  doc.version = static_cast<std::uint64_t>(version);
  return doc;
}

DbResult<std::pair<std::string, std::int64_t>> read_id_version(Row row) {
  // Each column into its own local: a TRY inside a braced initializer can leave a
  // dangling value behind.
  std::string id = TRY(text_column(row, 0));
  std::int64_t version = TRY(integer_column(row, 1));
  return std::pair{std::move(id), version};
}

DbResult<VersionMap> id_version_map(Database& db, std::string_view sql) {
  auto rows = TRY(query_list(db, sql, read_id_version));
  VersionMap map;
  map.reserve(rows.size());
  for (auto& [id, version] : rows) map.insert_or_assign(std::move(id), version);
  return map;
}

std::string authors_text(const std::vector<std::string>& authors) {
  std::string out = "[";
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, authors[i]);
  }
  out += ']';
  return out;
}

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

}  // namespace

std::filesystem::path world_path(const std::filesystem::path& data_folder, std::string_view world_id) {
  return data_folder / "worlds" / std::string(world_id);
}

DbResult<Database> open_world_db(const std::filesystem::path& file) {
  Database db = TRY(open_database(file, OpenOptions{.create = true, .read_only = false, .busy_timeout_ms = 5000}));
  return init_world_db(std::move(db));
}

DbResult<Database> init_world_db(Database db) {
  // A failure drops `db`, which closes the connection.
  TRY(execute_batch(db, "PRAGMA journal_mode = WAL;"));
  TRY(execute_batch(db, "PRAGMA foreign_keys = ON;"));
  TRY(execute_batch(db, "PRAGMA synchronous = NORMAL;"));
  TRY(execute_batch(db, world_schema));
  return db;
}

DbResult<void> checkpoint_wal(Database& db) {
  auto row = TRY(query_optional(db, "PRAGMA wal_checkpoint(TRUNCATE)", [](Row) -> DbResult<bool> { return true; }));
  if (!row) return std::unexpected(DbError{SQLITE_DONE, "Query returned no rows"});
  return {};
}

DbResult<void> passive_checkpoint(Database& db) {
  auto row = TRY(query_optional(db, "PRAGMA wal_checkpoint(PASSIVE)", [](Row) -> DbResult<bool> { return true; }));
  if (!row) return std::unexpected(DbError{SQLITE_DONE, "Query returned no rows"});
  return {};
}

DbResult<void> vacuum_into(Database& db, const std::filesystem::path& target) {
  // Not kept in the statement cache: it runs once per copy.
  TRY(execute(db, "VACUUM INTO ?1", target.string()));
  return {};
}

DbResult<std::vector<Document>> load_documents(Database& db, const DocumentLook& look) {
  std::vector<Document> documents;
  TRY(for_each_row(db, "SELECT id, kind, type, parent, data, ownership, version FROM documents",
                   [&](Row row) -> DbResult<void> {
                     documents.push_back(TRY(read_document_row(row)));
                     if (look) look(documents.back());
                     return {};
                   }));
  return documents;
}

DbResult<void> upsert_document(Database& db, const Document& doc) {
  const std::string data = json::write(doc.data);
  std::string ownership;
  write_ownership(ownership, doc.ownership);
  TRY(execute(db, upsert_document_sql, doc.id, kind_name(doc.kind), doc.type, doc.parent, data, ownership,
              static_cast<std::int64_t>(doc.version)));
  return {};
}

DbResult<void> update_document_same_parent(Database& db, const Document& doc) {
  const std::string data = json::write(doc.data);
  std::string ownership;
  write_ownership(ownership, doc.ownership);
  const std::int64_t updated =
      TRY(execute(db, "UPDATE documents SET kind = ?2, type = ?3, data = ?4, ownership = ?5, version = ?6 WHERE id = ?1",
                  doc.id, kind_name(doc.kind), doc.type, data, ownership, static_cast<std::int64_t>(doc.version)));
  // A row that is not there (never expected: the running world mirrors the file) is inserted whole.
  if (updated == 0) return upsert_document(db, doc);
  return {};
}

DbResult<void> delete_document_row(Database& db, std::string_view id) {
  TRY(execute(db, "DELETE FROM documents WHERE id = ?1", id));
  return {};
}

DbResult<bool> count_documents(Database& db) {
  auto count = TRY(query_optional(db, "SELECT COUNT(*) FROM documents", [](Row row) { return integer_column(row, 0); }));
  return !count || *count == 0;
}

DbResult<VersionMap> document_versions(Database& db) { return id_version_map(db, "SELECT id, version FROM documents"); }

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

DbResult<bool> migration_done(Database& db, std::string_view name) {
  auto done = TRY(query_optional(db, "SELECT EXISTS(SELECT 1 FROM migrations WHERE name = ?1)",
                                 [](Row row) { return integer_column(row, 0); }, name));
  return done && *done != 0;
}

DbResult<void> record_migration(Database& db, std::string_view name) {
  TRY(execute(db, "INSERT OR REPLACE INTO migrations (name, at) VALUES (?1, ?2)", name, now_seconds()));
  return {};
}

DbResult<std::int64_t> max_op_seq(Database& db) {
  auto seq = TRY(query_optional(db, "SELECT COALESCE(MAX(seq), 0) FROM ops", [](Row row) { return integer_column(row, 0); }));
  return seq.value_or(0);
}

DbResult<void> insert_op(Database& db, std::int64_t seq, std::string_view user_id,
                         const std::optional<std::string>& batch, std::string_view changes) {
  TRY(execute(db, "INSERT INTO ops (seq, user_id, batch, changes, at) VALUES (?1, ?2, ?3, ?4, ?5)", seq, user_id,
              batch, changes, now_seconds()));
  return {};
}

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
  return query_list(
      db, "SELECT seq, user_id, batch, changes, at FROM ops WHERE batch LIKE ?1 ESCAPE '\\' ORDER BY seq DESC LIMIT ?2",
      [](Row row) -> DbResult<OpLogRow> {
        OpLogRow op;
        op.seq = TRY(integer_column(row, 0));
        op.user_id = TRY(text_column(row, 1));
        op.batch = TRY(text_column(row, 2));
        op.changes = TRY(text_column(row, 3));
        op.at = TRY(integer_column(row, 4));
        return op;
      },
      batch_prefix_pattern(prefix), limit);
}

DbResult<std::optional<std::vector<std::byte>>> load_entry_body(Database& db, std::string_view entry_id) {
  return query_optional(db, "SELECT state FROM entry_bodies WHERE id = ?1", [](Row row) { return blob_column(row, 0); },
                        entry_id);
}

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
  return last_insert_rowid(db);
}

DbResult<bool> rename_revision(Database& db, std::string_view entry_id, std::int64_t revision_id,
                               const std::optional<std::string>& name) {
  auto changed = TRY(execute(db, "UPDATE entry_revisions SET name = ?3 WHERE entry = ?1 AND id = ?2", entry_id,
                             revision_id, name));
  return changed > 0;
}

DbResult<std::optional<LatestRevision>> latest_revision(Database& db, std::string_view entry_id) {
  return query_optional(
      db, "SELECT id, html FROM entry_revisions WHERE entry = ?1 ORDER BY id DESC LIMIT 1",
      [](Row row) -> DbResult<LatestRevision> {
        LatestRevision latest;
        latest.id = TRY(integer_column(row, 0));
        latest.html = TRY(text_column(row, 1));
        return latest;
      },
      entry_id);
}

DbResult<std::vector<RevisionInfo>> list_revision_rows(Database& db, std::string_view entry_id) {
  return query_list(
      db, "SELECT id, created, authors, name FROM entry_revisions WHERE entry = ?1 ORDER BY id",
      [](Row row) -> DbResult<RevisionInfo> {
        RevisionInfo info;
        info.id = TRY(integer_column(row, 0));
        info.created = TRY(integer_column(row, 1));
        auto authors = text_column(row, 2);
        if (authors) info.authors = authors_from_text(*authors);
        info.name = TRY(optional_text_column(row, 3));
        return info;
      },
      entry_id);
}

DbResult<std::optional<RevisionHtml>> revision_html(Database& db, std::string_view entry_id, std::int64_t revision_id) {
  auto html = TRY(query_optional(db, "SELECT html FROM entry_revisions WHERE entry = ?1 AND id = ?2",
                                 [](Row row) { return text_column(row, 0); }, entry_id, revision_id));
  if (!html) return std::optional<RevisionHtml>{};
  auto before = TRY(query_optional(db,
                                   "SELECT html FROM entry_revisions WHERE entry = ?1 AND id < ?2 ORDER BY id DESC LIMIT 1",
                                   [](Row row) { return text_column(row, 0); }, entry_id, revision_id));
  return std::optional<RevisionHtml>{RevisionHtml{std::move(*html), std::move(before)}};
}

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

DbResult<void> insert_source_baseline_once(Database& db, std::string_view doc_id, const json::Value& data) {
  TRY(execute(db, "INSERT OR IGNORE INTO source_baselines (doc, data) VALUES (?1, ?2)", doc_id, json::write(data)));
  return {};
}

}  // namespace kestu::server
