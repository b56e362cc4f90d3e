#pragma once
// Files only their owner may read (keys, certificates): the bytes go to a temporary file made
// with mode 0600, are flushed to disk, and the temporary is renamed over the file, so a reader
// finds the old content or the new one, and the secret is never readable by anyone else.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestu::platform {

struct PrivateFileFailure {
  std::error_code error;
  bool renaming = false;  // the bytes were written; the rename into place failed
};

// Writes `bytes` to `temporary` (a stale one is replaced and made private again) and renames
// it to `path`. On failure the temporary is removed.
std::expected<void, PrivateFileFailure> write_private_file(const std::filesystem::path& path,
                                                           const std::filesystem::path& temporary,
                                                           std::string_view bytes);

}  // namespace kestu::platform
