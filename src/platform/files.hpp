#pragma once
// Reading whole files, writing to an open file descriptor, and looking at files below a folder
// without leaving it.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestu::platform {

// Every byte of the file at `path`, going on after interrupted reads; the system's error when
// it cannot be opened or read (a folder fails with is_a_directory).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes every byte, going on after short writes and interrupted calls; the system's error
// when a write fails.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// What stat tells of `path`, a path below `folder` (or `folder` itself), when it resolves
// inside `folder` with every link on its way followed: links that stay inside work, while a
// path that leads out of the folder fails as a missing one does (no_such_file_or_directory).
// Links in `folder`'s own path are followed freely.
std::expected<struct stat, std::error_code> stat_inside(const std::filesystem::path& folder,
                                                        const std::filesystem::path& path);

}  // namespace kestu::platform
