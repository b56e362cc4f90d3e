/*
 * Handles the folder moves and the registry refresh behind a change to the installed root. A
 * caller gets a hidden work path, fills it, swaps it into place and then rescans. Nothing here
 * takes content.changes, so the caller has to hold it across the whole run.
 */
#include "server/content/work_folders.hpp"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/try.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/random_ids.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

ApiResult<fs::path> content_work_path(const fs::path& installed_root, std::string_view kind, std::string_view suffix) {
  return installed_root / fmt::format(".{}-{}{}", kind, TRY(new_random_id()), suffix);
}

void remove_work_path(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) spdlog::warn("could not remove {}: {}", path.string(), error.message());
}

ApiResult<void> move_pack_into_place(SharedContentRegistry& content, const fs::path& work, const fs::path& destination,
                                     const fs::path& aside, bool taken, std::string_view action) {
  if (taken) {
    // A failure here has moved nothing, so there is nothing to put back.
    if (auto error = content.move_folder(destination, aside)) return std::unexpected(io_error(error));
  }
  if (auto error = content.move_folder(work, destination)) {
    if (taken) {
      if (auto back = content.move_folder(aside, destination))
        spdlog::error("could not put {} back after a failed {}: {}", destination.string(), action, back.message());
    }
    // Reports the failed move into place, even when the move back failed too; that one is only
    // logged.
    return std::unexpected(io_error(error));
  }
  return {};
}

boost::asio::awaitable<void> rescan_content_packs(SharedContentRegistry& content) {
  ContentRegistry roots;
  {
    // The roots are copied in a scope of their own, so that the lock is released before the
    // co_await below.
    std::shared_lock lock(content.lock);
    roots.installed_root = content.registry.installed_root;
    roots.builtin_root = content.registry.builtin_root;
  }
  ContentRegistry fresh =
      co_await on_blocking_pool([&] { return load_content_packs(roots.builtin_root, roots.installed_root); });
  std::unique_lock lock(content.lock);
  content.registry = std::move(fresh);
}

}  // namespace kestu::server
