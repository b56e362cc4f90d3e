#pragma once
// The running program's own file.

#include <expected>
#include <filesystem>
#include <string>

namespace kestu::platform {

// The program file's absolute path (from /proc/self/exe), or the system's error text.
std::expected<std::filesystem::path, std::string> own_program_path();

}  // namespace kestu::platform
