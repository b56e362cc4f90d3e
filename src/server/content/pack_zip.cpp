#include "server/content/pack_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "platform/files.hpp"
#include "platform/try.hpp"

namespace kestu::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t copy_block_size = 64 * 1024;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// The zip's own problems are refused; the disk failing while it is written out is a storage
// failure, answered with the same 400 and the system's text.
ApiError zip_refusal(std::string_view text) { return api_error(400, text); }
ApiError unpack_failure(const fs::path& target, const std::string& text) {
  return storage_failure(400, text, fmt::format("unpacking {}: {}", target.string(), text));
}
ApiError unpack_failure(const fs::path& target, int error) {
  return unpack_failure(target, std::error_code(error, std::system_category()).message());
}

// The name as a path under the destination, or none when it could leave it: a NUL, a root,
// a drive or share prefix, or a ".." that climbs above the top.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  fs::path path;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    bool drive = part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
    if (drive && path.empty() && depth == 0) return std::nullopt;  // C:x, C:\x
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else {
      ++depth;
    }
    path /= std::string(part);
  }
  return path;
}

std::uint32_t little_endian(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

// The first central-directory name holding a NUL, read from the archive's own bytes: the zip
// reader hands names out as C strings, which would hide the NUL. Archives whose directory
// lies beyond 4 GiB (zip64) cannot arrive here under the upload limit and are not walked.
std::optional<std::string> name_with_nul(std::span<const std::byte> zip) {
  constexpr std::size_t end_record = 22;
  if (zip.size() < end_record) return std::nullopt;
  std::size_t floor = zip.size() > end_record + 65535 ? zip.size() - end_record - 65535 : 0;
  for (std::size_t at = zip.size() - end_record + 1; at-- > floor;) {
    if (little_endian(zip, at, 4) != 0x06054b50) continue;
    std::size_t entries = little_endian(zip, at + 10, 2);
    std::size_t offset = little_endian(zip, at + 16, 4);
    for (std::size_t i = 0; i < entries; ++i) {
      if (offset + 46 > zip.size() || little_endian(zip, offset, 4) != 0x02014b50) return std::nullopt;
      std::size_t name_length = little_endian(zip, offset + 28, 2);
      std::size_t extra_length = little_endian(zip, offset + 30, 2);
      std::size_t comment_length = little_endian(zip, offset + 32, 2);
      if (offset + 46 + name_length > zip.size()) return std::nullopt;
      std::string name(reinterpret_cast<const char*>(zip.data() + offset + 46), name_length);
      if (name.find('\0') != std::string::npos) return name;
      offset += 46 + name_length + extra_length + comment_length;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::string over_limit_text(std::uint64_t limit) { return fmt::format("the zip unpacks to over {} MB", limit >> 20); }

// The zip reader's own text for an archive whose parts disagree.
std::string inconsistent_archive_text() {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_INCONS);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Streams one entry into `target` through a fixed buffer, adding the bytes produced to
// `total`. An entry that inflates past the size its directory record declares is cut off
// there: the sizes checked before anything was written then bound what is written.
// The entry that crosses a limit is removed again.
ApiResult<void> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target,
                            std::optional<std::uint64_t> declared, std::uint64_t& total, std::uint64_t limit) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(zip_refusal(zip_strerror(archive)));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(unpack_failure(target, errno));
  auto fail = [&](ApiError failure) -> ApiResult<void> {
    ::close(fd);
    std::error_code ignored;
    fs::remove(target, ignored);
    return std::unexpected(std::move(failure));
  };
  std::vector<char> block(copy_block_size);
  std::uint64_t produced = 0;
  while (true) {
    // libzip checks the entry's CRC-32 at its end and fails the read then.
    zip_int64_t read = zip_fread(entry.get(), block.data(), block.size());
    if (read < 0) return fail(zip_refusal(zip_file_strerror(entry.get())));
    if (read == 0) break;
    produced += static_cast<std::uint64_t>(read);
    total += static_cast<std::uint64_t>(read);
    if (total > limit) return fail(zip_refusal(over_limit_text(limit)));
    if (declared && produced > *declared) return fail(zip_refusal(inconsistent_archive_text()));
    if (auto written = platform::write_all(fd, {block.data(), static_cast<std::size_t>(read)}); !written)
      return fail(unpack_failure(target, written.error().value()));
  }
  if (::close(fd) != 0) {
    std::error_code ignored;
    int error = errno;
    fs::remove(target, ignored);
    return std::unexpected(unpack_failure(target, error));
  }
  return {};
}

}  // namespace

ApiResult<void> unzip_pack(std::span<const std::byte> zip, const fs::path& dest, const UnzipLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  std::unique_ptr<zip_t, ArchiveCloser> archive;
  if (source) archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    std::string text = fmt::format("not a zip: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    if (source) zip_source_free(source);
    return std::unexpected(zip_refusal(text));
  }
  zip_error_fini(&error);

  auto count = static_cast<zip_uint64_t>(zip_get_num_entries(archive.get(), 0));
  if (count > limits.max_entries) return std::unexpected(zip_refusal(fmt::format("the zip holds over {} entries", limits.max_entries)));
  if (auto name = name_with_nul(zip)) return std::unexpected(zip_refusal(fmt::format("unsafe path in the zip: {}", *name)));
  std::vector<zip_stat_t> entries(count);
  std::uint64_t declared_total = 0;
  for (zip_uint64_t index = 0; index < count; ++index) {
    zip_stat_t& stat = entries[index];
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_GUESS, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
      return std::unexpected(zip_refusal(zip_strerror(archive.get())));
    // A bomb is refused on what it declares, before a byte reaches the disk.
    if (stat.valid & ZIP_STAT_SIZE) declared_total += std::min<std::uint64_t>(stat.size, limits.max_total_bytes + 1);
    if (declared_total > limits.max_total_bytes)
      return std::unexpected(zip_refusal(over_limit_text(limits.max_total_bytes)));
  }
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < count; ++index) {
    const zip_stat_t& stat = entries[index];
    std::string_view name = stat.name;
    auto relative = enclosed_name(name);
    if (!relative || is_link_entry(archive.get(), index))
      return std::unexpected(zip_refusal(fmt::format("unsafe path in the zip: {}", name)));
    fs::path target = dest / *relative;
    std::error_code made;
    if (name.back() == '/' || name.back() == '\\') {
      fs::create_directories(target, made);
      if (made) return std::unexpected(unpack_failure(target, made.message()));
      continue;
    }
    fs::create_directories(target.parent_path(), made);
    if (made) return std::unexpected(unpack_failure(target.parent_path(), made.message()));
    std::optional<std::uint64_t> declared;
    if (stat.valid & ZIP_STAT_SIZE) declared = stat.size;
    TRY(write_entry(archive.get(), index, target, declared, total, limits.max_total_bytes));
  }
  return {};
}

ApiResult<fs::path> find_pack_root(const fs::path& folder) {
  std::error_code error;
  if (fs::exists(folder / "pack.json", error)) return folder;
  fs::directory_iterator entries(folder, error);
  // An empty zip leaves no folder at all: that is the upload's fault, not the disk's.
  if (error == std::errc::no_such_file_or_directory) return std::unexpected(zip_refusal(error.message()));
  if (error) return std::unexpected(unpack_failure(folder, error.message()));
  std::vector<fs::path> folders;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code inspect;
    if (fs::is_directory(it->path(), inspect) && !inspect) folders.push_back(it->path());
  }
  if (folders.size() == 1 && fs::exists(folders.front() / "pack.json", error)) return folders.front();
  return std::unexpected(zip_refusal("the zip has no pack.json (at its root or in its only folder)"));
}

}  // namespace kestu::server
