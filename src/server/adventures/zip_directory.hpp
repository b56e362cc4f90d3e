#pragma once
// A folder as a zip archive written to a file: every file below the folder, under one folder
// name inside the archive, compressed with Deflate at level 6 and dated 1980-01-01 00:00.
// Blocking: run it on the blocking pool.

#include <filesystem>
#include <string_view>

#include "server/core/api_error.hpp"

namespace kestu::server {

// Walks `root` with a stack (a folder's files before its subfolders, the subfolders taken
// last in name order first) and writes the archive to `archive`, which libzip fills under
// a temporary name and renames into place. Folders get no entries of their own. Every failure
// is 500 with the underlying text.
ApiResult<void> zip_directory(const std::filesystem::path& root, std::string_view prefix,
                              const std::filesystem::path& archive);

}  // namespace kestu::server
