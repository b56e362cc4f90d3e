#pragma once
// Unpacking an uploaded pack zip from memory, and finding the folder that holds pack.json.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "server/core/api_error.hpp"

namespace kestu::server {

struct UnzipLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // content produced, all entries together
  std::uint64_t max_entries = 100'000;
};

// Writes the archive's folders and files under `dest` (created as needed). Entry names that
// would leave `dest`, or that are links, are refused; '/' and '\' both separate folders.
// The entries' declared sizes are held against the limit before anything is written, and an
// entry that inflates past its declared size fails, so no more than the limit ever reaches
// the disk. A failure part-way leaves what was written; removing `dest` is the caller's task.
// Every failure is answered 400: the zip's own problems are refusals, a file or folder that
// can't be written is a storage failure.
ApiResult<void> unzip_pack(std::span<const std::byte> zip, const std::filesystem::path& dest,
                           const UnzipLimits& limits = {});

// `folder` when it holds pack.json, else its only subfolder when that one does; 400 otherwise
// (a folder that can't be listed is a storage failure).
ApiResult<std::filesystem::path> find_pack_root(const std::filesystem::path& folder);

}  // namespace kestu::server
