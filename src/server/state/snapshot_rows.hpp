#pragma once
// The snapshots table of the server database: one row per copy of a world database, and one
// function per statement. The caller holds the server database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/sqlite.hpp"

namespace kestu::server {

struct SnapshotRow {
  std::string id;
  std::string world_id;
  std::string name;
  std::string reason;
  std::int64_t created = 0;
  std::optional<double> world_time{};
  std::int64_t size = 0;
};

DbResult<void> insert_snapshot(Database& db, const SnapshotRow& snapshot);
DbResult<std::optional<SnapshotRow>> snapshot_by_id(Database& db, std::string_view id);
// Newest first; of two in the same second the one inserted later first.
DbResult<std::vector<SnapshotRow>> list_snapshots(Database& db, std::string_view world_id);
DbResult<void> delete_snapshot_row(Database& db, std::string_view id);

}  // namespace kestu::server
