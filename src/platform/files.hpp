#pragma once
// Reading whole files and writing to an open file descriptor.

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

}  // namespace kestu::platform
