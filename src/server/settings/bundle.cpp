/*
 * Unpacks a zip archive held in memory into a folder named after the build, and picks the folders
 * the server reads from. unpack_archive looks for the marker first; without it, extract_archive
 * and then write_marker fill a staging folder beside the final one, and a rename puts it in place,
 * so a half-done unpack stays under the staging name. Whether or not it had to unpack, a
 * successful run ends by pruning the other folders. A failure before the rename returns early
 * through TRY and leaves the staging folder for the next run to clear.
 */
#include "server/settings/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zip.h>

#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/core/api_error.hpp"
#include "server/core/named_logger.hpp"
#include "shared/unicode.hpp"

// Defined by the source generated from bundle/ at build time.
extern "C" const char kestu_bundle_build_id[];
extern "C" const unsigned char kestu_bundle_archive_begin[];
extern "C" const unsigned char kestu_bundle_archive_end[];

namespace kestu::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view marker_name = ".complete";
constexpr std::string_view staging_suffix = ".partial";
constexpr std::size_t copy_block_size = 8 * 1024;

// Failures of the unpack are storage failures: the disk, or the archive reader (the archive is
// the program's own, so a damaged one is not the user's to mend).
std::unexpected<ApiError> os_failure(const std::error_code& error, const fs::path& where) {
  return std::unexpected(with_context(io_error(error), where.string()));
}
// Takes an errno value. Callers pass errno as the argument itself, so it is read before a
// destructor's close can change it.
std::unexpected<ApiError> os_failure(int error, const fs::path& where) {
  return os_failure(std::error_code(error, std::system_category()), where);
}
// The reader's text is used twice: alone as the message and, behind "reading the archive: ", as
// the cause.
std::unexpected<ApiError> archive_failure(std::string_view text) {
  return std::unexpected(storage_failure(500, text, fmt::format("reading the archive: {}", text)));
}

// Discards instead of closing: zip_close would write changes back, and this archive is only read.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
// Owns a descriptor across the early returns. The success path takes fd out and leaves -1, so that
// close can be called by hand and its result checked.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The entry's name as a path inside the target folder, or none when it could lead out of
// it: a root, a drive or share prefix, or ".." parts climbing above the folder.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  // Counts the parts kept so far. "a/./../kept.txt" goes 1, 1, 0, 1 and gives "kept.txt";
  // "a/../../y" goes 1, 0, -1 and is refused at the second "..".
  int depth = 0;
  fs::path path;
  std::size_t start = 0;
  // With <=, a name ending in '/' gets one last round with an empty part, which is skipped. After
  // the last part start is size + 1, which ends the loop.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
      path = path.parent_path();
      continue;
    }
    ++depth;
    path /= std::string(part);
  }
  // Names such as "." or "a/.." come down to the folder itself and give no path.
  if (path.empty()) return std::nullopt;
  return path;
}

ApiResult<void> extract_entry(zip_t* archive, zip_uint64_t index, const fs::path& target) {
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return archive_failure(zip_strerror(archive));
  // O_TRUNC means that when two entries come down to one path, the later one replaces the earlier.
  FdCloser out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return os_failure(errno, target);
  std::vector<char> block(copy_block_size);
  while (true) {
    // libzip checks the entry's CRC-32 when the end is reached and fails the read then.
    zip_int64_t read = zip_fread(entry.get(), block.data(), block.size());
    if (read < 0) return archive_failure(zip_file_strerror(entry.get()));
    if (read == 0) break;
    if (auto written = platform::write_all(out.fd, {block.data(), static_cast<std::size_t>(read)}); !written)
      return os_failure(written.error(), target);
  }
  // Closed by hand because a delayed write error may show up only here. The exchange keeps the
  // destructor from closing the same number again.
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return os_failure(errno, target);
  return {};
}

