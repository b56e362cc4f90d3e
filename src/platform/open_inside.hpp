#pragma once
// Opening a file below a folder so that the file read is the file checked: the kernel walks the
// path beneath the folder and fails any step that would leave it, and everything told of the
// file (its kind, length, times) and every byte served comes from that one descriptor. A check
// on a path followed by an open of the same path would read whatever the path names by then.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace kestu::platform {

// A descriptor open for reading, closed with its holder, and what fstat told of it.
struct OpenFile {
  int fd = -1;
  struct stat info {};

  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool is_regular() const { return S_ISREG(info.st_mode); }
  bool is_folder() const { return S_ISDIR(info.st_mode); }
};

// `path`, a path below `folder` (or `folder` itself), opened for reading with every link on its
// way followed, when it resolves inside `folder`: links that stay inside work, while a path that
// leads out of the folder fails as a missing one does (no_such_file_or_directory). Links in
// `folder`'s own path are followed freely. Opening never waits (a FIFO is opened at once).
std::expected<OpenFile, std::error_code> open_inside(const std::filesystem::path& folder,
                                                     const std::filesystem::path& path);

// A file of the server's own making, opened for reading as it is.
std::expected<OpenFile, std::error_code> open_for_reading(const std::filesystem::path& path);

}  // namespace kestu::platform
