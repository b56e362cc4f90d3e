/*
 * Replaces a file by writing a temporary, syncing and closing it, then renaming it over the
 * target. Each step runs only while no error is recorded, except the close, which always runs.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.hpp"

namespace kestu::platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<void, PrivateFileFailure> write_private_file(const std::filesystem::path& path,
                                                           const std::filesystem::path& temporary,
                                                           std::string_view bytes) {
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(PrivateFileFailure{last_error()});
  // O_TRUNC keeps the mode of a temporary left behind by an earlier run.
  std::error_code failed;
  // Comes before the first byte is written, so new content never enters a file still carrying a
  // looser mode.
  if (::fchmod(fd, 0600) != 0) failed = last_error();
  if (!failed)
    if (auto written = write_all(fd, bytes); !written) failed = written.error();
  if (!failed && ::fsync(fd) != 0) failed = last_error();
  // An earlier error is kept, since it is the cause to report.
  if (::close(fd) != 0 && !failed) failed = last_error();
  if (!failed && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
  bool renaming = !failed;
  // Read before unlink, which may overwrite errno.
  if (renaming) failed = last_error();
  ::unlink(temporary.c_str());
  return std::unexpected(PrivateFileFailure{failed, renaming});
}

}  // namespace kestu::platform
