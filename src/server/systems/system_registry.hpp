#pragma once
// The registry of game systems as the application state holds it. Its entries are shared by
// handle and only named here, so that the many files that include the application state need
// not read the systems' own records (systems/systems.hpp).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kestu::server {

struct GameSystem;  // systems/systems.hpp

using GameSystemHandle = std::shared_ptr<const GameSystem>;

struct SystemRegistry {
  std::optional<std::filesystem::path> installed_root;
  std::optional<std::filesystem::path> built_root;  // none: this server keeps no built systems
  // Behind a pointer so that the registry itself can be moved into the application state.
  std::unique_ptr<std::shared_mutex> lock = std::make_unique<std::shared_mutex>();
  std::map<std::string, GameSystemHandle> systems;  // guarded by `lock`
};

}  // namespace kestu::server
