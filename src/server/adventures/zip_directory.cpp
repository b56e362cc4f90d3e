/*
 * Packs a folder tree into one zip archive through libzip. zip_directory opens the archive and
 * walks the folders with its own stack; each file found gets its name inside the archive from
 * entry_path and is registered by add_file. Registering does not read the contents yet, so the
 * files must stay in place until zip_close at the end. An early return leaves the archive to
 * ZipDiscard, which drops it unwritten.
 */
#include "server/adventures/zip_directory.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <zip.h>

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view text_prefix_not_found = "prefix not found";
// MS-DOS date of 1980-01-01 (day 1, month 1, year 0) and the time 00:00:00.
constexpr zip_uint16_t dos_date_1980 = 0x0021;
constexpr zip_uint16_t dos_time_midnight = 0;
constexpr zip_uint32_t deflate_level = 6;

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

ApiError writer_error(zip_t* archive) { return api_error(500, zip_strerror(archive)); }

// The relative path of `path` below `root`, its parts joined by "/".
ApiResult<std::string> entry_path(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  // The paths are compared as text, without touching the disk: root /a and path /a/b/c.png give
  // b/c.png. An empty result or a leading ".." means the path is not below the root.
  if (relative.empty() || *relative.begin() == "..") return std::unexpected(api_error(500, text_prefix_not_found));
  std::string joined = relative.generic_string();
  std::ranges::replace(joined, '\\', '/');
  return joined;
}

ApiResult<void> add_file(zip_t* archive, const fs::path& file, const std::string& name) {
  zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
  if (!source) return std::unexpected(writer_error(archive));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  // libzip takes over the source when the add succeeds, so it is freed here on failure alone.
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected(writer_error(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, deflate_level) != 0 ||
      zip_file_set_dostime(archive, at, dos_time_midnight, dos_date_1980, 0) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0) != 0)
    return std::unexpected(writer_error(archive));
  return {};
}

}  // namespace

ApiResult<void> zip_directory(const fs::path& root, std::string_view prefix, const fs::path& archive_path) {
  int open_error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(api_error(500, std::move(text)));
  }
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    std::vector<fs::path> paths;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      paths.push_back(it->path());
    // A failed open or step ends the loop above with the error set, so a partly read folder is not
    // taken for a complete one.
    if (error) return std::unexpected(io_error(error));
    // Directory order is unspecified; sorting makes the order of the entries repeatable.
    std::ranges::sort(paths);
    for (const fs::path& path : paths) {
      std::error_code status_error;
      if (fs::is_directory(path, status_error)) {
        stack.push_back(path);
        continue;
      }
      auto relative = entry_path(root, path);
      if (!relative) return std::unexpected(std::move(relative).error());
      auto added = add_file(archive.get(), path, std::string(prefix) + "/" + *relative);
      if (!added) return added;
    }
  }
  // zip_close reads the files, writes a temporary file beside the archive and renames it.
  if (zip_close(archive.get()) != 0) return std::unexpected(writer_error(archive.get()));
  // A successful zip_close has already freed the archive, so the pointer is let go before
  // ZipDiscard can run on it.
  archive.release();
  return {};
}

}  // namespace kestu::server
