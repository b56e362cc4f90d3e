#pragma once
// The token library's tables of the server database, token_library (art) and token_folders,
// and one function per statement. The caller holds the server database. The changes of
// several statements each run in one transaction of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/sqlite.hpp"

namespace kestu::server {

struct TokenArt {
  std::string hash;
  std::string ext;
  std::string name;
  std::string kind;
  std::optional<std::string> folder{};  // absent: the top level
  std::int64_t added = 0;
};

struct TokenFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent{};  // absent: the top level
};

// Where a token-library change moves something: a folder id or the top level.
struct FolderTarget {
  std::optional<std::string> folder{};  // absent: the top level
};

// False when art with that hash is already in the library (the stored row stays).
DbResult<bool> insert_token_art(Database& db, const TokenArt& art);
// Most recently added first.
DbResult<std::vector<TokenArt>> list_token_art(Database& db);
// True when the statements that ran changed at least one row.
DbResult<bool> update_token_art_row(Database& db, std::string_view hash, const std::optional<std::string>& name,
                                    const std::optional<FolderTarget>& folder);
DbResult<bool> token_art_exists(Database& db, std::string_view hash);
// False when no art has exactly that hash text.
DbResult<bool> delete_token_art_row(Database& db, std::string_view hash);
DbResult<void> insert_token_folder(Database& db, const TokenFolder& folder);
DbResult<std::vector<TokenFolder>> list_token_folders(Database& db);
DbResult<bool> update_token_folder_row(Database& db, std::string_view id, const std::optional<std::string>& name,
                                       const std::optional<FolderTarget>& parent);
// Moves the folder's art and sub-folders up to its parent, then removes it; false when no
// such folder exists.
DbResult<bool> delete_token_folder_rows(Database& db, std::string_view id);

}  // namespace kestu::server
