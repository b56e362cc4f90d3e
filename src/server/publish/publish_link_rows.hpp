#pragma once
// The publish_links table of the server database: one row per secret-token link through which
// a world is read without an account, and one function per statement. The caller holds the
// server database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/sqlite.hpp"

namespace kestu::server {

struct PublishLinkRow {
  std::string token;
  std::string world_id;
  std::string label;
  std::string reader;
  bool maps = false;
  bool timelines = false;
  bool graph = false;
  std::int64_t created = 0;
};

DbResult<void> insert_publish_link(Database& db, const PublishLinkRow& link);
DbResult<std::optional<PublishLinkRow>> publish_link_by_token(Database& db, std::string_view token);
DbResult<std::vector<PublishLinkRow>> publish_links_of_world(Database& db, std::string_view world_id);
// Whether a link had the old token (and now has the new one).
DbResult<bool> rotate_publish_token(Database& db, std::string_view old_token, std::string_view new_token);
DbResult<void> delete_publish_link_row(Database& db, std::string_view token);

}  // namespace kestu::server