ApiResult<void> extract_archive(std::span<const std::byte> bytes, const fs::path& staging) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller: libzip reads them in place, so they must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return archive_failure(text);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // A failed open leaves the source with the caller; after a successful one the archive owns and
    // frees it.
    zip_source_free(source);
    return archive_failure(text);
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
      return archive_failure(zip_strerror(archive.get()));
    std::string_view name = stat.name;
    auto relative = enclosed_name(name);
    if (!relative) continue;  // an entry that would leave the folder is not written
    fs::path target = staging / *relative;
    std::error_code made;
    // back() is allowed because enclosed_name has already refused an empty name. A final '/' marks
    // a folder entry.
    if (name.back() == '/') {
      fs::create_directories(target, made);
      if (made) return os_failure(made, target);
      continue;
    }
    // A zip may list a file without an entry for its folder, so the parents are made for each
    // file.
    fs::create_directories(target.parent_path(), made);
    if (made) return os_failure(made, target.parent_path());
    TRY(extract_entry(archive.get(), index, target));
  }
  return {};
}

ApiResult<void> write_marker(const fs::path& file, std::string_view build) {
  FdCloser out{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return os_failure(errno, file);
  if (auto written = platform::write_all(out.fd, build); !written) return os_failure(written.error(), file);
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return os_failure(errno, file);
  return {};
}

// Removes everything in the app folder but this build's folder. Plain files stay, and a
// link is never followed; failures are ignored.
void prune_other_builds(const fs::path& app, std::string_view build) {
  std::error_code error;
  fs::directory_iterator entries(app, error);
  if (error) return;
  for (const auto& entry : entries) {
    // The name must match in full, so this build's own leftover ".partial" folder is removed too.
    if (entry.path().filename() == build) continue;
    std::error_code ignored;
    if (entry.symlink_status(ignored).type() != fs::file_type::directory) continue;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

std::string_view build_id() { return kestu_bundle_build_id; }

std::span<const std::byte> embedded_archive() {
  // The symbols mark the first byte and one past the last, so their difference is the size.
  return {reinterpret_cast<const std::byte*>(kestu_bundle_archive_begin),
          static_cast<std::size_t>(kestu_bundle_archive_end - kestu_bundle_archive_begin)};
}

fs::path app_folder(const fs::path& data_folder) { return data_folder / "app"; }

ApiResult<fs::path> unpack_archive(const fs::path& data_folder, std::span<const std::byte> archive,
                                   std::string_view build) {
  const fs::path app = app_folder(data_folder);
  const fs::path build_folder = app / std::string(build);
  // Staging shares its parent with the final folder, so the rename moves the whole tree in one
  // step without copying.
  const fs::path staging = app / (std::string(build) + std::string(staging_suffix));
  const fs::path marker = build_folder / marker_name;

  std::error_code error;
  // Only the marker's presence counts; its text is not compared with the build.
  if (!fs::exists(fs::symlink_status(marker, error))) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::create_directories(staging, error);
    if (error) return os_failure(error, staging);
    TRY(extract_archive(archive, staging));
    // The marker goes last: a staging folder without it is never taken for a finished one.
    TRY(write_marker(staging / marker_name, build));
    // A rename cannot replace a folder that has files in it, so an old one without a marker is
    // removed first.
    fs::remove_all(build_folder, ignored);
    fs::rename(staging, build_folder, error);
    if (error) return os_failure(error, build_folder);
    named_logger("kestu_server::bundle")
        ->info("unpacked this build's files into {}", json::log_text(build_folder.string()));
  }
  prune_other_builds(app, build);
  return build_folder;
}

ApiResult<fs::path> unpack_bundle(const fs::path& data_folder) {
  return unpack_archive(data_folder, embedded_archive(), build_id());
}

BundleFolders bundle_folders(const fs::path& build_folder, const EnvLookup& env) {
  auto folder = [&](std::string_view variable, std::string_view inside) {
    auto value = env(variable);
    if (value && shared::is_valid_utf8(*value)) return fs::path(*value);
    return build_folder / inside;
  };
  return BundleFolders{folder("KESTU_WEB_ROOT", "web"), folder("KESTU_SYSTEMS", "systems"),
                       folder("KESTU_PACKS", "packs")};
}

}  // namespace kestu::server
