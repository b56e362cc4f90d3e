#include "server/world/migrations.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundry/journals.hpp"
#include "server/core/named_logger.hpp"
#include "server/world/world_db.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

using MigrationResult = std::expected<std::optional<std::size_t>, std::string>;

std::unexpected<std::string> failed(const DbError& error) { return std::unexpected(error.message); }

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

// The backup of world.sqlite, made once: an existing backup keeps the state from before the
// first attempt. The copy goes to a temporary name first, so a half copy is never taken for
// a backup.
std::expected<void, std::string> ensure_backup(const fs::path& world_folder, Database& db) {
  const fs::path backup = world_folder / std::string(pre_entries_backup_file);
  std::error_code examined;
  if (fs::exists(backup, examined) && !examined) return {};
  if (auto emptied = checkpoint_wal(db); !emptied) return failed(emptied.error());
  fs::path temporary = backup;
  temporary += ".tmp";
  std::error_code error;
  fs::copy_file(world_folder / "world.sqlite", temporary, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(temporary, backup, error);
  if (error) {
    std::error_code ignored;
    if (fs::is_regular_file(temporary, ignored)) fs::remove(temporary, ignored);
    return std::unexpected(fmt::format(fmt::runtime(backup_failed_text), error.message()));
  }
  return {};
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
};

}  // namespace

bool pending_migrations(Database& db) {
  for (const Migration& migration : known_migrations) {
    auto done = migration_done(db, migration.name);
    if (!done || !*done) return true;
  }
  return false;
}

std::expected<void, std::string> run_world_migrations(const fs::path& world_folder, Database& db) {
  for (const Migration& migration : known_migrations) {
    auto ran = migration.run(world_folder, db);
    if (!ran) return std::unexpected(std::move(ran).error());
    if (!*ran) continue;
    named_logger("kestu_server::migrate", "kestu_server")
        ->info("{} {}={}", fmt::format(fmt::runtime(migration.done_message), pre_entries_backup_file),
               migration.count_field, **ran);
  }
  return {};
}

MigrationResult migrate_journals_to_entries(const fs::path& world_folder, Database& db) {
  auto done = migration_done(db, journals_to_entries_migration);
  if (!done) return failed(done.error());
  if (*done) return std::nullopt;
  auto documents = load_documents(db);
  if (!documents) return failed(documents.error());
  std::vector<Document> journals;
  for (auto& doc : *documents)
    if (doc.kind == DocKind::journal || doc.kind == DocKind::page) journals.push_back(std::move(doc));
  if (!journals.empty())
    if (auto backed_up = ensure_backup(world_folder, db); !backed_up) return std::unexpected(backed_up.error());
  auto imported = load_import_state(db);
  if (!imported) return failed(imported.error());
  const std::vector<Document> entries = foundry::import_entries(journals);

  auto transaction = begin_transaction(db);
  if (!transaction) return failed(transaction.error());
  for (const Document& entry : entries)
    if (auto written = write_raised(db, entry, *imported); !written) return failed(written.error());
  if (auto recorded = record_migration(db, journals_to_entries_migration); !recorded) return failed(recorded.error());
  if (auto committed = commit(*transaction); !committed) return failed(committed.error());
  return entries.size();
}

}  // namespace kestu::server
