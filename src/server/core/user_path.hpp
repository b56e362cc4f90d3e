#pragma once

#include <filesystem>
#include <string_view>

namespace kestu::server {

// The path to open for a file or folder path a user typed. The text is trimmed of white
// space; when nothing exists there and it is a Windows drive path ("C:\Foundry\Data"),
// the same path under the drive's mount point ("/mnt/c/Foundry/Data") is used when that
// exists. Never fails: whether the result is usable is the caller's test when it opens it.
std::filesystem::path resolve_user_path(std::string_view typed);

// As above, with the folder that holds the drive mount points given (tests use their own).
std::filesystem::path resolve_user_path(std::string_view typed, const std::filesystem::path& mount_root);

}  // namespace kestu::server
