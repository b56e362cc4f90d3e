#pragma once
// The access layer of a world's own database, world.sqlite: the connection set-up, the
// schema of its seven tables, and one function per statement with its text fixed here.
// None of them opens a transaction of its own; callers wrap what must commit together.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "server/db/sqlite.hpp"
#include "server/world/document.hpp"

namespace kestu::server {

struct RevisionInfo {
  std::int64_t id = 0;
  std::int64_t created = 0;  // milliseconds since 1970
  std::vector<std::string> authors;
  std::optional<std::string> name;
};

struct OpLogRow {
  std::int64_t seq = 0;
  std::string user_id;
  std::string batch;
  std::string changes;  // the stored JSON text, not parsed
  std::int64_t at = 0;
};

struct RevisionHtml {
  std::string html;
  std::optional<std::string> before;  // the entry's previous revision, if any
};

struct LatestRevision {
  std::int64_t id = 0;
  std::string html;
};

using VersionMap = std::unordered_map<std::string, std::int64_t>;

// <data>/worlds/<world id>
std::filesystem::path world_path(const std::filesystem::path& data_folder, std::string_view world_id);

// Opens (creating when missing) and prepares a world database.
DbResult<Database> open_world_db(const std::filesystem::path& file);
// WAL, foreign keys, synchronous NORMAL, then the schema. Closes the connection on failure.
DbResult<Database> init_world_db(Database db);
// Copies the whole log into the file and empties it (waits for readers and writers).
DbResult<void> checkpoint_wal(Database& db);
DbResult<void> vacuum_into(Database& db, const std::filesystem::path& target);

// Sees each document as it is read, while its data is fresh in the cache.
using DocumentLook = std::function<void(const Document&)>;

// Every document, in the table's order; `look` (when given) sees each one as it is read, so
// that a caller that must look at every document needs no pass of its own.
DbResult<std::vector<Document>> load_documents(Database& db, const DocumentLook& look = {});
DbResult<void> upsert_document(Database& db, const Document& doc);
// Stores a document whose stored row has the same parent. Leaving the parent out of the
// write keeps the parent index untouched, one page less for the commit to write.
DbResult<void> update_document_same_parent(Database& db, const Document& doc);
DbResult<void> delete_document_row(Database& db, std::string_view id);
// True when the table holds no row.
DbResult<bool> count_documents(Database& db);
DbResult<VersionMap> document_versions(Database& db);
DbResult<std::optional<double>> read_world_clock(Database& db);

DbResult<VersionMap> load_import_state(Database& db);
DbResult<void> set_import_state(Database& db, std::string_view id, std::int64_t version);

DbResult<bool> migration_done(Database& db, std::string_view name);
DbResult<void> record_migration(Database& db, std::string_view name);

DbResult<std::int64_t> max_op_seq(Database& db);
DbResult<void> insert_op(Database& db, std::int64_t seq, std::string_view user_id,
                         const std::optional<std::string>& batch, std::string_view changes);
DbResult<std::vector<OpLogRow>> ops_by_batch_prefix(Database& db, std::string_view prefix, std::int64_t limit);
// The LIKE pattern matching exactly the texts that begin with `prefix`.
std::string batch_prefix_pattern(std::string_view prefix);

DbResult<std::optional<std::vector<std::byte>>> load_entry_body(Database& db, std::string_view entry_id);
DbResult<void> save_entry_body_row(Database& db, std::string_view entry_id, std::span<const std::byte> state);
DbResult<void> delete_entry_body(Database& db, std::string_view entry_id);

DbResult<std::int64_t> insert_revision(Database& db, std::string_view entry_id, std::int64_t created,
                                       const std::vector<std::string>& authors,
                                       const std::optional<std::string>& name, std::string_view html);
DbResult<bool> rename_revision(Database& db, std::string_view entry_id, std::int64_t revision_id,
                               const std::optional<std::string>& name);
DbResult<std::optional<LatestRevision>> latest_revision(Database& db, std::string_view entry_id);
DbResult<std::vector<RevisionInfo>> list_revision_rows(Database& db, std::string_view entry_id);
DbResult<std::optional<RevisionHtml>> revision_html(Database& db, std::string_view entry_id, std::int64_t revision_id);

DbResult<std::optional<json::Value>> source_baseline(Database& db, std::string_view doc_id);
DbResult<void> upsert_source_baseline(Database& db, std::string_view doc_id, const json::Value& data);
DbResult<void> insert_source_baseline_once(Database& db, std::string_view doc_id, const json::Value& data);

}  // namespace kestu::server
