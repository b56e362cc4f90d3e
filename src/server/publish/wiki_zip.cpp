/*
 * Packs the client's page texts and stored assets into a temporary zip and answers it as a
 * download. `site_zip` checks every page path and asset reference before anything touches the
 * disk, so one bad item refuses the whole request with 400. `write_site_zip` then runs on the
 * blocking pool: it registers the entries, whose bytes are read only when the archive is closed,
 * so their sources must last until then. The temporary file belongs to a shared owner that is
 * handed to the response body.
 */
#include "server/publish/wiki_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "platform/try.hpp"
#include "server/accounts/auth.hpp"
#include "server/core/blocking_pool.hpp"
#include "server/core/random_ids.hpp"
#include "server/state/app_state.hpp"

namespace kestu::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t most_top_folder_chars = 60;
constexpr std::size_t most_page_path_bytes = 200;
constexpr std::size_t most_extension_chars = 8;
constexpr int page_compression_level = 6;
// 1980-01-01 00:00:00, the earliest date a zip entry can carry: (year-1980)<<9 | month<<5 | day.
constexpr zip_uint16_t earliest_dos_date = (1 << 5) | 1;
constexpr zip_uint16_t earliest_dos_time = 0;
// libzip writes no file for an archive without entries: the end record alone is a valid zip.
constexpr std::string_view empty_zip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Covers the early returns: an archive dropped before a successful close is discarded without
// being written.
struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

bool is_readable_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Opening a directory for reading succeeds, so the file type is checked as well.
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

// Adds one entry; a name already in the archive is skipped (false).
// The zip writer refusing an entry is a fault of ours (the archive is written at its close).
ApiResult<bool> add_entry(zip_t* archive, const std::string& name, zip_source_t* source, bool compress) {
  // Creating a source can fail with null; the reason is then kept in the archive.
  if (!source) return std::unexpected(api_error(500, zip_strerror(archive)));
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The source is ours to free only while adding it has failed. After a successful add the
    // archive owns it, so the later error return must not free it.
    zip_source_free(source);
    return std::unexpected(api_error(500, zip_strerror(archive)));
  }
  auto at = static_cast<zip_uint64_t>(index);
  int method = compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
  zip_uint32_t level = compress ? page_compression_level : 0;
  // A fixed date keeps the time of packing out of the entries.
  if (zip_set_file_compression(archive, at, method, level) != 0 ||
      zip_file_set_dostime(archive, at, earliest_dos_time, earliest_dos_date, 0) != 0)
    return std::unexpected(api_error(500, zip_strerror(archive)));
  return true;
}

