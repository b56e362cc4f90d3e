#pragma once
// The embedded archive: the browser client, the installed game systems and the built-in
// theme packs, zipped at build time into the program's read-only data. Start-up unpacks it
// once per build into <data>/app/<build id> and reads everything from there as plain files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "server/settings/config.hpp"

namespace kestu::server {

// 16 lower-case hexadecimal digits: the start of the archive's SHA-256.
std::string_view build_id();

// The archive's bytes, straight from the program's memory.
std::span<const std::byte> embedded_archive();

// <data>/app
std::filesystem::path app_folder(const std::filesystem::path& data_folder);

// Puts this build's files on disk once and gives their folder, <data>/app/<build id>. The
// files are unpacked into "<build id>.partial" first; the marker ".complete" written last
// shows a finished unpack, which later starts skip. Folders of other builds are removed.
// The failure is a storage failure whose text is the file system's or the archive reader's
// message; its cause names the file.
ApiResult<std::filesystem::path> unpack_bundle(const std::filesystem::path& data_folder);

// The same for any archive and identifier.
ApiResult<std::filesystem::path> unpack_archive(const std::filesystem::path& data_folder,
                                                std::span<const std::byte> archive, std::string_view build);

// The three folders the server reads from: KESTU_WEB_ROOT, KESTU_SYSTEMS and KESTU_PACKS
// when set (an empty value counts as set; one that is not Unicode text as unset), else the
// web, systems and packs folders of the unpacked build.
struct BundleFolders {
  std::filesystem::path web;
  std::filesystem::path systems;
  std::filesystem::path packs;
};
BundleFolders bundle_folders(const std::filesystem::path& build_folder, const EnvLookup& env);

}  // namespace kestu::server
