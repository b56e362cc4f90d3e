#include "server/world/migrations.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundry/calendar.hpp"
#include "foundry/journals.hpp"
#include "foundry/report.hpp"
#include "platform/try.hpp"
#include "server/core/named_logger.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

using MigrationResult = ApiResult<std::optional<std::size_t>>;

// Raises the document's version by one and writes it; a document unchanged since the last
// Foundry import (its import state equals its version) keeps counting as unchanged.
DbResult<void> write_raised(Database& db, Document doc, const VersionMap& imported) {
  auto last_import = imported.find(doc.id);
  const bool unchanged =
      last_import != imported.end() && last_import->second == static_cast<std::int64_t>(doc.version);
  doc.version += 1;
  if (auto written = upsert_document(db, doc); !written) return written;
  if (unchanged) return set_import_state(db, doc.id, static_cast<std::int64_t>(doc.version));
  return {};
}

// Runs `write` and records the migration in one transaction: both are kept, or neither.
template <class Write>
ApiResult<void> write_and_record(Database& db, std::string_view name, Write write) {
  Transaction transaction = TRY(begin_transaction(db));
  TRY(write());
  TRY(record_migration(db, name));
  TRY(commit(transaction));
  return {};
}

// The backup of world.sqlite, made once: an existing backup keeps the state from before the
// first attempt. Only a regular file (reached through links) is a backup: a link to nothing or
// a folder under the name holds no copy. The copy goes to a temporary name first, so a half
// copy is never taken for a backup.
ApiResult<void> ensure_backup(const fs::path& world_folder, Database& db) {
  const fs::path backup = world_folder / std::string(pre_entries_backup_file);
  std::error_code examined;
  if (fs::is_regular_file(backup, examined) && !examined) return {};
  TRY(checkpoint_wal(db));
  fs::path temporary = backup;
  temporary += ".tmp";
  std::error_code error;
  fs::copy_file(world_folder / "world.sqlite", temporary, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(temporary, backup, error);
  if (error) {
    std::error_code ignored;
    if (fs::is_regular_file(temporary, ignored)) fs::remove(temporary, ignored);
    return std::unexpected(storage_failure(500, fmt::format(fmt::runtime(backup_failed_text), error.message()),
                                           fmt::format("backing up world.sqlite as {}: {}", backup.string(),
                                                       io_error(error).message)));
  }
  return {};
}

// The settings of the Foundry world this world came from: the `values` of its first "foundry"
// setting document; none gives an empty map.
foundry::FoundrySettings foundry_settings(const std::vector<Document>& documents) {
  foundry::FoundrySettings settings;
  auto found = std::ranges::find_if(
      documents, [](const Document& doc) { return doc.kind == DocKind::setting && doc.type == "foundry"; });
  if (found == documents.end()) return settings;
  auto values = found->data.find("values");
  if (values == found->data.end() || !values->is_object()) return settings;
  for (const auto& [key, value] : values->items()) settings.emplace(key, value);
  return settings;
}

struct Migration {
  std::string_view name;
  MigrationResult (*run)(const fs::path& world_folder, Database& db);
  std::string_view done_message;
  std::string_view count_field;
};

// In the order they run; each one may rely on those before it.
const Migration known_migrations[] = {
    {journals_to_entries_migration, migrate_journals_to_entries, "journals became wiki entries (backup in {})",
     "entries"},
    {world_time_migration, [](const fs::path&, Database& db) { return migrate_world_time(db); },
     "the world's clock and calendar came from its Foundry settings", "documents"},
    {note_events_migration, [](const fs::path&, Database& db) { return migrate_note_events(db); },
     "Simple Calendar notes became dated events", "entries"},
};

}  // namespace

bool pending_migrations(Database& db) {
  for (const Migration& migration : known_migrations) {
    auto done = migration_done(db, migration.name);
    if (!done || !*done) return true;
  }
  return false;
}

ApiResult<void> run_world_migrations(const fs::path& world_folder, Database& db) {
  for (const Migration& migration : known_migrations) {
    const std::optional<std::size_t> ran = TRY(migration.run(world_folder, db));
    if (!ran) continue;
    named_logger("kestu_server::migrate", "kestu_server")
        ->info("{} {}={}", fmt::format(fmt::runtime(migration.done_message), pre_entries_backup_file),
               migration.count_field, *ran);
  }
  return {};
}

MigrationResult migrate_journals_to_entries(const fs::path& world_folder, Database& db) {
  if (TRY(migration_done(db, journals_to_entries_migration))) return std::nullopt;
  std::vector<Document> documents = TRY(load_documents(db));
  std::vector<Document> journals;
  for (auto& doc : documents)
    if (doc.kind == DocKind::journal || doc.kind == DocKind::page) journals.push_back(std::move(doc));
  if (!journals.empty()) TRY(ensure_backup(world_folder, db));
  const VersionMap imported = TRY(load_import_state(db));
  const std::vector<Document> entries = foundry::import_entries(journals);

  TRY(write_and_record(db, journals_to_entries_migration, [&]() -> DbResult<void> {
    for (const Document& entry : entries) TRY(write_raised(db, entry, imported));
    return {};
  }));
  return entries.size();
}

MigrationResult migrate_world_time(Database& db) {
  if (TRY(migration_done(db, world_time_migration))) return std::nullopt;
  const std::vector<Document> documents = TRY(load_documents(db));
  // The conversion's notes are for an import report; a migration has no reader for them.
  foundry::ImportReport unread;
  std::vector<Document> made = foundry::import_calendar(foundry_settings(documents), unread);
  std::set<std::string, std::less<>> existing;
  for (const Document& doc : documents) existing.insert(doc.id);
  std::erase_if(made, [&](const Document& doc) { return existing.contains(doc.id); });

  TRY(write_and_record(db, world_time_migration, [&]() -> DbResult<void> {
    for (const Document& doc : made) TRY(upsert_document(db, doc));
    return {};
  }));
  return made.size();
}

MigrationResult migrate_note_events(Database& db) {
  if (TRY(migration_done(db, note_events_migration))) return std::nullopt;
  std::vector<Document> documents = TRY(load_documents(db));
  std::vector<std::string> dated;
  auto calendar_doc = std::ranges::find(documents, foundry::world_calendar_id, &Document::id);
  if (calendar_doc != documents.end())
    if (auto calendar = calendar_doc->data.find("calendar"); calendar != calendar_doc->data.end()) {
      // The conversion changes the documents it is handed, the calendar document among them.
      const json::Value calendar_value = *calendar;
      dated = foundry::import_note_dates(documents, calendar_value);
    }
  const VersionMap imported = TRY(load_import_state(db));
  const std::set<std::string, std::less<>> changed(dated.begin(), dated.end());

  TRY(write_and_record(db, note_events_migration, [&]() -> DbResult<void> {
    for (const Document& doc : documents)
      if (changed.contains(doc.id)) TRY(write_raised(db, doc, imported));
    return {};
  }));
  return dated.size();
}

}  // namespace kestu::server
