#pragma once
// The packs table of the server database: one row per compendium pack known to the server,
// and one function per statement. The caller holds the server database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/sqlite.hpp"

namespace kestu::server {

struct PackRow {
  std::string id;
  std::string label;
  std::string kind;
  std::optional<std::string> system{};
  std::optional<std::string> world_id{};
  std::string source;
  std::optional<std::string> grp{};
  std::int64_t entries = 0;
  bool players = false;
  std::int64_t imported = 0;
};

DbResult<void> upsert_pack(Database& db, const PackRow& pack);
DbResult<std::optional<PackRow>> pack_by_id(Database& db, std::string_view id);
// No group first, then by group, then by label, byte by byte.
DbResult<std::vector<PackRow>> list_packs(Database& db);
DbResult<void> delete_pack_row(Database& db, std::string_view id);

}  // namespace kestu::server