// Lowers only A to F; other characters stay as they are for `parse_content_hash` to judge.
std::string lower_hex(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string wiki_top_folder(std::string_view name) {
  std::string folder;
  for (char c : name) {
    // The limit counts the characters kept, not those read: "My Wiki!" becomes "MyWiki", and 100
    // spaces before a name cost nothing.
    if (folder.size() == most_top_folder_chars) break;
    if (is_ascii_alnum(c) || c == '-' || c == '_') folder += c;
  }
  return folder.empty() ? std::string("wiki") : folder;
}

// "assets/" is reserved so that a page can't take the name of an asset entry.
bool is_page_path(std::string_view path) {
  if (path.empty() || path.size() > most_page_path_bytes || path.starts_with('/') || path.starts_with("assets/"))
    return false;
  for (char c : path)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  // Takes one segment per round. "a/../b" passes "a" and fails at ".."; "a/" fails because the
  // segment after its last slash is empty.
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<WikiAsset> parse_wiki_asset(std::string_view reference) {
  constexpr std::string_view prefix = "asset:";
  if (!reference.starts_with(prefix)) return std::nullopt;
  reference.remove_prefix(prefix.size());
  // Splits at the first dot, so "tar.gz" after the hash would be the extension, and its inner dot
  // makes the reference fail.
  auto dot = reference.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = reference.substr(dot + 1);
  if (extension.empty() || extension.size() > most_extension_chars || !std::ranges::all_of(extension, is_ascii_alnum))
    return std::nullopt;
  // Lowering the digits first lets both spellings of a hash lead to the same entry name.
  auto hash = assets::parse_content_hash(std::string_view(lower_hex(reference.substr(0, dot))));
  if (!hash) return std::nullopt;
  return WikiAsset{*hash, std::string(extension)};
}

ApiResult<void> write_site_zip(const fs::path& target, std::string_view top_folder,
                               const std::map<std::string, std::string>& pages, const std::vector<ZipAsset>& assets) {
  // The second text also names the target path.
  auto not_written = [&](std::string_view text) {
    return std::unexpected(storage_failure(500, text, fmt::format("writing {}: {}", target.string(), text)));
  };
  int error_code = 0;
  std::unique_ptr<zip_t, ArchiveDiscarder> archive(zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code));
  if (!archive) {
    // With no archive to ask, the text comes from the error code. It is copied into a string
    // before `zip_error_fini` releases the error.
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return not_written(text);
  }
  // Holds full entry names, top folder included. Pages need no duplicate check, since their map
  // keys are unique.
  std::set<std::string, std::less<>> written;
  for (const auto& [path, text] : pages) {
    std::string name = fmt::format("{}/{}", top_folder, path);
    written.insert(name);
    // The page texts outlive the archive: it reads them when it is closed.
    TRY(add_entry(archive.get(), name, zip_source_buffer(archive.get(), text.data(), text.size(), 0), true));
  }
  for (const ZipAsset& asset : assets) {
    std::string name = fmt::format("{}/{}", top_folder, asset.entry);
    if (written.contains(name)) continue;  // the same asset listed twice
    // Checked now because the bytes are read only at the close, where a missing object would fail
    // the whole archive and not just its own entry.
    if (!is_readable_file(asset.object)) continue;
    written.insert(name);
    // Read from disk in pieces when the archive is closed, never whole in memory.
    TRY(add_entry(archive.get(), name, zip_source_file(archive.get(), asset.object.c_str(), 0, -1), false));
  }
  // A failed close leaves the archive allocated, so its error text can still be read and the
  // deleter discards it. A successful close frees it, and the pointer must then be released or it
  // would be freed twice.
  if (zip_close(archive.get()) != 0) return not_written(zip_strerror(archive.get()));
  archive.release();  // closed: nothing left to discard
  // Also reached when assets were listed but none could be read.
  if (written.empty()) {
    std::FILE* file = std::fopen(target.c_str(), "wb");
    if (!file) return not_written(std::strerror(errno));
    bool ok = std::fwrite(empty_zip.data(), 1, empty_zip.size(), file) == empty_zip.size();
    // `fclose` stands first so that the file is closed even after a short write; it can also
    // report a failure to flush buffered bytes.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) return not_written("could not write the archive");
  }
  return {};
}

boost::asio::awaitable<http::Reply> site_zip(AppState& state, http::Request&, const Gm&,
                                             ZipRequest wanted) {
  const std::string top_folder = wiki_top_folder(wanted.name);
  for (const auto& [path, text] : wanted.files)
    if (!is_page_path(path)) co_return std::unexpected(api_error(400, fmt::format("\"{}\" isn't a page path", path)));
  std::vector<ZipAsset> listed;
  listed.reserve(wanted.assets.size());
  for (const std::string& reference : wanted.assets) {
    auto asset = parse_wiki_asset(reference);
    if (!asset) co_return std::unexpected(api_error(400, fmt::format("\"{}\" isn't an asset", reference)));
    // The entry name is rebuilt from the parsed hash, while the extension keeps its case: the same
    // asset as ".png" and ".PNG" gives two entries.
    listed.push_back(ZipAsset{state.assets.object_path(asset->hash),
                              fmt::format("assets/{}.{}", assets::hash_hex(asset->hash), asset->extension)});
  }

  // A random name keeps requests running at the same time from writing to one file.
  const std::string suffix = CO_TRY(new_hex_token()).substr(0, 16);
  const fs::path archive = fs::temp_directory_path() / fmt::format("kestu-wiki-{}.zip", suffix);
  // The archive goes once the answer is sent or dropped, or here when building it fails.
  std::shared_ptr<const void> archive_owner = http::remove_file_when_released(archive.string());
  // The lambda refers to locals of this coroutine, which stay alive while it waits for the pool.
  auto built = co_await on_blocking_pool([&]() -> ApiResult<http::FileBody> {
    try {
      TRY(write_site_zip(archive, top_folder, wanted.files, listed));
      // Passing the owner along lets the file outlast this coroutine until the body is done with
      // it.
      auto body = http::whole_file_body(archive.string(), archive_owner);
      if (!body) return std::unexpected(io_error(body.error()));
      return std::move(*body);
    } catch (const std::exception& error) {
      return std::unexpected(api_error(500, error.what()));
    }
  });
  http::FileBody body = CO_TRY(std::move(built));
  http::Response response;
  response.status = 200;
  response.headers.set("content-type", "application/zip");
  response.headers.set("content-disposition", "attachment; filename=\"wiki.zip\"");
  response.file = std::move(body);
  co_return response;
}

}  // namespace kestu::server
