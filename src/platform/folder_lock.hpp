#pragma once
// An exclusive advisory lock on a file, held for the life of the process (or of the value):
// two programs that each take it on the same data folder never write it at the same time.

#include <expected>
#include <filesystem>
#include <string>

namespace kestu::platform {

struct FolderLock {
  int fd = -1;
  FolderLock() = default;
  explicit FolderLock(int fd) : fd(fd) {}
  FolderLock(FolderLock&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
};

enum class LockFailure { held_elsewhere, io };

struct LockError {
  LockFailure kind = LockFailure::io;
  std::string detail;
};

// Takes the lock on `file` (created when missing) without waiting.
std::expected<FolderLock, LockError> try_lock_file(const std::filesystem::path& file);

}  // namespace kestu::platform
