#pragma once
// File-system tests and reads on folders that other programs own. A "file" is a regular
// file (links followed): a FIFO or device named like a manifest or a picture must never be
// opened for reading, or the read would wait forever.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::foundry {

bool names_regular_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

// A path's text for messages and reports: the bytes as UTF-8, ill-formed sequences as U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// A relative path that stays inside the folder it is joined to: no root, no drive and no
// ".." component. Paths taken from outside data pass this before they are used.
bool stays_inside(std::string_view relative);

// The whole content of a regular file, or the system's description of why not. The file is
// opened without waiting (a FIFO swapped in after a test does not block) and checked to be
// regular on the open descriptor.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// The size of a regular file (links followed), or the description of why not.
std::expected<std::uint64_t, std::string> regular_file_size(const std::filesystem::path& path);

}  // namespace kestu::foundry
