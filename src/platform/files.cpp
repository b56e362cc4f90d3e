#include "platform/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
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
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code missing() { return std::make_error_code(std::errc::no_such_file_or_directory); }

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

std::unique_ptr<char, FreeText> real_path(const fs::path& path) {
  return std::unique_ptr<char, FreeText>(::realpath(path.c_str(), nullptr));
}

// The slow way, with every link resolved in this process: for an absolute link (which the
// kernel's beneath-lookup refuses even when it points inside) and kernels without that lookup.
std::expected<struct stat, std::error_code> stat_resolved_inside(const fs::path& folder, const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
  auto real_folder = real_path(folder);
  auto real = real_path(path);
  if (!real_folder || !real) return std::unexpected(missing());
  std::string_view top = real_folder.get(), target = real.get();
  bool inside = top == "/" || target == top || (target.starts_with(top) && target[top.size()] == '/');
  if (!inside) return std::unexpected(missing());
  return info;
}

}  // namespace

std::expected<struct stat, std::error_code> stat_inside(const fs::path& folder, const fs::path& path) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return std::unexpected(missing());
  ClosedOnExit top{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (top.fd < 0) return std::unexpected(last_error());
  // The kernel walks the path and fails it when any step, a link's target included, would
  // leave the folder: one call, no race between the check and the look.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  ClosedOnExit opened{static_cast<int>(::syscall(SYS_openat2, top.fd, relative.c_str(), &how, sizeof how))};
  if (opened.fd < 0) {
    if (errno == EXDEV || errno == ENOSYS || errno == EPERM) return stat_resolved_inside(folder, path);
    return std::unexpected(last_error());
  }
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0) return std::unexpected(last_error());
  return info;
}

}  // namespace kestu::platform
