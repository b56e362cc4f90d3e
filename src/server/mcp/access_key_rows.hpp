#pragma once
// The access_keys table of the server database: one row per personal access key, kept by the
// digest of the key, and one function per statement. The caller holds the server database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/db/sqlite.hpp"

namespace kestu::server {

// A personal access key; its digest column is never read into the record.
struct AccessKey {
  std::string id;
  std::string user_id;
  std::string name;
  std::int64_t created = 0;
  std::optional<std::int64_t> last_used{};
};

DbResult<void> insert_access_key(Database& db, const AccessKey& key, std::string_view hash);
// The key with that digest, without marking it used.
DbResult<std::optional<AccessKey>> access_key_row_by_hash(Database& db, std::string_view hash);
DbResult<void> mark_access_key_used(Database& db, std::string_view key_id, std::int64_t now);
DbResult<std::vector<AccessKey>> list_access_keys(Database& db, std::string_view user_id);
DbResult<std::unordered_map<std::string, std::string>> list_key_names(Database& db);
// False when no key of that id belongs to that user.
DbResult<bool> delete_access_key(Database& db, std::string_view key_id, std::string_view user_id);

}  // namespace kestu::server
