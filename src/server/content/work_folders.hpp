#pragma once
// What install, removal and adventure export share when they change the installed root:
// hidden work paths, the swap of a pack folder into place, and the rescan afterwards.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/content/registry.hpp"
#include "server/core/api_error.hpp"

namespace kestu::server {

// A work file or folder in the installed root, ".{kind}-{random}{suffix}": its leading dot
// hides it from the registry, and start-up clears what an interrupted request left.
ApiResult<std::filesystem::path> content_work_path(const std::filesystem::path& installed_root, std::string_view kind,
                                                   std::string_view suffix = {});

// Removes a work path and what it holds, if there; a failure is only logged.
void remove_work_path(const std::filesystem::path& path);

// Moves the folder `work` to `destination`. When `taken`, the folder already there is moved
// to `aside` first (the caller deletes it after success); a failed move puts it back.
// `action` names the request in the log ("install", "export").
ApiResult<void> move_pack_into_place(SharedContentRegistry& content, const std::filesystem::path& work,
                                     const std::filesystem::path& destination, const std::filesystem::path& aside,
                                     bool taken, std::string_view action);

// Rescans the registry's roots off the runtime and swaps the result in under the write lock.
boost::asio::awaitable<void> rescan_content_packs(SharedContentRegistry& content);

}  // namespace kestu::server
