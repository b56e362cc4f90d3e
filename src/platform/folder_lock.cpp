/*
 * Takes a non-blocking flock and ties it to a descriptor with a single owner. Closing that
 * descriptor releases the lock, so moves leave -1 behind and the destructor skips it.
 */
#include "platform/folder_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestu::platform {

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd >= 0) ::close(fd);
}

std::expected<FolderLock, LockError> try_lock_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(LockError{LockFailure::io, std::strerror(errno)});
  // The holder owns the descriptor from here, so both failure returns below close it.
  FolderLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(LockError{LockFailure::held_elsewhere, std::strerror(error)});
    return std::unexpected(LockError{LockFailure::io, std::strerror(error)});
  }
  return lock;
}

}  // namespace kestu::platform
