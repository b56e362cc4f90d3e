#pragma once
// The running program's own file, and whether another process still runs.

#include <expected>
#include <filesystem>
#include <string>

namespace kestu::platform {

// The program file's absolute path (from /proc/self/exe), or the system's error text.
std::expected<std::filesystem::path, std::string> own_program_path();

// Whether no process with this id runs any more (a process of another user still counts as
// running). What a process that died part-way left behind may then be cleared away.
bool process_has_ended(long long pid);

}  // namespace kestu::platform
