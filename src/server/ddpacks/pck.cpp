#include "server/ddpacks/pck.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "shared/unicode.hpp"

namespace kestu::server {

namespace {

constexpr std::size_t reader_buffer = 8192;
constexpr std::string_view end_of_file_text = "failed to fill whole buffer";

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

// Why a read of `count` bytes stopped short: the file's end or an error.
std::string short_read_text(std::FILE* file) {
  if (std::ferror(file)) return os_error_text(errno ? errno : EIO);
  return std::string(end_of_file_text);
}

struct HeaderReader {
  std::FILE* file;
  std::string failure;

  bool bytes(void* into, std::size_t count) {
    if (std::fread(into, 1, count, file) == count) return true;
    failure = short_read_text(file);
    return false;
  }
  bool u32(std::uint32_t& out) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    out = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    return true;
  }
  bool u64(std::uint64_t& out) {
    unsigned char b[8];
    if (!bytes(b, 8)) return false;
    out = 0;
    for (int i = 7; i >= 0; --i) out = out << 8 | b[i];
    return true;
  }
  bool skip(long count) {
    if (::fseeko(file, count, SEEK_CUR) == 0) return true;
    failure = os_error_text(errno);
    return false;
  }
};

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) shared::append_utf8(out, shared::next_scalar(bytes, at));
  return out;
}

std::expected<PckIndex, std::string> read_pck_index(const std::filesystem::path& pack) {
  PckIndex index;
  index.source = lossy_utf8(pack.filename().native());
  auto fail = [&](std::string_view reason) { return std::unexpected(fmt::format("{}: {}", index.source, reason)); };
  auto not_a_pack = [&](std::string_view why) { return fail(fmt::format("not a Dungeondraft pack ({})", why)); };

  index.file.reset(std::fopen(pack.c_str(), "rb"));
  if (!index.file) return fail(os_error_text(errno));
  std::setvbuf(index.file.get(), nullptr, _IOFBF, reader_buffer);
  HeaderReader reader{index.file.get(), {}};

  char magic[4];
  if (!reader.bytes(magic, 4)) return not_a_pack(reader.failure);
  if (std::memcmp(magic, "GDPC", 4) != 0) return not_a_pack("no GDPC header");
  std::uint32_t version = 0;
  if (!reader.u32(version)) return not_a_pack(reader.failure);
  if (version != 1)
    return fail(fmt::format("pack format {} isn't supported (Dungeondraft packs are format 1)", version));
  if (!reader.skip(76)) return not_a_pack(reader.failure);  // engine version and reserved words
  std::uint32_t count = 0;
  if (!reader.u32(count)) return not_a_pack(reader.failure);
  if (count > pck_max_file_count) return not_a_pack("implausible file count");
  index.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!reader.u32(length)) return not_a_pack(reader.failure);
    if (length > pck_max_path_length) return not_a_pack("implausible path length");
    std::string raw(length, '\0');
    if (!reader.bytes(raw.data(), length)) return not_a_pack(reader.failure);
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    PckEntry entry;
    if (!reader.u64(entry.offset) || !reader.u64(entry.size) || !reader.skip(16)) return not_a_pack(reader.failure);
    entry.path = lossy_utf8(raw);
    index.entries.push_back(std::move(entry));
  }
  return index;
}

namespace pck_detail {

std::expected<void, std::string> seek_to_entry(PckIndex& index, const PckEntry& entry) {
  if (entry.size > pck_max_entry_size) return std::unexpected(fmt::format("{} is too large", entry.path));
  if (entry.offset > static_cast<std::uint64_t>(INT64_MAX) ||
      ::fseeko(index.file.get(), static_cast<off_t>(entry.offset), SEEK_SET) != 0)
    return std::unexpected(os_error_text(entry.offset > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno));
  return {};
}

std::expected<void, std::string> read_exactly(PckIndex& index, const PckEntry& entry, char* into, std::size_t count) {
  if (std::fread(into, 1, count, index.file.get()) == count) return {};
  std::string why = short_read_text(index.file.get());
  std::clearerr(index.file.get());
  return std::unexpected(fmt::format("{}: {}", entry.path, why));
}

}  // namespace pck_detail

std::expected<std::string, std::string> read_pck_entry(PckIndex& index, const PckEntry& entry) {
  if (auto sought = pck_detail::seek_to_entry(index, entry); !sought) return std::unexpected(sought.error());
  std::string bytes(static_cast<std::size_t>(entry.size), '\0');
  if (auto read = pck_detail::read_exactly(index, entry, bytes.data(), bytes.size()); !read)
    return std::unexpected(read.error());
  return bytes;
}

}  // namespace kestu::server
