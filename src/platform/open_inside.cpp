#include "platform/open_inside.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/closed_on_exit.hpp"

namespace kestu::platform {

namespace fs = std::filesystem;

OpenFile::OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)), info(other.info) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    info = other.info;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Non-blocking so that a FIFO placed in a served folder cannot hold a thread in open(); reads
// of regular files ignore the flag.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code missing() { return std::make_error_code(std::errc::no_such_file_or_directory); }

// Takes `fd` over (a failed open's -1 included) with what fstat tells of it.
std::expected<OpenFile, std::error_code> taken_over(int fd) {
  if (fd < 0) return std::unexpected(last_error());
  OpenFile file;
  file.fd = fd;
  if (::fstat(file.fd, &file.info) != 0) return std::unexpected(last_error());
  return file;
}

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

// Where the descriptor's file is, as the kernel names it.
std::optional<std::string> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX + 1> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(length));
}

// The slow way, for an absolute link (which the kernel's beneath-walk refuses even when it
// points inside) and kernels without that walk: open by path, then ask where the descriptor
// landed. Whatever the path named at the moment of the open, the check and the bytes served
// are of the one file the descriptor holds.
std::expected<OpenFile, std::error_code> open_then_check(const fs::path& folder, const fs::path& path) {
  auto file = taken_over(::open(path.c_str(), read_flags));
  if (!file) return file;
  std::unique_ptr<char, FreeText> real_folder(::realpath(folder.c_str(), nullptr));
  auto real = descriptor_path(file->fd);
  if (!real_folder || !real) return std::unexpected(missing());
  std::string_view top = real_folder.get(), target = *real;
  const bool inside = top == "/" || target == top || (target.starts_with(top) && target[top.size()] == '/');
  if (!inside) return std::unexpected(missing());
  return file;
}

}  // namespace

std::expected<OpenFile, std::error_code> open_inside(const fs::path& folder, const fs::path& path) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return std::unexpected(missing());
  ClosedOnExit top{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (top.fd < 0) return std::unexpected(last_error());
  open_how how{};
  how.flags = read_flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, top.fd, relative.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == EXDEV || errno == ENOSYS || errno == EPERM)) return open_then_check(folder, path);
  return taken_over(fd);
}

std::expected<OpenFile, std::error_code> open_for_reading(const fs::path& path) {
  return taken_over(::open(path.c_str(), read_flags));
}

}  // namespace kestu::platform
