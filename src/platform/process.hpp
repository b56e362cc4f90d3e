#pragma once
// The running program's own file, whether another process still runs, and how many files it
// may hold open.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestu::platform {

// The program file's absolute path (from /proc/self/exe), or the system's error text.
std::expected<std::filesystem::path, std::string> own_program_path();

// Whether no process with this id runs any more (a process of another user still counts as
// running). What a process that died part-way left behind may then be cleared away.
bool process_has_ended(long long pid);

// Raises the process's soft limit on open files to its hard limit (an unlimited hard limit: to
// the most the system lets a process hold, /proc/sys/fs/nr_open). Every connection holds a
// descriptor, and a common soft limit of 1024 leaves room for only a few hundred. The system's
// error text when it could not.
std::expected<void, std::string> raise_open_file_limit();

// The soft limit on open files in effect; none when unlimited or unknown.
std::optional<std::uint64_t> open_file_limit();

}  // namespace kestu::platform
