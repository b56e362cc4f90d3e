/*
 * Moves whole byte sequences through POSIX descriptors in read and write loops, handing errno back
 * as a std::error_code. read_file owns the descriptor it opens, while write_all borrows the
 * caller's and leaves it open, on failure too.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/closed_on_exit.hpp"

namespace kestu::platform {

namespace fs = std::filesystem;

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  auto system_error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  ClosedOnExit opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (opened.fd < 0) return system_error();
  std::string text;
  struct stat info {};
  // Only a reservation: the loop below reads until a count of 0, so a wrong size costs
  // reallocations, not bytes.
  if (::fstat(opened.fd, &info) == 0 && S_ISREG(info.st_mode)) text.reserve(static_cast<std::size_t>(info.st_size));
  char block[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(opened.fd, block, sizeof block);
    if (count < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (count == 0) return text;
    text.append(block, static_cast<std::size_t>(count));
  }
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // After 3 of 10 bytes are written, the view holds the remaining 7.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kestu::platform
