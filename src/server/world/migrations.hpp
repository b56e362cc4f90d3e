#pragma once
// Named upgrades of a world database, run when the world is launched: each one converts the
// documents it concerns and records its name in the same transaction, so that it runs once,
// and a failed one leaves the database as it was and runs again at the next launch.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "server/db/sqlite.hpp"

namespace kestu::server {

inline constexpr std::string_view journals_to_entries_migration = "m3a-journals-to-entries";
inline constexpr std::string_view world_time_migration = "m5a-world-time";
inline constexpr std::string_view note_events_migration = "m5a-note-events";
// The plain copy of world.sqlite made before journals become entries, in the world's folder.
inline constexpr std::string_view pre_entries_backup_file = "world.sqlite.pre-m3a.bak";
inline constexpr std::string_view backup_failed_text = "backing up the world before migrating: {}";

// The snapshot a launch takes before it migrates a world that holds documents.
inline constexpr std::string_view migration_snapshot_name = "Before updating this world";
inline constexpr std::string_view migration_snapshot_reason = "migration";

// True when a known migration is not recorded. A name that cannot be asked about counts as
// pending: the snapshot before migrating is never skipped on a guess.
bool pending_migrations(Database& db);

// Every known migration in order; the first failure stops the run and is its answer: a
// storage failure, 500 with the database's text or the backup's (backup_failed_text).
ApiResult<void> run_world_migrations(const std::filesystem::path& world_folder, Database& db);

// Journals and their pages become wiki entries (ids kept, versions raised by one) after a copy
// of world.sqlite is kept as the backup file. None when already recorded, else the number of
// entries written.
ApiResult<std::optional<std::size_t>> migrate_journals_to_entries(
    const std::filesystem::path& world_folder, Database& db);

// The world clock and calendar made from the Foundry settings kept in the world; a clock or
// calendar the world already has is never replaced. None when already recorded, else the
// number of documents written.
ApiResult<std::optional<std::size_t>> migrate_world_time(Database& db);

// Simple Calendar notes dated on the world's calendar (versions raised by one); without a
// calendar nothing is dated. None when already recorded, else the number of documents dated.
ApiResult<std::optional<std::size_t>> migrate_note_events(Database& db);

}  // namespace kestu::server
