#pragma once
// The content registry and its locks as the application state holds them. The packs are
// shared by handle and only named here, so that the many files that include the application
// state need not read the packs' manifests (content/registry.hpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "server/core/async_mutex.hpp"

namespace kestu::server {

struct ContentPack;  // content/registry.hpp

using ContentPackHandle = std::shared_ptr<const ContentPack>;

struct ContentRegistry {
  std::filesystem::path installed_root;
  std::optional<std::filesystem::path> builtin_root;
  std::unordered_map<std::string, ContentPackHandle> packs;
};

// std::filesystem::rename, answering its error code.
std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// The registry and its locks, as the application state holds them. `lock` guards the
// registry itself and is held for lookups, copies and the swap of a rebuilt registry only,
// never across I/O, so runtime threads may take it. `changes` is awaited by install and
// removal for their whole run (checks, folder moves, rescan) so that two never interleave.
struct SharedContentRegistry {
  mutable std::shared_mutex lock;
  ContentRegistry registry;
  AsyncMutex changes;
  // How install and removal move pack folders; tests put a failing move here.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> move_folder =
      rename_folder;
};

}  // namespace kestu::server
