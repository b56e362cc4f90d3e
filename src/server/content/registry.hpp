#pragma once
// The content registry: every content pack the server can offer, the built-in theme packs
// first and then the installed packs of <data>/content, by id. Entries never change once
// built and are shared by handle, so a handle stays valid after the registry is rebuilt.
//
// The owner keeps the registry behind one read-write lock: readers hold it for a lookup or
// a copy only; install and removal hold the write lock across their moves and the rescan.

#include <filesystem>
#include <functional>
#include <system_error>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/content/pack_manifest.hpp"
#include "server/content/shared_registry.hpp"

namespace kestu::server {

struct ContentPack {
  PackManifest manifest;
  std::filesystem::path folder;
  bool installed = false;  // found under the installed root; only those can be removed
};

// Scans both roots; never fails (a pack that cannot be read is logged and left out).
// Entries whose name begins with "." are work folders of an install or removal, never packs.
ContentRegistry load_content_packs(const std::optional<std::filesystem::path>& builtin_root,
                                   const std::filesystem::path& installed_root);

// The pack whose id equals `id` byte for byte, or null.
ContentPackHandle find_content_pack(const ContentRegistry& registry, std::string_view id);

// Every pack, in ascending byte order of the titles (stable).
std::vector<ContentPackHandle> content_packs_by_title(const ContentRegistry& registry);

// Removes the work folders (names beginning with ".") an interrupted install or removal
// left in the installed root, with a warning each.
void remove_leftover_work_folders(const std::filesystem::path& installed_root);

}  // namespace kestu::server
