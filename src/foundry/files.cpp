/*
 * Tests paths, checks relative ones and reads whole files, handing failures back as values. The
 * two tests turn a system error into false, while the reader and the size query return the errno
 * text or one shared phrase for things that are not regular files. The remaining two functions
 * look only at bytes and never touch the disk.
 */
#include "foundry/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/closed_on_exit.hpp"
#include "shared/unicode.hpp"

namespace kestu::foundry {

namespace fs = std::filesystem;

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string lossy_utf8(std::string_view bytes) {
  if (shared::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  // The loop ends only because next_scalar moves offset past what it consumed.
  std::size_t offset = 0;
  while (offset < bytes.size()) shared::append_utf8(out, shared::next_scalar(bytes, offset));
  return out;
}

bool stays_inside(std::string_view relative) {
  if (relative.empty()) return true;
  if (relative.front() == '/' || relative.front() == '\\') return false;
  // A drive such as C: (Windows paths arrive in Foundry data as well).
  if (relative.size() >= 2 && relative[1] == ':' &&
      ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z')))
    return false;
  std::size_t start = 0;
  // The bound is <= so that the empty component after a trailing separator is still visited. Whole
  // components are compared: "a..b" passes, while "a/.." yields "a", then ".." at start 2, and is
  // refused.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

std::string errno_text(int error) { return std::strerror(error); }

constexpr std::string_view not_regular_text = "not a regular file";

}  // namespace

std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  platform::ClosedOnExit opened{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  int fd = opened.fd;
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(not_regular_text));
  std::string content;
  // st_size is only a first guess. A read of length 0 would look like the end of the file, so the
  // buffer must have room before each read. With 10 bytes, filled reaches 10, the buffer grows to
  // 65546, the next read returns 0, and the last resize cuts it back to 10.
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) content.resize(content.size() + 64 * 1024);  // the file grew
    ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

std::expected<std::uint64_t, std::string> regular_file_size(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(not_regular_text));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace kestu::foundry
